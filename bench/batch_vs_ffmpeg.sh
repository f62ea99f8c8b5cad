#!/usr/bin/env bash
# Throughput of quillmoss-batch against ffmpeg doing the nearest equivalent job
# (nearest-neighbour scale to 160 x 96, map to the 128 preview colours without
# dithering, raw output), over 300 frames of 640 x 480 as 24-bit BMP and as PNG.
#   bench/batch_vs_ffmpeg.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"
mkdir -p "$work/bmp" "$work/png"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 300 -pix_fmt bgr24 "$work/bmp/%04d.bmp"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 300 -pix_fmt rgb24 "$work/png/%04d.png"

make_palette

now() { date +%s.%N; }
for kind in bmp png; do
	t0=$(now)
	"$build/quillmoss-batch" --quiet -o "$work/out-$kind" "$work/$kind"/*."$kind"
	t1=$(now)
	ffmpeg -loglevel error -i "$work/$kind/%04d.$kind" -i "$work/palette.png" \
		-lavfi "scale=160:96:flags=neighbor[s];[s][1:v]paletteuse=dither=none" \
		-f rawvideo -pix_fmt pal8 -y "$work/ffmpeg-$kind.raw"
	t2=$(now)
	"$build/quillmoss-batch" --quiet -j 1 -o "$work/out1-$kind" "$work/$kind"/*."$kind"
	t3=$(now)
	awk -v q="$(echo "$t1 - $t0" | bc)" -v f="$(echo "$t2 - $t1" | bc)" -v o="$(echo "$t3 - $t2" | bc)" -v k="$kind" 'BEGIN {
		printf "%s: quillmoss-batch %.0f frames/s, ffmpeg %.0f frames/s, ratio %.1fx; one worker (-j 1) %.0f frames/s\n",
			k, 300 / q, 300 / f, f / q, 300 / o }'
done
echo "($(nproc) cores; quillmoss-batch uses all of them by default)"
