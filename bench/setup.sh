# What the benchmark scripts begin with, sourced after their usage lines as
#   . "$(dirname "$0")/setup.sh"
# It sets root (the source tree), build (the script's first argument, default
# build), batch (its quillmoss-batch, which must be built) and work (a fresh
# folder, removed at exit), and checks that the ffmpeg program is there.
# bench_program NAME prints the path of the benchmark program NAME (bench/*.cpp),
# built first in $build: any build has those targets, built only when named.
# make_palette writes $work/palette.png: the 128 preview colours padded to the
# 256 entries ffmpeg's paletteuse wants, for its nearest equivalent of our job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
batch=$build/quillmoss-batch
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (apt-get install ffmpeg)"; exit 1; }
[ -x "$batch" ] || { echo "no $batch: build first"; exit 1; }
bench_program() {
	cmake --build "$build" -j8 --target "$1" >/dev/null || { echo "cannot build $1 in $build" >&2; exit 1; }
	echo "$build/bench/$1"
}
work=$(mktemp -d /tmp/qmbench-XXXXXX)
trap 'rm -rf "$work"' EXIT

make_palette() {
	python3 - "$root/src/core/palette.cpp" "$work/palette.rgb" <<'PY'
import re, sys
rows = re.findall(r'\{(\d+),(\d+),(\d+)\}', open(sys.argv[1]).read().replace(' ', ''))
colours = [bytes(map(int, c)) for c in rows][:128]
open(sys.argv[2], 'wb').write(b''.join(colours + [colours[-1]] * (256 - len(colours))))
PY
	ffmpeg -loglevel error -f rawvideo -pix_fmt rgb24 -s 16x16 -i "$work/palette.rgb" "$work/palette.png"
}
