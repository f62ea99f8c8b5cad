#!/usr/bin/env bash
# What classifying a frame costs (bench_classify) on clips made here, 250 frames
# each as the batch samples them: a zoom into the mandelbrot set (smooth
# colours, moving), the same scene frozen with temporal noise (noise=alls=8, as a
# camera's), testsrc2 (flat colours, moving), and noise in every channel of every
# pixel (lossless, so every pixel a colour of its own).  Per clip: the first frame
# from an empty cache (a worker's first still), then all of them in turn, in ns a
# pixel, and the share of pixels whose colour the cache did not hold.
#   bench/classify_speed.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"
classify=$(bench_program bench_classify)

make_clip() { # name source filters codec options
	# shellcheck disable=SC2086
	ffmpeg -nostdin -loglevel error -f lavfi -i "$2" -vf "$3" -frames:v 250 $4 "$work/$1"
}
make_clip zoom.mp4 mandelbrot=size=1280x720:rate=25 format=yuv420p "-c:v libx264"
make_clip noisy.mp4 mandelbrot=size=1280x720:rate=25 \
	"trim=end_frame=1,loop=loop=249:size=1:start=0,noise=alls=8:allf=t,format=yuv420p" "-c:v libx264"
make_clip moving.mp4 testsrc2=size=1280x720:rate=25 format=yuv420p "-c:v libx264"
ffmpeg -nostdin -loglevel error -f rawvideo -pixel_format rgb24 -video_size 160x96 -framerate 25 -i /dev/urandom \
	-frames:v 250 -c:v ffv1 "$work/noise.mkv"
"$classify" 10 "$work/zoom.mp4" "$work/noisy.mp4" "$work/moving.mp4" "$work/noise.mkv"
