#!/usr/bin/env bash
# The flicker figure with and without --steady and --dither, from the batch
# converter's own flicker line on clips made here (1280 x 720, 25 fps, 10 s,
# H.264): a still scene with temporal noise (the mandelbrot source frozen on its
# first frame, noise=alls=8:allf=t), the same scene without noise (lossless, so
# that its frames are alike to the bit: lossy H.264 alone makes 0.04% of a frozen
# scene's pixels change), and a moving one (testsrc2).  Then --dither on a horizontal grey ramp from black to white:
# the distinct averages of its twenty blocks of 8 columns in the preview.
# Prints a line per clip and setting, then the goals; exits 1 if one is missed.
#   bench/look_steady.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"

make_clip() { # name source filters [x264 options]
	ffmpeg -nostdin -loglevel error -f lavfi -i "$2" -vf "$3,format=yuv420p" -frames:v 250 -c:v libx264 ${4:-} \
		"$work/$1.mp4"
}
frozen="trim=end_frame=1,loop=loop=249:size=1:start=0"
make_clip noisy mandelbrot=size=1280x720:rate=25 "$frozen,noise=alls=8:allf=t"
make_clip still mandelbrot=size=1280x720:rate=25 "$frozen" "-qp 0"
make_clip moving testsrc2=size=1280x720:rate=25 null
ffmpeg -nostdin -loglevel error -f lavfi -i color=black:size=160x96,format=rgb24 \
	-vf "geq=r='X*255/(W-1)':g='X*255/(W-1)':b='X*255/(W-1)'" -frames:v 1 "$work/ramp.png"

# mean%, p95%, cuts of the batch's flicker line
flicker() { sed -n 's/.*flicker \([0-9.]*\)% of pixels a frame (95th percentile \([0-9.]*\)%), \([0-9]*\) cut.*/\1 \2 \3/p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

declare -A mean
printf '%-7s %-22s %7s %7s %5s %9s %6s\n' clip settings mean% p95% cuts vs-plain secs
for clip in noisy still moving; do
	for settings in "" "--steady 8" "--steady 16" "--dither 24" "--steady 8 --dither 24"; do
		start=$(date +%s.%N)
		# shellcheck disable=SC2086
		read -r m p95 cuts < <("$batch" $settings --stream --quiet -o "$work/out" "$work/$clip.mp4" 2>&1 | flicker)
		secs=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
		mean[$clip $settings]=$m
		printf '%-7s %-22s %7s %7s %5s %9s %6s\n' "$clip" "${settings:-(none)}" "$m" "$p95" "$cuts" \
			"$(ratio "$m" "${mean[$clip ]}")" "$secs"
	done
done

# The twenty block averages of the ramp's preview (red channel, 8 columns x 96 rows each):
# how many distinct values, and whether they never go down.
ramp_blocks() {
	# shellcheck disable=SC2086
	"$batch" $1 --preview --quiet -o "$work/ramp" "$work/ramp.png"
	ffmpeg -nostdin -loglevel error -i "$work/ramp/ramp.preview.png" -f rawvideo -pix_fmt rgb24 - |
		od -An -v -tu1 -w3 | awk '
		{ sum[int((NR - 1) % 160 / 8)] += $1 }
		END {
			for (b = 0; b < 20; b++) {
				avg = sprintf("%.2f", sum[b] / 768)
				if (!(avg in seen)) { seen[avg] = 1; distinct++ }
				if (b > 0 && avg + 0 < last + 0) order = "no"
				last = avg
			}
			print distinct, (order == "" ? "yes" : "no")
		}'
}
echo
printf '%-22s %9s %9s\n' "ramp settings" distinct "in order"
declare -A blocks
for settings in "" "--dither 16" "--dither 24" "--dither 32" "--dither 48"; do
	read -r distinct order < <(ramp_blocks "$settings")
	blocks[x$settings]="$distinct $order"
	printf '%-22s %9s %9s\n' "${settings:-(none)}" "$distinct" "$order"
done

# The batch's time on the contact sheet's clip (600 frames of 640 x 384: 16 s of the
# mandelbrot source, a cut, 8 s of slow gradients), median of 5 runs each, every
# run writing the frames as one stream; and the size of the preview clips.
ffmpeg -nostdin -loglevel error -filter_complex "mandelbrot=size=640x384:rate=25,trim=duration=16[a];
	gradients=size=640x384:rate=25:speed=0.02:n=5:seed=1,trim=duration=8[b];[a][b]concat" \
	-c:v libx264 -pix_fmt yuv420p "$work/scene.mp4"
echo
python3 - "$batch" "$work" <<'PY'
import os, shutil, statistics, subprocess, sys, time
batch, work = sys.argv[1:]
print(f'scene.mp4, 600 frames of 640 x 384, {len(os.sched_getaffinity(0))} cores, median of 5 runs:')
for settings in ([], ['--steady', '8'], ['--dither', '24'], ['--sheet'], ['--preview'], ['--preview=side']):
	times = []
	for _ in range(5):
		out = os.path.join(work, 'scene-out')
		shutil.rmtree(out, ignore_errors=True)
		t0 = time.monotonic()
		subprocess.run([batch, *settings, '--stream', '--quiet', '-o', out, os.path.join(work, 'scene.mp4')],
			       check=True, stderr=subprocess.DEVNULL)
		times.append(time.monotonic() - t0)
	size = ''
	clip = os.path.join(out, 'scene.preview.mp4')
	if os.path.exists(clip):
		b = os.path.getsize(clip)
		size = f', preview clip {b / 1e6:.1f} MB ({b * 8 / 24 / 1e6:.1f} Mbit/s)'
	print(f'  {" ".join(settings) or "(none)":<16} {statistics.median(times):.2f} s{size}')
PY

echo
missed=0
goal() { # what, holds (1/0)
	if [ "$2" = 1 ]; then echo "met:    $1"; else echo "MISSED: $1"; missed=1; fi
}
r=$(ratio "${mean[noisy --steady 8]}" "${mean[noisy ]}")
goal "noisy still, --steady 8 at most a tenth of the plain flicker ($r)" "$(awk -v r="$r" 'BEGIN { print (r <= 0.1) }')"
r=$(ratio "${mean[moving --steady 8]}" "${mean[moving ]}")
goal "moving clip, --steady 8 keeps at least half of the changes ($r)" "$(awk -v r="$r" 'BEGIN { print (r >= 0.5) }')"
read -r distinct order <<<"${blocks[x--dither 24]}"
goal "grey ramp, --dither 24 gives at least 12 distinct block averages in order ($distinct, $order)" \
	"$(awk -v d="$distinct" -v o="$order" 'BEGIN { print (d >= 12 && o == "yes") }')"
# not a pixel in any frame, as the report counts them, not only 0.00% as the line rounds
"$batch" --dither 24 --stream --quiet --report "$work/still.csv" -o "$work/out" "$work/still.mp4" 2>/dev/null
changed=$(awk -F, 'NR > 2 && $4 != 0 { n++ } END { print n + 0 }' "$work/still.csv")
goal "still clip, --dither 24 flickers not at all (frames with a pixel changed: $changed)" "$((changed == 0))"
exit $missed
