#!/usr/bin/env bash
# How far the preview clip strays from the frame files it shows, on clips made
# here at 1920 x 1080, 25 fps, 6 s (150 frames), H.264: the mandelbrot source,
# testsrc2, testsrc2 under heavy temporal noise (detail that changes every
# frame, the hardest for the encoder), and the mandelbrot source with
# --preview=side.  The clips are decoded with one thread, the preview clip by the
# ffmpeg program as a player would, and compared with the frame files in the
# preview colours by bench/clip_levels.  Prints a line per clip, then the bound;
# exits 1 if a clip strays more than BOUND (default 5) levels.
#   bench/clip_levels.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"
levels=$(bench_program clip_levels)
bound=${BOUND:-5}

make_clip() { # name source
	ffmpeg -nostdin -loglevel error -f lavfi -i "$2" -frames:v 150 -c:v libx264 -threads 1 -pix_fmt yuv420p \
		"$work/$1.mp4"
}
make_clip mandelbrot mandelbrot=size=1920x1080:rate=25
make_clip testsrc2 testsrc2=size=1920x1080:rate=25
make_clip noisy "testsrc2=size=1920x1080:rate=25,noise=alls=60:allf=t"

worst=0
for run in "mandelbrot --preview" "testsrc2 --preview" "noisy --preview" "mandelbrot --preview=side"; do
	read -r clip flag <<<"$run"
	rm -rf "$work/out"
	"$batch" "$flag" --stream --quiet -o "$work/out" "$work/$clip.mp4" >/dev/null 2>&1
	w=640 left=0
	[ "$flag" = --preview=side ] && w=1280 left=160
	said=$(ffmpeg -nostdin -loglevel error -threads 1 -i "$work/out/$clip.preview.mp4" -f rawvideo -pix_fmt rgb24 - |
		"$levels" "$work/out/$clip.pgf" "$w" "$left")
	printf '%-11s %-15s %s; preview clip %s MB\n' "$clip" "$flag" "$said" \
		"$(stat -c %s "$work/out/$clip.preview.mp4" | awk '{ printf "%.1f", $1 / 1e6 }')"
	n=$(sed -n 's/.*at most \([0-9]*\) levels.*/\1/p' <<<"$said")
	[ "$n" -gt "$worst" ] && worst=$n
done
printf 'the preview clip strays at most %d levels from the frame files (the goal: %d)\n' "$worst" "$bound"
[ "$worst" -le "$bound" ]
