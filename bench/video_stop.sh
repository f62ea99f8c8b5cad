#!/usr/bin/env bash
# How soon a stop signal ends a video run, whatever the picture size: for the
# largest videos read (7680 x 4320 and 8192 x 8192, 4:2:0, made here), the batch
# is sent SIGTERM a second into the conversion; prints the seconds from the
# signal to the end of the run (every worker gone), the median of RUNS rounds,
# and the exit status (143 expected).
#   bench/video_stop.sh [BUILD_DIR]      (RUNS=N rounds, default 5)
. "$(dirname "$0")/setup.sh"
for size in 7680x4320 8192x8192; do
	ffmpeg -loglevel error -f lavfi -i testsrc2=size=$size:rate=25 -t 4 -c:v libx264 -preset ultrafast \
		-pix_fmt yuv420p "$work/$size.mp4"
done

python3 - "$work" "$build/quillmoss-batch" "${RUNS:-5}" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, time
work, batch, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
for size in ('7680x4320', '8192x8192'):
	waits, codes = [], set()
	for _ in range(rounds):
		out = os.path.join(work, 'out')
		shutil.rmtree(out, ignore_errors=True)
		p = subprocess.Popen([batch, '--quiet', '--preview', '-o', out, os.path.join(work, size + '.mp4')],
				     stderr=subprocess.DEVNULL, start_new_session=True)
		time.sleep(1)
		sent = time.monotonic()
		p.send_signal(signal.SIGTERM)
		codes.add(p.wait())
		while True:  # the workers too: the group is empty
			try:
				os.killpg(p.pid, 0)
			except ProcessLookupError:
				break
			time.sleep(0.005)
		waits.append(time.monotonic() - sent)
		left = [n for n in os.listdir(out)] if os.path.isdir(out) else []
		if left:
			print('  left in OUTDIR:', left)
	print('%s: SIGTERM to the end of the run %.2f s (median of %d, most %.2f s), exit status %s' %
	      (size.replace('x', ' x '), statistics.median(waits), rounds, max(waits), ','.join(map(str, sorted(codes)))))
PY
