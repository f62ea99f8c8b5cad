#!/usr/bin/env bash
# Fuzzes the source check and decode, one campaign per reader in parallel, then
# replays every saved input under valgrind.
#   fuzz/run.sh [SECONDS_PER_READER [READER...]]   (default 1200, bmp pcx tga lbm)
# The reader "png" fuzzes the batch's PNG reader, "video" the video reader, from
# small clips of every container kind without a network (unshare -rn); both with
# leak detection on.
# JOBS sets the build's parallel jobs (default: all cores); FORKS runs each
# campaign in that many processes (libFuzzer's -fork).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-1200}
readers=("${@:2}")
[ ${#readers[@]} -gt 0 ] || readers=(bmp pcx tga lbm)
jobs=${JOBS:-$(nproc)}
command -v clang++ >/dev/null || { echo "needs clang (apt-get install clang)"; exit 1; }
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON \
	-DQM_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${readers[@]/#/fuzz_}" make_seeds
cmake -S . -B build >/dev/null && cmake --build build -j"$jobs" --target replay_source replay_video
out=fuzz/out
mkdir -p "$out/seeds" && build-fuzz/fuzz/make_seeds "$out/seeds"
export TMPDIR=/dev/shm
for ext in "${readers[@]}"; do
	mkdir -p "$out/corpus/$ext" "$out/crashes/$ext"
	case $ext in
	# a mutated clip may become a playlist naming a URL: no network to reach
	video) options=(-timeout=20 -max_len=16384) leaks=1 wrap=(unshare -rn) ;;
	png) options=(-timeout=5 -max_len=4096) leaks=1 wrap=() ;;
	*) options=(-dict=fuzz/dict -timeout=5 -max_len=4096) leaks=0 wrap=() ;;
	esac
	[ -n "${FORKS:-}" ] && options+=(-fork="$FORKS")
	ASAN_OPTIONS=detect_leaks=$leaks:allocator_may_return_null=1 "${wrap[@]}" build-fuzz/fuzz/fuzz_$ext \
		"$out/corpus/$ext" "$out/seeds/$ext" "${options[@]}" -max_total_time="$seconds" -rss_limit_mb=3000 \
		-print_final_stats=1 -artifact_prefix="$out/crashes/$ext/" >"$out/$ext.log" 2>&1 &
done
wait || true
for ext in "${readers[@]}"; do
	# under FORKS no stats are printed: the last status line's count
	runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$ext.log" | grep -o '[0-9]*$' ||
		grep -o '^#[0-9]*:' "$out/$ext.log" | tail -1 | tr -d '#:' || echo ?)
	found=$(ls "$out/crashes/$ext" | wc -l)
	corpus=$(ls "$out/corpus/$ext" | wc -l)
	echo "$ext: $runs executions, $corpus corpus inputs, $found crashes/timeouts/leaks saved"
	replay=build/fuzz/replay_source wrap=()
	[ "$ext" = video ] && replay=build/fuzz/replay_video wrap=(unshare -rn)
	if ! "${wrap[@]}" valgrind -q --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
		"$replay" "$ext" "$out/corpus/$ext"/* "$out/crashes/$ext"/* >"$out/$ext.valgrind" 2>&1; then
		echo "$ext: valgrind found errors, see $out/$ext.valgrind"
	else
		echo "$ext: valgrind clean over the corpus ($(tail -1 "$out/$ext.valgrind"))"
	fi
done
