#!/usr/bin/env bash
# CPU time of one key press in the real window, for a 640 x 480 and a 4000 x 3000
# source: a private X server, the converter in it, 20 RIGHT presses on the Hue
# option, and the process's user + system time read before and after.
#   bench/window_keys.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d /tmp/qmkeys-XXXXXX)
app=
trap 'kill $app $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
exec 3< <(Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb <&3
read -r n <&3
export DISPLAY=:$n
tick=$(getconf CLK_TCK)
cpu() { awk -v t="$tick" '{ print ($14 + $15) * 1000 / t }' "/proc/$1/stat"; }
for size in 640x480 4000x3000; do
	ffmpeg -nostdin -loglevel error -y -f lavfi -i "gradients=size=$size:c0=red:c1=blue:n=2" -frames:v 1 \
		-pix_fmt bgr24 "$work/src.bmp" || { echo "needs ffmpeg (scripts/deps.sh)"; exit 1; }
	sleep 0.3
	(cd "$work" && exec "$build/quillmoss") & app=$!
	sleep 1
	xdotool type --delay 40 src.bmp; xdotool key Return; sleep 3
	xdotool key Down; sleep 0.5
	before=$(cpu $app)
	for _ in $(seq 20); do xdotool key Right; sleep 0.3; done
	after=$(cpu $app)
	echo "$size: $(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 20 }') ms of CPU per key press"
	xdotool key Escape; sleep 0.5; pkill -P $app -x xmessage || true; wait $app || true
done
