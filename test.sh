#!/usr/bin/env bash
# Install what is missing, build three times (plain; with AddressSanitizer and
# UndefinedBehaviorSanitizer; with ThreadSanitizer), run every test in the first
# two, and the video and look tests, where the video reader's threads run, in
# the third; then build the Debian package and check it (scripts/package_check.sh).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
jobs=$(nproc)
for variant in build:OFF:OFF build-asan:ON:OFF build-tsan:OFF:ON; do
	IFS=: read -r dir sanitize tsan <<<"$variant"
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$sanitize" -DQM_TSAN="$tsan" >/dev/null
	cmake --build "$dir" -j"$jobs"
done
(cd build && ctest --output-on-failure -j"$jobs")
# Leaks count as failures: the workers run the leak check before they leave (by
# _exit, which skips the one at exit), and the tests fail on any report.  Where
# LeakSanitizer cannot run (it needs ptrace), without.
leaks=1
ASAN_OPTIONS=detect_leaks=1 build-asan/quillmoss-batch --help >/dev/null 2>&1 ||
	{ leaks=0; echo "LeakSanitizer does not run here: the ASan tests run without leak detection"; }
(cd build-asan && ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=0 ctest --output-on-failure -j"$jobs")
(cd build-tsan && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp" \
	ctest --output-on-failure -j"$jobs" -R '^(Video|Look|LookVideo)\.')
scripts/package_check.sh
