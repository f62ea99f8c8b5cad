#!/usr/bin/env bash
# Installs, from Debian, whatever the build, the window and the tests need and this
# machine lacks.  The ffmpeg program is for the tests and benchmarks only: the batch
# converter reads videos through the FFmpeg libraries; the packaging tools, man-db,
# bash-completion and the desktop validators are for the package and its checks.
# Sourced by run.sh and test.sh.
need=(build-essential cmake pkg-config liballegro4-dev libloadpng4-dev libpng-dev libx11-dev
      libgtest-dev libbenchmark-dev xvfb xdotool x11-apps
      libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev libswscale-dev ffmpeg strace
      dpkg-dev debhelper lintian man-db bash-completion desktop-file-utils appstream)
missing=()
for p in "${need[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "installing: ${missing[*]}"
	sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
