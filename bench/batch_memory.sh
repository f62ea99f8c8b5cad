#!/usr/bin/env bash
# Memory of quillmoss-batch on the worst files: each format at the largest
# picture it takes (64 Mi pixels), a 4K video, and tiny files that claim huge
# sizes.  Prints the peak resident size of the largest process of each run (a
# worker), then the peak of all processes together for four of the largest
# files at once, under the default budget and under --max-memory=1G.
#   bench/batch_memory.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"

python3 - "$work" <<'PY'
import os, struct, sys, zlib
w = h = 8192
d = sys.argv[1]
def put(name, data):
    open(os.path.join(d, name), 'wb').write(data)
row = bytes(range(256)) * (w // 256)
# the smallest: a 2 x 2 BMP at 24 bits, what a worker takes for next to nothing
put('tiny.bmp', b'BM' + struct.pack('<IHHI', 70, 0, 0, 54) +
    struct.pack('<IiiHHIIiiII', 40, 2, 2, 1, 24, 0, 16, 0, 0, 0, 0) + (bytes(range(6)) + bytes(2)) * 2)
# TGA, 32-bit, uncompressed: read whole, 256 MiB
put('max.tga', struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, w, h, 32, 8) + row * 4 * h)
# BMP, 8-bit paletted: decoded whole
pal = b''.join(bytes((i, 255 - i, i // 2, 0)) for i in range(256))
put('max8.bmp', b'BM' + struct.pack('<IHHI', 1078 + w * h, 0, 0, 1078) +
    struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 0, w * h, 0, 0, 256, 0) + pal + row * h)
# PCX, 8-bit, runs of one byte
line = b''.join(bytes((0xc1, b)) if b >= 0xc0 else bytes((b,)) for b in row)
put('max.pcx', struct.pack('<BBBBHHHHHH', 10, 5, 1, 8, 0, 0, w - 1, h - 1, 72, 72) + bytes(48) +
    struct.pack('<BBHH', 0, 1, w, 1) + bytes(58) + line * h + b'\x0c' + bytes(range(256)) * 3)
# LBM (ILBM), 8 planes, uncompressed
planes = bytes(range(256)) * (w // 256)  # a row's 8 planes of w / 8 bytes
bmhd = struct.pack('>HHhhBBBBHBBhh', w, h, 0, 0, 8, 0, 0, 0, 0, 1, 1, w, h)
cmap = bytes(range(256)) * 3
body = planes * h
form = b'ILBM' + b'BMHD' + struct.pack('>I', 20) + bmhd + b'CMAP' + struct.pack('>I', 768) + cmap + \
       b'BODY' + struct.pack('>I', len(body)) + body
put('max.lbm', b'FORM' + struct.pack('>I', len(form)) + form)
# PNG, RGB, interlaced: the passes keep the sampled rows whole
def chunk(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b))
raw, idat = zlib.compressobj(1), []
for sx, sy, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)):
    line = b'\0' + (row * 3)[:(w - sx + dx - 1) // dx * 3]
    idat += [raw.compress(line) for _ in range((h - sy + dy - 1) // dy)]
idat = b''.join(idat) + raw.flush()
put('max.png', b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 1)) +
    chunk(b'IDAT', idat) + chunk(b'IEND', b''))
# tiny files claiming 2 GiB chunks, and an RLE4 BMP claiming 1 x 67,108,864 pixels
head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 40, 30, 8, 2, 0, 0, 0))
for t in (b'tEXt', b'zTXt', b'iTXt', b'sPLT', b'pCAL', b'sCAL'):
    put('claim-%s.png' % t.decode(), head + struct.pack('>I', 0x7fffffff) + t + b'k\0abcdefghijklmn')
put('claim.bmp', b'BM' + struct.pack('<IHHI', 120, 0, 0, 118) +
    struct.pack('<IiiHHIIiiII', 40, 1, 67108864, 1, 4, 2, 2, 0, 0, 16, 0) + bytes(64) + b'\0\1')
# a zTXt bomb: 500 chunks of 8 KiB that each inflate to 8 MiB
bomb = chunk(b'zTXt', b'k\0\0' + zlib.compress(bytes(8 << 20), 9))
put('bomb.png', head + bomb * 500 + chunk(b'IDAT', zlib.compress((b'\0' + bytes(120)) * 30)) + chunk(b'IEND', b''))
PY
for size in 3840x2160 7680x4320 8192x8192; do
	ffmpeg -loglevel error -f lavfi -i testsrc2=size=$size:rate=30 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/$size.mp4"
