#!/usr/bin/env bash
# Install what is missing, build twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), and run every test in both builds.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
jobs=$(nproc)
for variant in build:OFF build-asan:ON; do
	dir=${variant%%:*}
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="${variant##*:}" >/dev/null
	cmake --build "$dir" -j"$jobs"
done
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
(cd build && ctest --output-on-failure -j"$jobs")
(cd build-asan && ctest --output-on-failure -j"$jobs")
