#!/usr/bin/env bash
# A whole video against the PNG route and against decoding alone, on all cores:
# a 20 s 1280 x 720 25 fps H.264 clip of the mandelbrot source made here, then
#   (a) the PNG route: ffmpeg extracting every frame as PNG, then quillmoss-batch
#       on that folder;
#   (b) quillmoss-batch on the clip;
#   (c) ffmpeg only decoding the clip (-f null), the floor for (b).
# Each round runs a, b, c in turn; the medians and the median of each round's
# ratios are printed, with the peak memory (the largest resident set of any one
# process of the run: the batch's parent or a worker).  Also checks that (a) and
# (b) wrote the same frame files.
#   bench/video_speed.sh [BUILD_DIR]      (RUNS=N rounds, default 3)
. "$(dirname "$0")/setup.sh"

ffmpeg -loglevel error -f lavfi -i mandelbrot=size=1280x720:rate=25 -t 20 \
	-pix_fmt yuv420p -c:v libx264 "$work/clip.mp4"

python3 - "$work" "$build/quillmoss-batch" "${RUNS:-3}" <<'PY'
import os, shutil, statistics, subprocess, sys, time
work, batch, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
clip = work + '/clip.mp4'

def timed(argv):
	"""wall seconds and peak resident MiB of argv and every process it waited for"""
	log = open(work + '/log', 'w')
	t0 = time.monotonic()
	p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
	_, status, usage = os.wait4(p.pid, 0)
	wall = time.monotonic() - t0
	p.returncode = os.waitstatus_to_exitcode(status)
	if p.returncode != 0:
		sys.exit(' '.join(argv) + ' failed:\n' + open(work + '/log').read())
	return wall, usage.ru_maxrss / 1024

def fresh(path):
	shutil.rmtree(path, ignore_errors=True)
	os.mkdir(path)

extract, convert, route, own, floor, own_mem, floor_mem = [], [], [], [], [], [], []
for _ in range(rounds):
	fresh(work + '/png'); fresh(work + '/out-a'); fresh(work + '/out-b')
	e, _ = timed(['ffmpeg', '-loglevel', 'error', '-i', clip, work + '/png/%06d.png'])
	c, _ = timed([batch, '--quiet', '-o', work + '/out-a', work + '/png'])
	b, bm = timed([batch, '--quiet', '-o', work + '/out-b', clip])
	f, fm = timed(['ffmpeg', '-loglevel', 'error', '-i', clip, '-f', 'null', '-'])
	extract.append(e); convert.append(c); route.append(e + c)
	own.append(b); floor.append(f); own_mem.append(bm); floor_mem.append(fm)

frames = len(os.listdir(work + '/png'))
same = subprocess.run(['diff', '-rq', work + '/out-a', work + '/out-b/clip'],
		      stdout=subprocess.DEVNULL).returncode == 0
png_mb = sum(os.path.getsize(work + '/png/' + n) for n in os.listdir(work + '/png')) / 1e6
med = statistics.median
print(f'{len(os.sched_getaffinity(0))} cores, {frames} frames of 1280 x 720, medians of {rounds} rounds')
print(f'(a) PNG route       {med(route):6.2f} s  (extracting {med(extract):.2f} s, {png_mb:.0f} MB of PNG;'
      f' converting {med(convert):.2f} s)')
print(f'(b) batch on clip   {med(own):6.2f} s  ({frames / med(own):.0f} frames/s), peak {max(own_mem):.0f} MiB')
print(f'(c) decoding only   {med(floor):6.2f} s  peak {max(floor_mem):.0f} MiB')
print(f'(a)/(b) {med(r / o for r, o in zip(route, own)):.1f}x   (at least 5x wanted)')
print(f'(b)/(c) {med(o / f for o, f in zip(own, floor)):.2f}    (at most 1.3 wanted)')
print('same frame files from (a) and (b): ' + ('yes' if same else 'NO'))
PY
