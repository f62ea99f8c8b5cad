#!/usr/bin/env bash
# What the tuner's moves cost on 1080p H.264, 25 fps, 30 s (testsrc2 with moving
# noise, so that every frame costs its decoding), made here twice: with x264's
# default key frames (every 10 s at most) and with one every 2 s.
#   bench_tune (bench/bench_tune.cpp) drives the tuner's own units as its loop does:
#     a step, one-second jumps (reading on, to kept frames, by reopening), play;
#   then the tuner itself plays the first clip in its window under Xvfb, for its
#   peak resident memory.
#   bench/tune_speed.sh [BUILD_DIR]   (default build-bench, a Release build made if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-bench}")
for p in ffmpeg Xvfb xdotool; do command -v $p >/dev/null || { echo "needs $p (scripts/deps.sh)"; exit 1; }; done
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target bench_tune quillmoss-tune >/dev/null
work=$(mktemp -d /tmp/qmtune-XXXXXX)
xvfb=
trap '[ -n "$xvfb" ] && kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT

for gop in default 50; do
	keys=(); [ $gop = default ] || keys=(-g $gop)
	ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=6:allf=t" -t 30 \
		-c:v libx264 -preset veryfast "${keys[@]}" -pix_fmt yuv420p "$work/gop-$gop.mp4"
done

echo "$(nproc) cores; clips of 1920 x 1080, 25 fps, 750 frames, H.264:"
for gop in default 50; do
	clip=$work/gop-$gop.mp4
	rate=$(ffprobe -v error -show_entries format=bit_rate -of default=nw=1:nk=1 "$clip")
	echo
	echo "key frames: $([ $gop = default ] && echo "x264's default, every 10 s (250 frames)" || echo "every 2 s ($gop frames)"), $((rate / 1000000)) Mbit/s"
	"$build/bench/bench_tune" "$clip" 10
done

# the tuner itself, playing in its window for 10 s: its peak resident size
exec 3< <(Xvfb -displayfd 4 -screen 0 800x600x24 -nolisten tcp 4>&1 >/dev/null 2>&1 & echo "pid $!")
read -r _ xvfb <&3
read -r display <&3 || true
[ -n "$display" ] || { echo "Xvfb did not start"; exit 1; }
python3 - "$build/quillmoss-tune" "$work/gop-default.mp4" ":$display" <<'PY'
import os, subprocess, sys, time
tune, clip, display = sys.argv[1:]
env = dict(os.environ, DISPLAY=display)
p = subprocess.Popen([tune, clip], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(3)
subprocess.run(['xdotool', 'key', 'space'], env=env, check=True)
time.sleep(10)
subprocess.run(['xdotool', 'key', 'Escape'], env=env, check=True)
_, status, usage = os.wait4(p.pid, 0)
print(f'\nquillmoss-tune playing the first clip in its window for 10 s: peak resident memory '
      f'{usage.ru_maxrss / 1024:.0f} MB, exit status {os.waitstatus_to_exitcode(status)}')
PY
