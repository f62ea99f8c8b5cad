#!/usr/bin/env bash
# The flicker figure with and without --steady and --dither, on two clips made
# here: a still scene with temporal noise (the mandelbrot source frozen on its
# first frame, noise=alls=8:allf=t) and a moving one (testsrc2), 1280 x 720,
# 25 fps, 10 s, H.264.  Prints one line per clip and setting.
#   bench/look_steady.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (apt-get install ffmpeg)"; exit 1; }
work=$(mktemp -d /tmp/qmlook-XXXXXX)
trap 'rm -rf "$work"' EXIT

ffmpeg -loglevel error -f lavfi -i mandelbrot=size=1280x720:rate=25 \
	-vf "trim=end_frame=1,loop=loop=249:size=1:start=0,noise=alls=8:allf=t,format=yuv420p" \
	-frames:v 250 -c:v libx264 "$work/still.mp4"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 250 \
	-pix_fmt yuv420p -c:v libx264 "$work/moving.mp4"

# the mean share of pixels changing, as the batch prints it
flicker() { sed -n 's/.*flicker \([0-9.]*\)%.*percentile \([0-9.]*\)%), \([0-9]*\) cut.*/\1 \2 \3/p'; }

printf '%-8s %-22s %8s %8s %5s %8s\n' clip settings mean% p95% cuts vs-plain
for clip in still moving; do
	plain=
	for settings in "" "--steady 8" "--dither 24" "--steady 8 --dither 24" "--steady 16"; do
		# shellcheck disable=SC2086
		read -r mean p95 cuts < <("$build/quillmoss-batch" $settings --stream --quiet -o "$work/out" \
			"$work/$clip.mp4" 2>&1 | flicker)
		plain=${plain:-$mean}
		ratio=$(awk -v a="$mean" -v b="$plain" 'BEGIN { printf "%.3f", b > 0 ? a / b : 0 }')
		printf '%-8s %-22s %8s %8s %5s %8s\n' "$clip" "${settings:-(none)}" "$mean" "$p95" "$cuts" "$ratio"
	done
done
