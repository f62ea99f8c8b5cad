#!/usr/bin/env bash
# Install what is missing, build three times (plain; with AddressSanitizer and
# UndefinedBehaviorSanitizer; with ThreadSanitizer), run every test in the first
# two, and the video and look tests, where the video reader's threads run, in
# the third; then build the Debian package and check it (scripts/package_check.sh).
# Every stage runs even when one before it failed; the end says which stages and
# tests failed, and the status is 1 if any did.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh || exit 1
jobs=$(nproc)
failed=()

# build NAME DIR SANITIZE TSAN: false (and NAME failed) if it did not build
build() {
	echo "== $1: building in $2"
	cmake -S . -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$3" -DQM_TSAN="$4" >/dev/null &&
		cmake --build "$2" -j"$jobs" && return 0
	failed+=("$1: the build failed")
	return 1
}

# run NAME DIR [CTEST ARGS...]: the tests of DIR, the failed ones named
run() {
	local name=$1 dir=$2
	shift 2
	echo "== $name: testing"
	rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
	(cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") && return
	local tests
	tests=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
	failed+=("$name: ${tests:-ctest failed}")
}

build plain build OFF OFF && run plain build
if build ASan/UBSan build-asan ON OFF; then
	# Leaks count as failures: the workers run the leak check before they leave (by
	# _exit, which skips the one at exit), and the tests fail on any report.  Where
	# LeakSanitizer cannot run (it needs ptrace), without.
	leaks=1
	ASAN_OPTIONS=detect_leaks=1 build-asan/quillmoss-batch --help >/dev/null 2>&1 ||
		{ leaks=0; echo "LeakSanitizer does not run here: the ASan tests run without leak detection"; }
	ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=0 run ASan/UBSan build-asan
fi
build TSan build-tsan OFF ON &&
	TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" run TSan build-tsan -R '^(Video|Look|LookVideo)\.'
echo "== package: building and checking the Debian package"
scripts/package_check.sh || failed+=("package: scripts/package_check.sh")

if [ ${#failed[@]} -gt 0 ]; then
	echo
	echo "failed:"
	printf '  %s\n' "${failed[@]}"
	exit 1
fi
echo
echo "every stage passed"
