#!/usr/bin/env bash
# The man pages against the programs: every option that a program's --help lists
# is an item of its man page's OPTIONS, and every such item is in --help; the
# pages format without a warning; the desktop entries and the metainfo validate.
#   docs_check.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
fail=0

# the options of --help: the first words of its indented lines that start with -
help_options() {
	"$1" --help | grep -E '^ +-' | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u
}
# the options of a man page: the tags of the items of its OPTIONS section
man_options() {
	awk '/^\.SH /{in_opts = ($2 == "OPTIONS")} in_opts && tag {print; tag = 0} in_opts && /^\.TP/{tag = 1}' "$1" |
		sed 's/\\-/-/g' | grep -oE '(^|[ "])--?[a-z][a-z-]*' | tr -d ' "' | sort -u
}

for prog in quillmoss quillmoss-batch quillmoss-tune; do
	page=$src/man/$prog.1
	in_help=$(help_options "$build/$prog") || { echo "FAIL: $prog --help did not exit 0"; fail=1; }
	in_man=$(man_options "$page")
	for o in $(comm -23 <(echo "$in_help") <(echo "$in_man")); do
		echo "FAIL: $prog --help lists $o, man/$prog.1 does not"; fail=1
	done
	for o in $(comm -13 <(echo "$in_help") <(echo "$in_man")); do
		echo "FAIL: man/$prog.1 lists $o, $prog --help does not"; fail=1
	done
	[ "$(echo "$in_help" | wc -w)" -ge 2 ] || { echo "FAIL: no options found in $prog --help"; fail=1; }
	warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
	[ -z "$warnings" ] || { echo "FAIL: man/$prog.1: $warnings"; fail=1; }
	version=$("$build/$prog" --version)
	[ "$version" = "$prog 0.25" ] || { echo "FAIL: $prog --version says '$version'"; fail=1; }
done
# what bash completes: every option of --help after a dash, the set of values of
# --color-mode and --preview=, and folders only after -o (the words as bash
# splits a line, "=" one of them)
complete_words() { # PROGRAM WORD...
	bash -c '. /usr/share/bash-completion/bash_completion; . "$1"; shift
		COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE=$1; last=$1
		for w in "${@:2}"; do [[ $w == = || $last == = ]] && COMP_LINE+=$w || COMP_LINE+=" $w"; last=$w; done
		COMP_POINT=${#COMP_LINE}
		_${1//-/_}; printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completion/$1" "$@"
}
for prog in quillmoss-batch quillmoss-tune; do
	completed=$(complete_words "$prog" -)
	for o in $(comm -23 <(help_options "$build/$prog") <(echo "$completed" | sed 's/=.*//' | sort -u)); do
		echo "FAIL: $prog --help lists $o, its bash completion does not"; fail=1
	done
	modes=$(complete_words "$prog" --color-mode '' | sort | tr '\n' ' ')
	[ "$modes" = "color mono " ] || { echo "FAIL: $prog --color-mode completes to '$modes'"; fail=1; }
done
dirs=$(cd "$src" && complete_words quillmoss-batch -o 'completio')
[ "$dirs" = completion ] || { echo "FAIL: -o completio completes to '$dirs'"; fail=1; }
side=$(complete_words quillmoss-batch --preview = '')
[ "$side" = side ] || { echo "FAIL: --preview= completes to '$side'"; fail=1; }

for entry in "$src"/data/*.desktop; do
	out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || { echo "FAIL: $entry: $out"; fail=1; }
done
appstreamcli validate --no-net "$src"/data/*.metainfo.xml >/dev/null ||
	{ appstreamcli validate --no-net "$src"/data/*.metainfo.xml; fail=1; }
[ $fail = 0 ] && echo "the man pages, --help, desktop entries and metainfo agree"
exit $fail
