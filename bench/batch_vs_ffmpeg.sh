#!/usr/bin/env bash
# Throughput of quillmoss-batch against ffmpeg doing the nearest equivalent job
# (nearest-neighbour scale to 160 x 96, map to the 128 preview colours without
# dithering, raw output), over 300 frames of 640 x 480 as 24-bit BMP and as PNG;
# and of one worker alone (-j 1).  300 frames take a few hundredths of a second,
# so one run says little: the three run in turn, ROUNDS times (default 15), a
# fresh OUTDIR each time, and the medians are printed (the ratio the median of
# the rounds' ratios).
#   bench/batch_vs_ffmpeg.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"
mkdir -p "$work/bmp" "$work/png"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 300 -pix_fmt bgr24 "$work/bmp/%04d.bmp"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 300 -pix_fmt rgb24 "$work/png/%04d.png"
make_palette

python3 - "$batch" "$work" "${ROUNDS:-15}" <<'PY'
import glob, os, shutil, statistics, subprocess, sys, time
batch, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def timed(cmd):
    shutil.rmtree(os.path.join(work, 'out'), ignore_errors=True)
    os.mkdir(os.path.join(work, 'out'))
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t
med = statistics.median
print('300 frames of 640 x 480, the batch with its default -j (%d workers), medians of %d rounds:' %
      (len(os.sched_getaffinity(0)), rounds))
for kind in ('bmp', 'png'):
    files = sorted(glob.glob(os.path.join(work, kind, '*.' + kind)))
    ours = [batch, '--quiet', '-o', os.path.join(work, 'out')] + files
    alone = [batch, '--quiet', '-j', '1', '-o', os.path.join(work, 'out')] + files
    ffmpeg = ['ffmpeg', '-nostdin', '-loglevel', 'error', '-i', os.path.join(work, kind, '%04d.' + kind),
              '-i', os.path.join(work, 'palette.png'),
              '-lavfi', 'scale=160:96:flags=neighbor[s];[s][1:v]paletteuse=dither=none',
              '-f', 'rawvideo', '-pix_fmt', 'pal8', '-y', os.path.join(work, 'out', 'ffmpeg.raw')]
    timed(ours), timed(ffmpeg) # the files into the page cache, the programs into memory
    t_ours, t_ffmpeg, t_alone = [], [], []
    for _ in range(rounds):
        t_ours.append(timed(ours))
        t_ffmpeg.append(timed(ffmpeg))
        t_alone.append(timed(alone))
    ratio = med(f / o for o, f in zip(t_ours, t_ffmpeg))
    print('%s %.0f frames/s against ffmpeg\'s %.0f (%.1fx); one worker alone (-j 1) %.0f frames/s' %
          (kind.upper(), 300 / med(t_ours), 300 / med(t_ffmpeg), ratio, 300 / med(t_alone)))
PY
