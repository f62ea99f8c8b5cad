/*
 * BMP: checking a file the way the library's reader will consume it, decoding
 * it, and sampling plain true-colour files straight from the disk.
 */
#include <allegro.h>

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "converter.h"

namespace {

/* A read position in the file's bytes.  get() is -1 past the end, as the
 * library's reads are; skip() refuses to pass the end. */
struct cursor {
	const unsigned char *p;
	size_t n, pos;

	int get() { return pos < n ? p[pos++] : -1; }
	bool skip(uint64_t k)
	{
		if (k > n - pos)
			return false;
		pos += k;
		return true;
	}
};

uint32_t le16(const unsigned char *p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

bool sized(int64_t w, int64_t h)
{
	return w >= 1 && h >= 1 && w <= max_source_pixels && h <= max_source_pixels &&
	       w * h <= max_source_pixels;
}

/* Walks an RLE8 or RLE4 stream as the reader does, refusing any run, block or
 * delta that would write outside the image, and a stream that outruns the file. */
bool bmp_rle_fits(cursor c, int w, int h, bool rle4)
{
	int line = h - 1;
	bool eop = false;
	while (!eop) {
		int pos = 0;
		bool eol = false;
		while (!eol && !eop) {
			int count = c.get(), val = c.get();
			if (val < 0)
				return false;
			if (count > 0) {
				if (line < 0 || line >= h || pos + count > w)
					return false;
				pos += count;
			} else if (val == 0) {
				eol = true;
			} else if (val == 1) {
				eop = true;
			} else if (val == 2) {
				int dx = c.get(), dy = c.get();
				if (dy < 0)
					return false;
				pos += dx;
				line -= dy;
			} else {
				if (line < 0 || line >= h || pos + val > w)
					return false;
				if (!c.skip(rle4 ? (val + 3) / 4 * 2 : val + (val & 1)))
					return false;
				pos += val;
			}
			if (pos - 1 > w)
				eol = true;
		}
		if (--line < 0)
			eop = true;
	}
	return true;
}

struct bmp_info {
	uint64_t w, h, bits, compression, start, stride;
};

/* The header's claims, against a file of size bytes of which d holds the first
 * have (at least 66, or all of a shorter file).  All but the run streams. */
bool bmp_header(const unsigned char *d, size_t have, uint64_t size, bmp_info &b)
{
	if (have < 18 || d[0] != 'B' || d[1] != 'M')
		return false;
	uint32_t offset = le32(d + 10), header = le32(d + 14);
	uint64_t end;
	if (header == 40 && have >= 54) {
		b.w = le32(d + 18);
		b.h = le32(d + 22); /* top-down files (negative) are beyond the reader */
		b.bits = le16(d + 28);
		b.compression = le32(d + 30);
		end = 54;
	} else if (header == 12 && have >= 26) {
		b.w = le16(d + 18);
		b.h = le16(d + 20);
		b.bits = le16(d + 24);
		b.compression = 0;
		end = 26;
	} else {
		return false;
	}
	if (!sized(b.w, b.h) || offset > size)
		return false;
	if (b.bits != 1 && b.bits != 4 && b.bits != 8 && b.bits != 16 && b.bits != 24 && b.bits != 32)
		return false;

	b.start = offset > end ? offset : end; /* the palette runs up to the offset */
	b.stride = (b.w * b.bits + 31) / 32 * 4;
	uint64_t last_row = b.bits <= 8 ? b.stride : b.w * b.bits / 8;
	switch (b.compression) {
	case 0:
		return b.start + b.stride * (b.h - 1) + last_row <= size;
	case 1:
	case 2:
		return b.bits == (b.compression == 1 ? 8u : 4u);
	case 3: { /* bit fields: masks after the header, pixels right after them */
		if (header != 40 || have < 66)
			return false;
		uint32_t red = le32(d + 54), blue = le32(d + 62);
		uint64_t bytes;
		if (blue == 0x1f && (red == 0x7c00 || red == 0xf800))
			bytes = 2;
		else if (blue == 0xff && red == 0xff0000)
			bytes = 4;
		else
			return false;
		b.start = 66;
		b.stride = (b.w * bytes + 3) / 4 * 4;
		return b.bits == bytes * 8 && b.start + b.stride * (b.h - 1) + b.w * bytes <= size;
	}
	default:
		return false;
	}
}

} // namespace

bool bmp_fits(const unsigned char *d, size_t n)
{
	bmp_info b;
	if (!bmp_header(d, n, n, b))
		return false;
	if (b.compression != 1 && b.compression != 2)
		return true;
	cursor c = {d, n, static_cast<size_t>(b.start)};
	return bmp_rle_fits(c, b.w, b.h, b.compression == 2);
}

/*
 * Uncompressed 24- and 32-bit BMP, the common case of extracted video frames:
 * the frame needs only 96 rows and 160 columns of the source, so those are read
 * straight from the file.  The reader would arrive at the same pixels (its
 * channels pass unchanged) after decoding the whole file.  -1 when the file is
 * not of that kind.
 */
int sample_bmp(const char *path, BITMAP *frame)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return 0;
	int fd = fileno(f), result = -1;
	struct stat st;
	unsigned char head[66];
	ssize_t have = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, head, sizeof head, 0) : -1;
	bmp_info b;
	if (have > 0 && bmp_header(head, have, st.st_size, b) && b.compression == 0 && (b.bits == 24 || b.bits == 32)) {
		size_t bytes = b.bits / 8;
		std::vector<unsigned char> row(b.w * bytes);
		int cols[frame_width];
		for (int k = 0; k < frame_width; k++)
			cols[k] = sample_index(b.w, frame_width, k);
		result = 1;
		for (int j = 0; j < frame_height && result; j++) {
			uint64_t y = sample_index(b.h, frame_height, j);
			off_t at = b.start + (b.h - 1 - y) * b.stride;
			if (pread(fd, row.data(), row.size(), at) != static_cast<ssize_t>(row.size())) {
				result = 0; /* shrank since the header was read */
				break;
			}
			uint32_t *out = reinterpret_cast<uint32_t *>(frame->line[j]);
			for (int k = 0; k < frame_width; k++) {
				const unsigned char *p = &row[cols[k] * bytes];
				out[k] = makecol32(p[2], p[1], p[0]);
			}
		}
	}
	fclose(f);
	return result;
}

BITMAP *decode_bmp(const unsigned char *d, size_t n)
{
	return bmp_fits(d, n) ? read_memory(load_bmp_pf, d, n) : nullptr;
}