done
# tiny H.264 streams whose sequence header claims a huge picture: 16000 x 16000,
# and 8192 x 8192 at 4:4:4
for fmt in yuv420p yuv444p; do
	ffmpeg -loglevel error -f lavfi -i testsrc2=size=64x48:rate=25 -t 2 -c:v libx264 -pix_fmt $fmt -f h264 "$work/tiny-$fmt.h264"
done
python3 - "$work" <<'PY'
import os, sys
d = sys.argv[1]
def claim(stream, w, h):
    """the stream with its first SPS claiming w x h (multiples of 16)"""
    i = next(i for i in range(len(stream) - 3) if stream[i:i + 3] == b'\0\0\1' and stream[i + 3] & 0x1f == 7) + 4
    j = i
    while j + 2 < len(stream) and not (stream[j] == 0 and stream[j + 1] == 0 and stream[j + 2] <= 1):
        j += 1
    raw = stream[i:j].replace(b'\0\0\3', b'\0\0')
    bits = ''.join(format(b, '08b') for b in raw)
    at = 0
    def u(n):
        nonlocal at
        at += n
        return int(bits[at - n:at], 2)
    def ue():
        nonlocal at
        z = bits.index('1', at) - at
        at += z + 1
        return (1 << z) - 1 + (u(z) if z else 0)
    profile = u(8); u(16); ue()
    if profile in (100, 110, 122, 244):
        if ue() == 3: u(1)
        ue(); ue(); u(1); assert u(1) == 0
    ue()
    if ue() == 0: ue()
    ue(); u(1)
    before = at
    ue(); ue()
    ug = lambda v: '0' * (len(format(v + 1, 'b')) - 1) + format(v + 1, 'b')
    body = bits[:before] + ug(w // 16 - 1) + ug(h // 16 - 1) + bits[at:bits.rindex('1')] + '1'
    body += '0' * (-len(body) % 8)
    out = bytearray()
    for k in range(0, len(body), 8):
        if len(out) >= 2 and out[-1] == 0 and out[-2] == 0 and int(body[k:k + 8], 2) <= 3:
            out.append(3)
        out.append(int(body[k:k + 8], 2))
    return stream[:i] + bytes(out) + stream[j:]
for name, src, w, h in (('claim-16000.h264', 'tiny-yuv420p.h264', 16000, 16000),
                        ('claim-444.h264', 'tiny-yuv444p.h264', 8192, 8192)):
    open(os.path.join(d, name), 'wb').write(claim(open(os.path.join(d, src), 'rb').read(), w, h))
PY

peak() { /usr/bin/time -f "%M" "$batch" --quiet --preview -o "$work/out" "$@" 2>"$work/err" >/dev/null || true; grep -v "^[0-9]*$" "$work/err" | sed "s/^/    /" >&2; tail -1 "$work/err"; }
printf '%-22s %10s %8s\n' file bytes 'peak MB'
for f in tiny.bmp max.tga max8.bmp max.pcx max.lbm max.png 3840x2160.mp4 7680x4320.mp4 8192x8192.mp4 tiny-yuv420p.h264 \
	claim-16000.h264 claim-444.h264 claim-tEXt.png claim-zTXt.png claim-iTXt.png \
	claim-sPLT.png claim-pCAL.png claim-sCAL.png claim.bmp bomb.png; do
	printf '%-22s %10s %8d\n' "$f" "$(stat -c %s "$work/$f")" $(($(peak "$work/$f") / 1024))
done

# four of the largest at once: the sum of every process's resident size, sampled
for i in 1 2 3 4; do ln -f "$work/max.tga" "$work/copy$i.tga"; done
together() {
	setsid "$batch" --quiet -j 4 "$@" -o "$work/out4" "$work"/copy?.tga &
	local pid=$! most=0 now
	while kill -0 "$pid" 2>/dev/null; do
		now=$(ps -o rss= -g "$pid" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
		((now > most)) && most=$now
		sleep 0.02
	done
	wait "$pid" || true
	echo $((most / 1024))
}
echo "4 x max.tga, -j 4, default budget: $(together) MB together"
echo "4 x max.tga, -j 4, --max-memory=1G: $(together --max-memory=1G) MB together"
echo "($(nproc) cores, $(free -g | awk '/Mem:/ { print $2 }') GB of memory)"
