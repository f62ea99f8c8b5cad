#!/usr/bin/env bash
# Builds the Debian package from the tracked files of this tree in a folder of
# its own, checks its file list and its dependencies, runs lintian on it (no
# error, no warning), then installs it, converts a clip with the installed batch
# (so its video module is found where the package puts it) and purges it again,
# checking that nothing is left.  The install is skipped where a quillmoss package
# is already installed.  A step of test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git ls-files -z | xargs -0 cp --parents -t "$work/src"
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
	{ tail -40 "$work/build.log"; echo "package: dpkg-buildpackage failed"; exit 1; }
deb=$work/quillmoss_0.25-1_amd64.deb
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
fail=0

expected="/usr/bin/quillmoss
/usr/bin/quillmoss-batch
/usr/bin/quillmoss-tune
/usr/lib/$ma/quillmoss/quillmoss-video.so
/usr/share/applications/quillmoss-tune.desktop
/usr/share/applications/quillmoss.desktop
/usr/share/bash-completion/completions/quillmoss-batch
/usr/share/bash-completion/completions/quillmoss-tune
/usr/share/doc/quillmoss/changelog.Debian.gz
/usr/share/doc/quillmoss/copyright
/usr/share/doc/quillmoss/README.md.gz
/usr/share/doc/quillmoss/inputs.md.gz
/usr/share/icons/hicolor/128x128/apps/quillmoss.png
/usr/share/icons/hicolor/16x16/apps/quillmoss.png
/usr/share/icons/hicolor/256x256/apps/quillmoss.png
/usr/share/icons/hicolor/32x32/apps/quillmoss.png
/usr/share/icons/hicolor/48x48/apps/quillmoss.png
/usr/share/icons/hicolor/64x64/apps/quillmoss.png
/usr/share/icons/hicolor/scalable/apps/quillmoss.svg
/usr/share/lintian/overrides/quillmoss
/usr/share/man/man1/quillmoss-batch.1.gz
/usr/share/man/man1/quillmoss-tune.1.gz
/usr/share/man/man1/quillmoss.1.gz
/usr/share/metainfo/org.quillmoss.Quillmoss.metainfo.xml"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}' | sort)
if [ "$files" != "$(sort <<<"$expected")" ]; then
	echo "package: the file list differs (< expected, > built):"
	diff <(sort <<<"$expected") <(echo "$files") || true
	fail=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in liballegro4.4 libavcodec59 libavformat59 libpng16-16 libc6; do
	[[ $depends == *"$lib "* ]] || { echo "package: Depends lacks $lib: $depends"; fail=1; }
done
tags=$(lintian "$deb" 2>/dev/null | grep -E '^[EW]: ' || true)
[ -z "$tags" ] || { echo "package: lintian: $tags"; fail=1; }

if dpkg-query -W -f='${Status}' quillmoss 2>/dev/null | grep -q 'ok installed'; then
	echo "package: a quillmoss package is installed here already: not installed and purged"
else
	sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
	exec 9>/tmp/quillmoss-package-check.lock
	flock 9 # test.sh in two trees at once would install and purge the same package
	$sudo dpkg -i "$deb" >/dev/null || fail=1
	ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=10:duration=1 -threads 1 -c:v mpeg4 "$work/clip.mkv"
	if ! /usr/bin/quillmoss-batch --quiet -o "$work/pgf" "$work/clip.mkv" 2>"$work/batch.err" ||
		[ "$(ls "$work/pgf/clip" | wc -l)" != 10 ]; then
		echo "package: the installed batch did not convert a clip: $(cat "$work/batch.err")"
		fail=1
	fi
	[ "$(/usr/bin/quillmoss --version)" = "quillmoss 0.25" ] || { echo "package: quillmoss --version"; fail=1; }
	$sudo apt-get purge -y -qq quillmoss >/dev/null 2>&1 || $sudo dpkg --purge quillmoss >/dev/null
	for f in $files /usr/lib/$ma/quillmoss /usr/share/doc/quillmoss; do
		[ ! -e "$f" ] || { echo "package: $f is left after the purge"; fail=1; }
	done
	! dpkg-query -W quillmoss >/dev/null 2>&1 || { echo "package: dpkg still knows quillmoss"; fail=1; }
fi
[ $fail = 0 ] && echo "package: quillmoss_0.25-1_amd64.deb built, its files as expected, lintian clean, installed and purged"
exit $fail
