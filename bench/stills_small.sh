#!/usr/bin/env bash
# Small runs of stills, where the cost of each file is what counts: one 640 x 480
# BMP and 300 of them against ffmpeg doing the nearest equivalent job
# (nearest-neighbour scale to 160 x 96, the 128 preview colours padded to 256, no
# dithering, raw output), and 3,000 of them against the floor (stills_floor:
# reading each file's header and 96 sampled rows and writing its 15,360 bytes,
# over as many processes as the batch runs), on the disk and on tmpfs.  Each side runs in turn, a fresh
# OUTDIR each time; medians of the rounds' times and of their ratios.  Then the
# system calls of the run of 3,000, counted by strace for each process, a still:
# the batch's parent, its workers (with the reads among them), and the floor.
#   bench/stills_small.sh [BUILD_DIR]
#   ROUNDS=N sets the rounds of 3,000 (default 7; 1 and 300 take three times as many);
#   BATCH=PROGRAM measures another quillmoss-batch (an earlier build) against the same
. "$(dirname "$0")/setup.sh"
bench_program stills_floor >/dev/null
mkdir -p "$work/300" "$work/3000" "$work/1"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 300 -pix_fmt bgr24 "$work/300/%04d.bmp"
cp "$work/300/0001.bmp" "$work/1/"
for k in 0 1 2 3 4 5 6 7 8 9; do # 3,000 names, ten of each picture
	for f in "$work"/300/*.bmp; do ln "$f" "$work/3000/$k$(basename "$f")"; done
done
make_palette
jobs=$(nproc)

# The 3,000 again on tmpfs, inputs and outputs, where the disk's file system is
# out of the figure: /dev/shm when it is a tmpfs, else one mounted here if we may.
shm=
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
	shm=$(mktemp -d /dev/shm/qmbench-XXXXXX)
elif mkdir "$work/shm" && mount -t tmpfs -o size=3g tmpfs "$work/shm" 2>/dev/null; then
	shm=$work/shm
fi
if [ -n "$shm" ]; then
	trap 'rm -rf "$work" "$shm"' EXIT
	[ "$shm" != "$work/shm" ] || trap 'umount "$work/shm"; rm -rf "$work"' EXIT
	mkdir "$shm/3000"
	cp "$work"/300/*.bmp "$shm/3000/" # one file of each picture, and nine names more for it
	for k in 1 2 3 4 5 6 7 8 9; do
		for f in "$work"/300/*.bmp; do ln "$shm/3000/$(basename "$f")" "$shm/3000/$k$(basename "$f")"; done
	done
	for f in "$work"/300/*.bmp; do mv "$shm/3000/$(basename "$f")" "$shm/3000/0$(basename "$f")"; done
fi

python3 - "$build" "$work" "$jobs" "${ROUNDS:-7}" "$shm" <<'PY'
import glob, os, shutil, statistics, subprocess, sys, time
build, work, jobs, rounds, shm = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
batch = os.environ.get('BATCH') or os.path.join(build, 'quillmoss-batch')
top = work # where the inputs and OUTDIR are: work, then shm
def files(n):
    return sorted(glob.glob(os.path.join(top, str(n), '*.bmp')))
def ours(n):
    return [batch, '--quiet', '-o', os.path.join(top, 'out')] + files(n)
def ffmpeg(n):
    src = files(n)[0] if n == 1 else os.path.join(work, '300', '%04d.bmp')
    return ['ffmpeg', '-nostdin', '-loglevel', 'error', '-i', src, '-i', os.path.join(work, 'palette.png'),
            '-lavfi', 'scale=160:96:flags=neighbor[s];[s][1:v]paletteuse=dither=none',
            '-f', 'rawvideo', '-pix_fmt', 'pal8', '-y', os.path.join(work, 'out', 'ffmpeg.raw')]
def floor(n):
    return [os.path.join(build, 'bench', 'stills_floor'), jobs, os.path.join(top, 'out')] + files(n)
def timed(cmd):
    shutil.rmtree(os.path.join(top, 'out'), ignore_errors=True)
    os.mkdir(os.path.join(top, 'out'))
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t
def compare(a, b, n, times):
    timed(a(n)), timed(b(n)) # the files into the page cache, the programs into memory
    ta, tb = [], []
    for _ in range(times):
        ta.append(timed(a(n)))
        tb.append(timed(b(n)))
    ratio = statistics.median(y / x for x, y in zip(ta, tb))
    return statistics.median(ta) * 1000, statistics.median(tb) * 1000, ratio
ms1, ff1, r1 = compare(ours, ffmpeg, 1, 3 * rounds)
print('one 640 x 480 BMP: quillmoss-batch %.1f ms, ffmpeg %.1f ms: %.1fx faster (goal 10x)' % (ms1, ff1, r1))
ms3, ff3, r3 = compare(ours, ffmpeg, 300, 3 * rounds)
print('300 of them: quillmoss-batch %.0f ms, ffmpeg %.0f ms: %.1fx faster (goal 8x)' % (ms3, ff3, r3))
ms4, fl4, r4 = compare(ours, floor, 3000, rounds)
print('3,000 of them: quillmoss-batch %.0f ms, the floor %.0f ms: %.2fx the floor (goal 1.2x)' % (ms4, fl4, 1 / r4))
if shm:
    top = shm
    ms5, fl5, r5 = compare(ours, floor, 3000, rounds)
    shutil.rmtree(os.path.join(top, 'out'), ignore_errors=True)
    print('3,000 on tmpfs: quillmoss-batch %.0f ms, the floor %.0f ms: %.2fx the floor (goal 1.5x)' % (ms5, fl5, 1 / r5))
else:
    print('3,000 on tmpfs: not measured: /dev/shm is no tmpfs and none can be mounted here')
print('(%s processes; medians of %d, %d and %d rounds)' % (jobs, 3 * rounds, 3 * rounds, rounds))
PY

# The system calls of each process of a run of the 3,000 under strace -f (the
# programs' start included: a few hundred calls, 0.1 a still), by name, a still.
command -v strace >/dev/null || { echo "needs strace (scripts/deps.sh)"; exit 1; }
calls() { # the command...
	rm -rf "$work/out" "$work/trace"
	mkdir "$work/out" "$work/trace"
	strace -f -ff -o "$work/trace/t" "$@" >/dev/null
}
calls "${BATCH:-$build/quillmoss-batch}" --quiet -o "$work/out" "$work"/3000/*.bmp
mv "$work/trace" "$work/trace-batch"
calls "$build/bench/stills_floor" "$jobs" "$work/out" "$work"/3000/*.bmp
python3 - "$work/trace-batch" "$work/trace" 3000 <<'PY'
import collections, glob, re, sys
batch, floor, stills = sys.argv[1], sys.argv[2], int(sys.argv[3])
call = re.compile(r'^([a-z_0-9]+)\(')
def count(path):
    c = collections.Counter()
    first = None
    for line in open(path, errors='replace'):
        m = call.match(line)
        if m:
            first = first or m.group(1)
            c[m.group(1)] += 1
    return first, c
parent, workers, floors = collections.Counter(), collections.Counter(), collections.Counter()
for path in glob.glob(batch + '/t.*'):
    first, c = count(path)
    (parent if first == 'execve' else workers).update(c)
for path in glob.glob(floor + '/t.*'):
    floors.update(count(path)[1])
def said(c):
    top = ', '.join('%s %.1f' % (n, k / stills) for n, k in c.most_common(4))
    return '%.1f (%s)' % (sum(c.values()) / stills, top)
reads = sum(k for n, k in workers.items() if n in ('read', 'pread64', 'readv', 'preadv', 'preadv2'))
print('system calls a still, 3,000 stills under strace -f:')
print('  the parent: %s' % said(parent))
print('  the workers: %s; of them reads %.1f' % (said(workers), reads / stills))
print('  the floor: %s' % said(floors))
PY
