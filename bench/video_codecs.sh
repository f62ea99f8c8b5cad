#!/usr/bin/env bash
# The batch on a short clip of each codec against decoding it alone: for each
# clip made here by ffmpeg from its lavfi sources, quillmoss-batch converting it
# (frames folder, default settings) against `ffmpeg -i clip -f null -`, the two in
# turn each round, on the cores the script is given (taskset outside it).  Prints
# the medians of the rounds, the median of the rounds' ratios, and whether the
# batch wrote the same frame files in every round and the same as the PNG route
# (ffmpeg extracting every frame as PNG, the batch converting those).  Then the
# same for 20 s clips of the deep formats, where what a video costs once at its
# start (the test picture of noise) weighs less than in the 6 s ones.
#   bench/video_codecs.sh [BUILD_DIR]     (RUNS=N rounds, default 3;
#                                          CLIPS=DIR keeps the clips there for another run)
#   taskset -c 2,3 bench/video_codecs.sh build      # on 2 cores
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (apt-get install ffmpeg)"; exit 1; }
[ -x "$build/quillmoss-batch" ] || { echo "no $build/quillmoss-batch: build first"; exit 1; }
work=$(mktemp -d /tmp/qmcodecs-XXXXXX)
trap 'rm -rf "$work"' EXIT
clips=${CLIPS:-$work/clips}
mkdir -p "$clips"

src720="testsrc2=size=1280x720:rate=25"
src1080="testsrc2=size=1920x1080:rate=25"
mandel="mandelbrot=size=1280x720:rate=25"
# name            source     seconds  output options
table="\
h264-720p.mp4     $mandel    10  -c:v libx264 -pix_fmt yuv420p
h264-1080p.mp4    $src1080   6   -c:v libx264 -pix_fmt yuv420p
h264-10bit.mp4    $src1080   6   -c:v libx264 -pix_fmt yuv420p10le
h264-444.mp4      $src1080   6   -c:v libx264 -pix_fmt yuv444p
hevc-1080p.mp4    $src1080   6   -c:v libx265 -preset fast -pix_fmt yuv420p -x265-params log-level=error
hevc-10bit.mp4    $src1080   6   -c:v libx265 -preset fast -pix_fmt yuv420p10le -x265-params log-level=error
vp9-1080p.webm    $src1080   6   -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 4M -row-mt 1
av1-1080p.mkv     $src1080   6   -c:v libsvtav1 -preset 10 -pix_fmt yuv420p
mpeg2-1080p.ts    $src1080   6   -c:v mpeg2video -b:v 12M -pix_fmt yuv420p
mjpeg-1080p.avi   $src1080   6   -c:v mjpeg -q:v 3 -pix_fmt yuvj420p
ffv1-720p.mkv     $src720    6   -c:v ffv1 -level 3 -slices 16 -pix_fmt yuv420p
prores-1080p.mov  $src1080   6   -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le"
long="\
h264-10bit-20s.mp4   $src1080   20  -c:v libx264 -pix_fmt yuv420p10le
hevc-10bit-20s.mp4   $src1080   20  -c:v libx265 -preset fast -pix_fmt yuv420p10le -x265-params log-level=error
prores-1080p-20s.mov $src1080   20  -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le"
while read -r name source seconds opts; do
	[ -s "$clips/$name" ] && continue
	# shellcheck disable=SC2086
	ffmpeg -loglevel error -y -f lavfi -i "$source" -t "$seconds" $opts "$clips/$name" </dev/null 2>"$work/made" ||
		{ cat "$work/made"; exit 1; }
done <<<"$table
$long"

python3 - "$work" "$clips" "$build/quillmoss-batch" "${RUNS:-3}" <<PY
import hashlib, os, shutil, statistics, subprocess, sys, time
work, clips, batch, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
names = [line.split()[0] for line in '''$table'''.splitlines()]
longer = [line.split()[0] for line in '''$long'''.splitlines()]

def timed(argv):
	"""wall seconds of argv, which must succeed"""
	log = open(work + '/log', 'w')
	t0 = time.monotonic()
	p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
	wall = time.monotonic() - t0
	if p.returncode != 0:
		sys.exit(' '.join(argv) + ' failed:\n' + open(work + '/log').read())
	return wall

def fresh(path):
	shutil.rmtree(path, ignore_errors=True)
	os.mkdir(path)

def digest(folder):
	h = hashlib.sha256()
	for n in sorted(os.listdir(folder)):
		h.update(n.encode())
		h.update(open(folder + '/' + n, 'rb').read())
	return h.hexdigest(), len(os.listdir(folder))

def png_route(clip):
	fresh(work + '/png'); fresh(work + '/from-png')
	timed(['ffmpeg', '-loglevel', 'error', '-i', clip, work + '/png/%06d.png'])
	timed([batch, '--quiet', '-o', work + '/from-png', work + '/png'])
	return digest(work + '/from-png')[0]

med = statistics.median
def table(names):
	"""the rows of names; their ratios, by name"""
	print(f'| {"clip":<20} | frames | batch   | decoding only | batch / decoding | same frames |')
	print(f'|{"-" * 22}|-------:|--------:|--------------:|-----------------:|-------------|')
	ratios = {}
	for name in names:
		clip = clips + '/' + name
		stem = name[:name.rfind('.')]
		own, floor, seen = [], [], set()
		for _ in range(rounds):
			fresh(work + '/out')
			own.append(timed([batch, '--quiet', '-o', work + '/out', clip]))
			floor.append(timed(['ffmpeg', '-loglevel', 'error', '-i', clip, '-f', 'null', '-']))
			d, frames = digest(work + '/out/' + stem)
			seen.add(d)
		same = len(seen) == 1 and png_route(clip) in seen
		ratio = med(o / f for o, f in zip(own, floor))
		ratios[name] = ratio
		print(f'| {name:<20} | {frames:>6} | {med(own):5.2f} s | {med(floor):11.2f} s | {ratio:15.2f}x |'
		      f' {"yes" if same else "NO":<11} |')
	return ratios

print(f'{len(os.sched_getaffinity(0))} cores, medians of {rounds} rounds')
ratios = table(names)
print()
print('20 s clips of the deep formats')
ratios.update(table(longer))
past = sorted((r, n) for n, r in ratios.items() if r > 1.3)
within = max((r, n) for n, r in ratios.items() if r <= 1.3) if len(past) < len(ratios) else None
print(f'past 1.3x (the goal: at most 1.3x): {len(past)} of the {len(ratios)} clips' +
      ''.join(f', {n} {r:.2f}x' for r, n in reversed(past)) +
      (f'; the worst of the others {within[1]} {within[0]:.2f}x' if within else ''))
PY
