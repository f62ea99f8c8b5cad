#!/usr/bin/env bash
# Install what is missing, build, and start the converter in a folder of sample images.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
mkdir -p build/samples
build/tools/make_samples build/samples
if [ -z "${DISPLAY:-}" ]; then
	echo "Built. No display (DISPLAY is not set), so the window cannot open here."
	echo "On a desktop: cd build/samples && ../quillmoss"
	exit 1
fi
cd build/samples
echo "Pick one of the sample images in the selector: $(ls | tr '\n' ' ')"
exec ../quillmoss
