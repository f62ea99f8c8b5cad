#!/usr/bin/env bash
# Every figure of README.md and bench/README.md, one benchmark after the other (so
# that they do not disturb each other), in one Release build: BUILD_DIR, made with
# a plain `cmake -DCMAKE_BUILD_TYPE=Release` if missing; the benchmarks' programs
# are built in it as the scripts need them.  Each script also runs on its own;
# see its first lines.  A script that fails is named at the end, and the others
# still run (exit 1).
#   bench/figures.sh [BUILD_DIR]      (default build-bench)
# To keep the runs off processors others use: taskset -c 0-11 bench/figures.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache CMAKE_BUILD_TYPE)" = Release ] && [ "$(cache QM_SANITIZE)" != ON ] && [ "$(cache QM_TSAN)" != ON ] ||
	{ echo "$build is not a plain Release build: the figures are of one (cmake -DCMAKE_BUILD_TYPE=Release)"; exit 1; }
cmake --build "$build" -j8 >/dev/null || exit 1

# the machine and the code the figures are of, for bench/README.md to name
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
printf 'machine: %s, %s cores (%s of them for this run), %s GiB; %s\n' "${cpu:-unknown CPU}" \
	"$(getconf _NPROCESSORS_ONLN)" "$(nproc)" "$(awk '/^MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)" "$(uname -srm)"
printf 'code: %s%s, %s build, %s\n' "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
	"$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' with changes')" \
	"$(cache CMAKE_BUILD_TYPE)" "$(date -u '+%Y-%m-%d %H:%M UTC')"

failed=
run() { # title, then the command
	local title=$1
	printf '\n== %s (%s)\n' "$title" "$(date -u +%H:%M:%S)"
	shift
	"$@" || failed+=" ${title%%:*}"
}
redraw() {
	cmake --build "$build" -j8 --target bench_redraw >/dev/null ||
		{ echo "bench_redraw needs Google Benchmark (libbenchmark-dev, scripts/deps.sh)"; return 1; }
	"$build/bench/bench_redraw"
}
run "bench_redraw: redraw and classification, $(cache CMAKE_BUILD_TYPE) build" redraw
run "classify_speed.sh: classifying frames through the cache of colours" "$root/bench/classify_speed.sh" "$build"
run "window_keys.sh: CPU time per key press in the window" "$root/bench/window_keys.sh" "$build"
run "batch_vs_ffmpeg.sh: stills, the batch against ffmpeg" "$root/bench/batch_vs_ffmpeg.sh" "$build"
run "stills_small.sh: small runs of stills, against ffmpeg and the floor" "$root/bench/stills_small.sh" "$build"
run "video_speed.sh: a whole video, all cores" env RUNS=5 "$root/bench/video_speed.sh" "$build"
run "video_speed.sh: a whole video, 2 cores (taskset -c 2,3)" env RUNS=3 taskset -c 2,3 "$root/bench/video_speed.sh" "$build"
clips=$(mktemp -d /tmp/qmclips-XXXXXX) # made once, on all cores, for both runs
trap 'rm -rf "$clips"' EXIT
run "video_codecs.sh: each codec against decoding alone, all cores" env RUNS=3 CLIPS="$clips" "$root/bench/video_codecs.sh" "$build"
run "video_codecs.sh: each codec against decoding alone, 2 cores (taskset -c 2,3)" env RUNS=3 CLIPS="$clips" taskset -c 2,3 "$root/bench/video_codecs.sh" "$build"
run "look_steady.sh: flicker, --steady and --dither, what the look costs" "$root/bench/look_steady.sh" "$build"
run "clip_levels.sh: how far the preview clip strays from the frame files" "$root/bench/clip_levels.sh" "$build"
run "quality.sh: the colour error with the defaults and --auto, against the bound" "$root/bench/quality.sh" "$build"
run "batch_memory.sh: peak memory of a worker" "$root/bench/batch_memory.sh" "$build"
run "video_stop.sh: SIGTERM on the largest videos" env RUNS=3 "$root/bench/video_stop.sh" "$build"
run "tune_speed.sh: the tuner's moves" "$root/bench/tune_speed.sh" "$build"
[ -z "$failed" ] || { printf '\nfailed:%s\n' "$failed"; exit 1; }
