/*
 * BMP: checking a file's bytes, decoding them, and sampling a frame straight
 * from the file.
 *
 * Every header people save is read: the OS/2 12-byte one, the classic 40-byte
 * one and the 52-, 56-, 108- and 124-byte ones after it, bottom-up or top-down,
 * with the pixels wherever the header's offset puts them.  What the newer
 * headers add (alpha masks, colour spaces, colour profiles, embedded or linked)
 * changes nothing here.  Each file gives the frame the same picture would give
 * stored with the classic header.
 *
 * Palette files (1, 4 and 8 bits, RLE4, RLE8) go to the library's reader, which
 * trusts what a file says: they are rewritten in memory as the classic file of
 * the same picture, checked again, and only then handed over.  True-colour files
 * (16, 24 and 32 bits, plain or bit fields) are decoded here from the bytes,
 * widening each channel as the library does: a channel of n bits repeats its
 * bits from the top down (5 bits: c << 3 | c >> 2), a wider one keeps its top
 * eight.  The library's one surprise is kept too: a plain 16-bit file's green
 * is first widened to six bits, as if the file were 5-6-5.
 */
#include <allegro.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "source_bytes.h"
#include "toolbox.h"

namespace {

constexpr uint64_t head_bytes = 70; /* all of the header that is looked at */

/* header sizes read; larger ones start like the 40-byte header */
constexpr uint32_t os2_header = 12, classic_header = 40;
constexpr uint32_t headers[] = {os2_header, classic_header, 52, 56, 108, 124};

enum { plain = 0, rle8 = 1, rle4 = 2, bit_fields = 3 }; /* compression */

/* What the header says, checked against the file's size. */
struct bmp_info {
	int64_t w, h;        /* h > 0: the sign of a top-down file is in top_down */
	bool top_down;
	uint32_t bits, compression;
	uint64_t palette;    /* where the colour table starts */
	uint64_t colours;    /* its entries before the pixels, at most 256 */
	uint64_t entry;      /* bytes per entry: 3 (OS/2) or 4 */
	uint64_t start;      /* the first byte of the pixels */
	uint64_t stride;     /* bytes per row, rounded up to 4 */
	uint32_t mask[3];    /* red, green, blue, for 16 and 32 bits */
	int shift[3], width[3]; /* where each mask starts, and its bits */
	bool green_565;      /* a plain 16-bit file: green widened as six bits */
};

int bit_count(uint32_t m)
{
	int n = 0;
	for (; m; m &= m - 1)
		n++;
	return n;
}

int low_bit(uint32_t m)
{
	int k = 0;
	while (!(m >> k & 1))
		k++;
	return k;
}

/* Masks in the pixel's bits, each non-empty, contiguous and apart from the others. */
bool masks_fit(const uint32_t mask[3], uint32_t bits)
{
	uint32_t seen = 0;
	for (int c = 0; c < 3; c++) {
		uint32_t m = mask[c];
		if (!m || (bits < 32 && m >> bits) || (m & seen))
			return false;
		uint32_t run = m >> low_bit(m);
		if (run & (run + 1))
			return false;
		seen |= m;
	}
	return true;
}

/* The 16- and 32-bit channels: from the header's bit fields, or the plain layout. */
bool read_masks(const unsigned char *d, size_t have, bmp_info &b)
{
	static const uint32_t plain16[3] = {0x7c00, 0x03e0, 0x001f}, plain32[3] = {0xff0000, 0x00ff00, 0x0000ff};
	b.green_565 = b.compression == plain && b.bits == 16;
	if (b.compression == plain)
		memcpy(b.mask, b.bits == 16 ? plain16 : plain32, sizeof b.mask);
	else if (have < 66)
		return false;
	else
		for (int c = 0; c < 3; c++)
			b.mask[c] = le32(d + 54 + 4 * c);
	if (!masks_fit(b.mask, b.bits))
		return false;
	for (int c = 0; c < 3; c++) {
		b.shift[c] = low_bit(b.mask[c]);
		b.width[c] = bit_count(b.mask[c]);
	}
	return true;
}

/* Size, depth and compression from the 12-byte header or the longer ones. */
bool read_header(const unsigned char *d, size_t have, uint32_t header, bmp_info &b)
{
	b.top_down = false;
	if (header == os2_header) {
		if (have < 26)
			return false;
		b.w = le16(d + 18);
		b.h = le16(d + 20);
		b.bits = le16(d + 24);
		b.compression = plain;
		return true;
	}
	if (have < 34)
		return false;
	b.w = static_cast<int32_t>(le32(d + 18));
	b.h = static_cast<int32_t>(le32(d + 22));
	b.bits = le16(d + 28);
	b.compression = le32(d + 30);
	if (b.h < 0) {
		b.h = -b.h;
		b.top_down = true;
	}
	return true;
}

/* Whether the depth and compression go together, and the masks for true colour. */
bool kind_fits(const unsigned char *d, size_t have, bmp_info &b)
{
	bool mapped = b.bits == 1 || b.bits == 4 || b.bits == 8, masked = b.bits == 16 || b.bits == 32;
	switch (b.compression) {
	case plain:      return mapped || b.bits == 24 || (masked && read_masks(d, have, b));
	case rle8:       return !b.top_down && b.bits == 8; /* a top-down run stream is invalid */
	case rle4:       return !b.top_down && b.bits == 4;
	case bit_fields: return masked && read_masks(d, have, b);
	default:         return false;
	}
}

/* The header's claims, against a file of size bytes of which d holds the first
 * have (at least head_bytes, or all of a shorter file).  All but the run streams. */
bool bmp_header(const unsigned char *d, size_t have, uint64_t size, bmp_info &b)
{
	if (have < 18 || d[0] != 'B' || d[1] != 'M')
		return false;
	uint64_t offset = le32(d + 10);
	uint32_t header = le32(d + 14);
	if (std::find(std::begin(headers), std::end(headers), header) == std::end(headers))
		return false;
	if (!read_header(d, have, header, b))
		return false;
	if (!sized(b.w, b.h) || !kind_fits(d, have, b) || offset > size || 14 + header > size)
		return false;

	/* a 40-byte header with bit fields is followed by the masks; the colour
	 * table (if any) runs from there up to the offset */
	b.palette = 14 + header + (header == classic_header && b.compression == bit_fields ? 12 : 0);
	b.entry = header == os2_header ? 3 : 4;
	b.start = offset > b.palette ? offset : b.palette;
	b.colours = std::min<uint64_t>((b.start - b.palette) / b.entry, 256);
	b.stride = (b.w * b.bits + 31) / 32 * 4;
	if (b.compression == rle8 || b.compression == rle4)
		return true;
	uint64_t last_row = b.bits <= 8 ? b.stride : b.w * b.bits / 8;
	return b.start + b.stride * (b.h - 1) + last_row <= size;
}

/* Walks an RLE8 or RLE4 stream as the reader does, refusing any run, block or
 * delta that would write outside the image, and a stream that outruns the file. */
bool bmp_rle_fits(cursor c, int w, int h, bool four, uint64_t colours, int *past)
{
	auto fits = [&](int v) { /* a pixel's index, which must be in the colour table */
		if (v >= 0 && static_cast<uint64_t>(v) >= colours && *past < 0)
			*past = v;
		return *past < 0;
	};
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
				if (!fits(four ? val >> 4 : val) || (four && count > 1 && !fits(val & 15)))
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
				for (int k = 0; k < val; k++)
					if (c.has(k / (four ? 2 : 1) + 1) &&
					    !fits(four ? c.p[c.pos + k / 2] >> (k & 1 ? 0 : 4) & 15 : c.p[c.pos + k]))
						return false;
				if (!c.skip(four ? (val + 3) / 4 * 2 : val + (val & 1)))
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

/* The first index of a plain palette file's pixels that its colour table does
 * not hold, or -1. */
int plain_index_past(const unsigned char *d, const bmp_info &b)
{
	for (int64_t y = 0; y < b.h; y++) {
		const unsigned char *row = d + b.start + y * b.stride;
		for (int64_t x = 0; x < b.w; x++) {
			int v = row[x * b.bits / 8] >> (8 - b.bits - x * b.bits % 8) & ((1 << b.bits) - 1);
			if (static_cast<uint64_t>(v) >= b.colours)
				return v;
		}
	}
	return -1;
}

/* What keeps the reader from the file, if anything. */
fault fault_of(const unsigned char *d, size_t n, bmp_info &b)
{
	if (!bmp_header(d, n, n, b)) {
		uint32_t compression = n >= 34 && le32(d + 14) != os2_header ? le32(d + 30) : 0;
		static const char *const inside[] = {"BMP with JPEG inside", "BMP with PNG inside", "BMP with alpha bit fields"};
		if (n >= 18 && d[0] == 'B' && d[1] == 'M' && compression >= 4 && compression <= 6)
			return unsupported(inside[compression - 4]);
		return damage();
	}
	int past = -1;
	if (b.compression == rle8 || b.compression == rle4) {
		cursor c = {d, n, static_cast<size_t>(b.start)};
		if (!bmp_rle_fits(c, b.w, b.h, b.compression == rle4, b.colours, &past) && past < 0)
			return damage();
	} else if (b.bits <= 8) {
		past = plain_index_past(d, b);
	}
	if (past >= 0)
		return damage("colour index " + std::to_string(past) + " is past its colour table of " + std::to_string(b.colours) +
		       " entries");
	return fault();
}

bool checked(const unsigned char *d, size_t n, bmp_info &b)
{
	return !fault_of(d, n, b);
}

/* Channel value v of n bits as eight: its bits repeated from the top down. */
int widen(uint32_t v, int n)
{
	if (n >= 8)
		return v >> (n - 8);
	int out = 0;
	for (int k = 8; k > 0; k -= n)
		out |= k >= n ? v << (k - n) : v >> (n - k);
	return out;
}

int channel(const bmp_info &b, uint32_t p, int c)
{
	uint32_t v = (p & b.mask[c]) >> b.shift[c];
	if (c == 1 && b.green_565)
		return widen(v << 1 | v >> 4, 6);
	return widen(v, b.width[c]);
}

/* Pixel x of a true-colour row, as the frame holds it. */
uint32_t true_pixel(const bmp_info &b, const unsigned char *row, uint64_t x)
{
	const unsigned char *p = row + x * (b.bits / 8);
	if (b.bits == 24)
		return makecol32(p[2], p[1], p[0]);
	uint32_t v = b.bits == 16 ? le16(p) : le32(p);
	return makecol32(channel(b, v, 0), channel(b, v, 1), channel(b, v, 2));
}

/* Where row y (0 the top) of the picture starts. */
uint64_t row_at(const bmp_info &b, uint64_t y)
{
	return b.start + (b.top_down ? y : b.h - 1 - y) * b.stride;
}

BITMAP *decode_true(const unsigned char *d, const bmp_info &b)
{
	BITMAP *bmp = create_bitmap_ex(32, b.w, b.h);
	if (!bmp)
		return nullptr;
	for (int64_t y = 0; y < b.h; y++) {
		uint32_t *out = reinterpret_cast<uint32_t *>(bmp->line[y]);
		for (int64_t x = 0; x < b.w; x++)
			out[x] = true_pixel(b, d + row_at(b, y), x);
	}
	return bmp;
}

void put32(std::vector<unsigned char> &v, size_t at, uint32_t n)
{
	for (int i = 0; i < 4; i++)
		v[at + i] = n >> (8 * i) & 255;
}

/* The classic file of the same picture: 40-byte header, a colour table of four-
 * byte entries, then the pixels bottom-up or the same run stream. */
std::vector<unsigned char> classic_copy(const unsigned char *d, size_t n, const bmp_info &b)
{
	uint64_t table = b.colours * 4, pixels = b.compression == plain ? b.stride * b.h : n - b.start;
	std::vector<unsigned char> v(54 + table + pixels);
	v[0] = 'B';
	v[1] = 'M';
	put32(v, 2, v.size());
	put32(v, 10, 54 + table);
	put32(v, 14, classic_header);
	put32(v, 18, b.w);
	put32(v, 22, b.h);
	v[26] = 1;
	v[28] = b.bits;
	put32(v, 30, b.compression);
	for (uint64_t i = 0; i < b.colours; i++)
		memcpy(&v[54 + 4 * i], d + b.palette + b.entry * i, 3);
	unsigned char *out = &v[54 + table];
	if (b.compression != plain)
		memcpy(out, d + b.start, pixels);
	else
		for (int64_t y = 0; y < b.h; y++) /* bottom-up */
			memcpy(out + (b.h - 1 - y) * b.stride, d + row_at(b, y), b.stride);
	return v;
}

BITMAP *decode_mapped(const unsigned char *d, size_t n, const bmp_info &b)
{
	std::vector<unsigned char> copy = classic_copy(d, n, b);
	bmp_info again;
	if (!checked(copy.data(), copy.size(), again))
		return nullptr;
	return read_memory(load_bmp_pf, copy.data(), copy.size());
}

/* Fills the frame from the rows and columns it samples of an open true-colour file. */
int sample_rows(int fd, const bmp_info &b, BITMAP *frame)
{
	std::vector<unsigned char> row(b.w * (b.bits / 8));
	int cols[frame_width];
	for (int k = 0; k < frame_width; k++)
		cols[k] = sample_index(b.w, frame_width, k);
	/* makecol32's shifts, read once: the stores into the frame could change them for all the compiler knows */
	const int red = _rgb_r_shift_32, green = _rgb_g_shift_32, blue = _rgb_b_shift_32;
	for (int j = 0; j < frame_height; j++) {
		off_t at = row_at(b, sample_index(b.h, frame_height, j));
		if (pread_all(fd, row.data(), row.size(), at) != static_cast<ssize_t>(row.size()))
			return 0; /* shrank since the header was read */
		uint32_t *out = reinterpret_cast<uint32_t *>(frame->line[j]);
		if (b.bits == 24)
			for (int k = 0; k < frame_width; k++) {
				const unsigned char *p = row.data() + cols[k] * 3;
				out[k] = p[2] << red | p[1] << green | p[0] << blue;
			}
		else
			for (int k = 0; k < frame_width; k++)
				out[k] = true_pixel(b, row.data(), cols[k]);
	}
	return 1;
}

} // namespace

bool bmp_claims(const unsigned char *d, size_t have, bmp_claim &c)
{
	bmp_info b;
	if (have < 18 || !read_header(d, have, le32(d + 14), b))
		return false;
	c = {b.w, b.h, b.bits, b.compression};
	return true;
}

fault bmp_fault(const unsigned char *d, size_t n)
{
	bmp_info b;
	return fault_of(d, n, b);
}

BITMAP *decode_bmp(const unsigned char *d, size_t n)
{
	bmp_info b;
	if (!checked(d, n, b))
		return nullptr;
	return b.bits <= 8 ? decode_mapped(d, n, b) : decode_true(d, b);
}

/*
 * True-colour files, the common case of extracted video frames: the frame needs
 * only 96 rows and 160 columns of the source, so those are read straight from
 * the file, giving the pixels the whole decode would.  -1 when the file is not
 * of that kind, -2 when a row of it is more than room bytes.
 */
int sample_bmp(const char *path, BITMAP *frame, uint64_t room)
{
	struct stat st;
	int fd = open_source(path, &st, nullptr), result = -1;
	if (fd < 0)
		return -1; /* the full decode says why */
	unsigned char head[head_bytes];
	ssize_t have = pread_all(fd, head, sizeof head, 0);
	bmp_info b;
	if (have > 0 && bmp_header(head, have, st.st_size, b) && b.bits > 8)
		result = static_cast<uint64_t>(b.w) * (b.bits / 8) > room ? -2 : sample_rows(fd, b, frame);
	close(fd);
	return result;
}
