#!/usr/bin/env bash
# Every figure the README quotes, one benchmark after the other (so that they do
# not disturb each other), in one Release build configured with -DQM_BENCH=ON
# (made if missing).  Each script also runs on its own; see its first lines.
#   bench/figures.sh [BUILD_DIR]      (default build-bench)
# To keep the runs off processors others use: taskset -c 0-11 bench/figures.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON >/dev/null
grep -q '^QM_BENCH:BOOL=ON' "$build/CMakeCache.txt" || { echo "$build is not configured with -DQM_BENCH=ON"; exit 1; }
cmake --build "$build" -j8 >/dev/null

section() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
section "bench_redraw: redraw and classification, $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2) build"
"$build/bench/bench_redraw" 2>&1
section "window_keys.sh: CPU time per key press in the window"
"$root/bench/window_keys.sh" "$build"
section "batch_vs_ffmpeg.sh: stills, the batch against ffmpeg"
"$root/bench/batch_vs_ffmpeg.sh" "$build"
section "video_speed.sh: a whole video, all cores"
RUNS=5 "$root/bench/video_speed.sh" "$build"
section "video_speed.sh: a whole video, 2 cores (taskset -c 2,3)"
RUNS=3 taskset -c 2,3 "$root/bench/video_speed.sh" "$build"
section "look_steady.sh: flicker, --steady and --dither, the look's costs"
"$root/bench/look_steady.sh" "$build" || echo "(look_steady.sh: a goal was missed)"
section "batch_memory.sh: peak memory of a worker"
"$root/bench/batch_memory.sh" "$build"
section "video_stop.sh: SIGTERM on the largest videos"
RUNS=3 "$root/bench/video_stop.sh" "$build"
section "tune_speed.sh: the tuner's moves"
"$root/bench/tune_speed.sh" "$build"
