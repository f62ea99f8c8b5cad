// Writers of valid BMP, PCX, TGA and LBM files.
#include "images.h"

#include <algorithm>

namespace {

// Appends the low 16 bits of n, low byte first; BMP, PCX and TGA are built with this and put32,
// LBM with the big-endian pair. Higher bits are dropped, so callers must keep sizes within 65535.
void put16(bytes &v, unsigned n)
{
	v.push_back(n & 255);
	v.push_back((n >> 8) & 255);
}
// Masks to 32 bits, as unsigned long may hold 64. A negative height passed in therefore comes out
// in two's complement: -21 is written eb ff ff ff.
void put32(bytes &v, unsigned long n)
{
	put16(v, n & 0xffff);
	put16(v, (n >> 16) & 0xffff);
}
void put16be(bytes &v, unsigned n)
{
	v.push_back((n >> 8) & 255);
	v.push_back(n & 255);
}
void put32be(bytes &v, unsigned long n)
{
	put16be(v, (n >> 16) & 0xffff);
	put16be(v, n & 0xffff);
}
// Copies exactly four bytes and no terminator, so s must hold at least four characters.
void put_text(bytes &v, const char *s)
{
	v.insert(v.end(), s, s + 4);
}

// The product of the two quotients breaks up the plain diagonal pattern. Pixel (10, 4) with 16
// colours: 30 + 20 + 1 * 1 = 51, so index 3.
int index_at(int x, int y, int colours)
{
	return (x * 3 + y * 5 + (x / 7) * (y / 3)) % colours;
}
// Each channel has its own slopes and offset, so a swap of channels shows: pixel (10, 4) gives 82,
// 140 and 198 for c = 0, 1 and 2.
int channel(int x, int y, int c)
{
	return (x * (7 + c) + y * (3 + 2 * c) + c * 40) & 255;
}

// RLE8/RLE4 for one row of indices: runs for repeats, absolute blocks for the
// rest, and a delta over the first two pixels of every fourth row.
void rle_row(bytes &v, const std::vector<int> &row, bool rle4, bool skip_start)
{
	size_t x = 0;
	// Escape 0, code 2, then 2 to the right and 0 rows on. The two pixels passed over are not
	// stored, so what shows there is up to the reader.
	if (skip_start && row.size() > 4) {
		v.insert(v.end(), {0, 2, 2, 0});
		x = 2;
	}
	while (x < row.size()) {
		size_t run = 1;
		// The count is a single byte, so a longer repeat is split at 255.
		while (x + run < row.size() && run < 255 && row[x + run] == row[x])
			run++;
		// An absolute block needs at least three pixels, because 0, 1 and 2 after a zero byte mean
		// end of line, end of bitmap and delta. A tail of one or two pixels therefore goes out as
		// runs: a final 7, 9 becomes 1 7 1 9.
		if (run >= 3 || row.size() - x < 3) {
			v.push_back(run);
			// An RLE4 run alternates between the two nibbles of its byte, so a run of one colour
			// needs the index in both.
			v.push_back(rle4 ? (row[x] << 4 | row[x]) : row[x]);
			x += run;
			continue;
		}
		// The block starts where no run of three does, but it takes the next pixels as they come,
		// repeats included. At least three remain here, so k is 3 to 40.
		size_t k = std::min<size_t>(row.size() - x, 40);
		v.push_back(0);
		v.push_back(k);
		size_t start = v.size();
		for (size_t i = 0; i < k; i++) {
			if (!rle4)
				v.push_back(row[x + i]);
			else if (i % 2 == 0)
				v.push_back(row[x + i] << 4);
			else
				v.back() |= row[x + i];
		}
		size_t used = v.size() - start;
		// Absolute data is padded to an even number of bytes. Five RLE4 pixels fill 3 bytes and
		// want (5 + 3) / 4 * 2 = 4; five RLE8 pixels want 6. The resize below adds the zeros.
		size_t want = rle4 ? (k + 3) / 4 * 2 : k + (k & 1);
		v.resize(start + std::max(used, want));
		x += k;
	}
	// End of line, written after the last row too; write_bmp adds the end of bitmap once all rows
	// are done.
	v.insert(v.end(), {0, 0});
}

} // namespace

namespace {

// A channel of 0..255 into a field of n bits, so that reading its top bits back
// (eight of a wider field) gives what the reader is meant to give.
unsigned long narrowed(int c, int n)
{
	// 0xa7 in 5 bits is 20. In 10 bits it is 167 << 2 | 167 >> 6 = 670, whose top eight bits are
	// 167 again. n must be 0 to 16, or a shift count goes negative.
	return n <= 8 ? c >> (8 - n) : static_cast<unsigned long>(c) << (n - 8) | c >> (16 - n);
}
// Gives the shift of a mask's lowest set bit: 5 for 0x07e0. An empty mask gives 0, which keeps the
// shift in packed valid.
int low_bit(unsigned long m)
{
	int k = 0;
	while (m && !(m >> k & 1))
		k++;
	return k;
}
int bit_count(unsigned long m)
{
	int n = 0;
	for (; m; m >>= 1)
		n += m & 1;
	return n;
}

// One 16- or 32-bit pixel: plain 5-5-5 or 8-8-8 without masks; the bits no
// channel uses (alpha included) are set, as the readers ignore them.
unsigned long packed(rgb c, int bits, const unsigned long *mask)
{
	static const unsigned long plain16[3] = {0x7c00, 0x03e0, 0x001f}, plain32[3] = {0xff0000, 0x00ff00, 0x0000ff};
	// A zero red mask means no bit fields, whatever the other masks hold; bmp_info_header decides
	// by the same test.
	const unsigned long *m = mask[0] ? mask : bits == 16 ? plain16 : plain32;
	int v[3] = {c.r, c.g, c.b};
	// Starting from all ones and clearing one channel's field at a time leaves the unused bits
	// set: black in plain 5-5-5 is 0x8000, not 0.
	unsigned long p = bits == 16 ? 0xffff : 0xffffffff;
	// Width and position both come from the mask, which works only when its bits are contiguous.
	// Red 0xa7 under 0xf800 has 5 bits from bit 11 up: 20 << 11 = 0xa000.
	for (int k = 0; k < 3; k++)
		p = (p & ~m[k]) | (narrowed(v[k], bit_count(m[k])) << low_bit(m[k]) & m[k]);
	return p;
}

// The header from the width on: the classic 40 bytes, then masks, colour space
// and profile as far as the size goes.
void bmp_info_header(bytes &info, int w, int h, int bits, const bmp_layout &l, int colours, unsigned long profile_at,
		     unsigned long profile_size)
{
	bool fields = l.mask[0] != 0;
	put32(info, l.header);
	put32(info, w);
	// A negative height is how the format marks rows stored from the top.
	put32(info, l.top_down ? -static_cast<long>(h) : h);
	put16(info, 1);
	put16(info, bits);
	// Compression: 1 is RLE8, 2 RLE4, 3 bit fields, 0 plain. Run-length wins over masks, so a
	// layout should not set both.
	put32(info, l.rle ? (bits == 8 ? 1 : 2) : fields ? 3 : 0);
	put32(info, 0);
	put32(info, 2835);
	put32(info, 2835);
	put32(info, colours);
	put32(info, 0);
	// info must come in empty, because its size tells how far the header has got. After the 40
	// classic bytes a 52-byte header takes three masks, 56 and up take four, and 40 takes none
	// here.
	for (int k = 0; k < 4 && static_cast<int>(info.size()) < l.header; k++)
		put32(info, l.mask[k]);
	if (l.header < 108)
		return;
	// The type is a little-endian number, so its letters lie in the file backwards: sRGB, MBED and
	// LINK.
	put_text(info, l.profile == bmp_profile::none ? "BGRs" : l.profile == bmp_profile::embedded ? "DEBM" : "KNIL");
	for (int i = 0; i < 9; i++) // colour space end points, which the readers ignore
		put32(info, 0x40000000UL + i * 0x1234567);
	for (int i = 0; i < 3; i++) // gamma
		put32(info, 0x10000);
	if (l.header < 124)
		return;
	put32(info, 4); // rendering intent
	// The profile's place is counted from the start of this header, not of the file; write_bmp has
	// already taken off the 14 bytes before it.
	put32(info, profile_at);
	put32(info, profile_size);
	put32(info, 0);
}

} // namespace

bytes write_bmp(int w, int h, int bits, const bmp_layout &l, const picture *pic)
{
	bool os2 = l.header == 12;
	// An explicit table replaces the default count, so a true-colour file can carry a colour table
	// and a palette file a shorter or longer one.
	int colours = l.table >= 0 ? l.table : bits <= 8 ? 1 << bits : 0;
	// Indices are reduced by what the depth can hold, not by the table's length, so they fit their
	// bit field whatever table is asked for.
	int palette_colours = bits <= 8 ? 1 << bits : 0;
	bytes pal, data;
	for (int i = 0; i < colours; i++) {
		rgb c = !pic ? rgb{(i * 37) & 255, (255 - i * 11) & 255, (i * 97) & 255}
			: i < static_cast<int>(pic->palette.size()) ? pic->palette[i] : rgb{0, 0, 0};
		pal.insert(pal.end(), {static_cast<unsigned char>(c.b), static_cast<unsigned char>(c.g),
				       static_cast<unsigned char>(c.r)});
		// OS/2 table entries are three bytes; the later headers use four, the last one zero.
		if (!os2)
			pal.push_back(0);
	}
	// Only the 40-byte header has its masks outside; larger ones hold them within. Putting them in
	// front of the table counts them in the pixel offset below.
	if (l.header == 40 && l.mask[0]) { // the masks follow the classic header
		bytes masks;
		for (int k = 0; k < 3; k++)
			put32(masks, l.mask[k]);
		pal.insert(pal.begin(), masks.begin(), masks.end());
	}

	// Rows are padded to whole groups of four bytes: 13 pixels of 4 bits are 52 bits, (52 + 31) /
	// 32 * 4 = 8 bytes.
	int stride = (w * bits + 31) / 32 * 4;
	for (int row = 0; row < h; row++) {
		// BMP rows run from the bottom up unless the layout says otherwise, so the first row
		// written is normally y = h - 1.
		int y = l.top_down ? row : h - 1 - row;
		if (l.rle) {
			std::vector<int> line;
			// Without a picture, stripes of five equal pixels alternate with five changing ones,
			// so that both runs and absolute blocks occur.
			for (int x = 0; x < w; x++)
				line.push_back(pic ? pic->index(x, y) % palette_colours
					       : x / 5 % 2 ? index_at(x, y, palette_colours) : y % palette_colours);
			rle_row(data, line, bits == 4, y % 4 == 1);
			continue;
		}
		size_t start = data.size();
		unsigned acc = 0;
		int filled = 0;
		for (int x = 0; x < w; x++) {
			// A palette picture may leave pixel empty, and calling an empty function would throw;
			// the pattern stands in, and its colour goes unused at 8 bits and below.
			rgb c = pic && pic->pixel ? pic->pixel(x, y) : rgb{channel(x, y, 0), channel(x, y, 1), channel(x, y, 2)};
			if (bits <= 8) {
				// Pixels are packed from the high bit down. Depths 1, 4 and 8 divide 8, so filled
				// reaches exactly 8 and no pixel straddles two bytes.
				acc = acc << bits | (pic ? pic->index(x, y) % palette_colours : index_at(x, y, palette_colours));
				filled += bits;
				if (filled == 8)
					data.push_back(acc), acc = 0, filled = 0;
			} else if (bits == 16) {
				put16(data, packed(c, 16, l.mask));
			} else if (bits == 24) {
				data.insert(data.end(), {static_cast<unsigned char>(c.b), static_cast<unsigned char>(c.g),
							 static_cast<unsigned char>(c.r)});
			} else {
				put32(data, packed(c, 32, l.mask));
			}
		}
		// A last, partly filled byte is moved up to the high bits: 13 pixels of one bit leave 5,
		// shifted by 3.
		if (filled)
			data.push_back(acc << (8 - filled));
		// Zeros fill the row up to the stride. RLE rows skip this, as their length varies and
		// their end is marked.
		data.resize(start + stride);
	}
	if (l.rle)
		data.insert(data.end(), {0, 1});

	// a linked profile's file name lies before the pixels, an embedded profile after them
	bytes profile;
	if (l.profile == bmp_profile::linked)
		for (const char *c = "C:\\profiles\\screen.icm"; *c; c++)
			profile.push_back(*c);
	else if (l.profile == bmp_profile::embedded)
		for (int i = 0; i < 132; i++)
			profile.push_back(i * 7);
	bool before = l.profile == bmp_profile::linked;
	unsigned long info_size = os2 ? 12 : l.header;
	// For a plain 8-bit file this is 14 + 40 + 1024 = 1078. A linked profile's name lies before
	// the pixels and moves them back; an embedded one does not.
	unsigned long offset = 14 + info_size + pal.size() + (before ? profile.size() : 0);
	unsigned long profile_at = before ? offset - 14 - profile.size() : offset - 14 + data.size();
	bytes info;
	// The 12-byte header has 16-bit sizes and no room for compression, masks, a colour count or a
	// negative height, so those parts of the layout have no effect in it.
	if (os2) {
		put32(info, 12);
		put16(info, w);
		put16(info, h);
		put16(info, 1);
		put16(info, bits);
	} else {
		bmp_info_header(info, w, h, bits, l, colours, profile.empty() ? 0 : profile_at, profile.size());
	}

	bytes v = {'B', 'M'};
	// The offset already counts a linked name, so only an embedded profile is added to the file
	// size.
	put32(v, offset + data.size() + (before ? 0 : profile.size()));
	put32(v, 0);
	put32(v, l.zero_offset ? 0 : offset);
	// The order from here on must match the sums in offset and profile_at: header, masks and
	// table, linked name, pixels, embedded profile.
	v.insert(v.end(), info.begin(), info.end());
	v.insert(v.end(), pal.begin(), pal.end());
	if (before)
		v.insert(v.end(), profile.begin(), profile.end());
	v.insert(v.end(), data.begin(), data.end());
	if (!before)
		v.insert(v.end(), profile.begin(), profile.end());
	return v;
}

// Turns a kind into a layout for write_bmp. Nothing checks that kind and bits agree: the 555 and
// 565 kinds need 16, bitfields_32 needs 32, and rle needs 4 or 8.
bytes make_bmp(int w, int h, int bits, bmp_kind kind, const picture *pic)
{
	bmp_layout l;
	static const unsigned long f555[] = {0x7c00, 0x03e0, 0x001f}, f565[] = {0xf800, 0x07e0, 0x001f},
				   f32[] = {0xff0000, 0x00ff00, 0x0000ff};
	const unsigned long *m = kind == bmp_kind::bitfields_555 ? f555 : kind == bmp_kind::bitfields_565 ? f565
			       : kind == bmp_kind::bitfields_32 ? f32 : nullptr;
	if (m) {
		std::copy(m, m + 3, l.mask);
		l.zero_offset = true; // the reader does not look at it for classic bit fields
	}
	l.header = kind == bmp_kind::os2 ? 12 : 40;
	l.rle = kind == bmp_kind::rle;
	return write_bmp(w, h, bits, l, pic);
}

bytes make_pcx(int w, int h, int planes, const picture *pic)
{
	// Each plane's row takes an even number of bytes: 13 pixels are stored as 14, the extra one
	// zero.
	int bpl = (w + 1) & ~1;
	bytes v = {10, 5, 1, 8};
	put16(v, 3); // a window that does not start at 0
	put16(v, 2);
	// The window's far corner is inclusive, hence the - 1: width 41 gives 3 to 43, and a reader
	// must compute 43 - 3 + 1.
	put16(v, 3 + w - 1);
	put16(v, 2 + h - 1);
	put16(v, 72);
	put16(v, 72);
	for (int i = 0; i < 48; i++)
		v.push_back(i * 5);
	v.push_back(0);
	v.push_back(planes);
	put16(v, bpl);
	put16(v, 1);
	// Zeros fill the header up to its fixed 128 bytes, where the pixel data begins.
	v.resize(128);
	for (int y = 0; y < h; y++) {
		std::vector<int> row;
		for (int p = 0; p < planes; p++)
			for (int x = 0; x < bpl; x++) {
				// Padding columns are black without asking the picture, which may know nothing
				// past w. With one plane pixel is not called either, as pcx8 leaves it empty.
				rgb c = x >= w || planes == 1 ? rgb{0, 0, 0}
					: pic ? pic->pixel(x, y)
					: x / 4 % 2 ? rgb{channel(x, y, 0), channel(x, y, 1), channel(x, y, 2)} : rgb{200, 200, 200};
				int index = x >= w ? 0 : pic ? pic->index(x, y) & 255 : index_at(x, y, 256);
				row.push_back(planes == 1 ? index : p == 0 ? c.r : p == 1 ? c.g : c.b);
			}
		// row holds the scan line's planes one after another: all red, then green, then blue. The
		// run count has six bits, so it stops at 63.
		for (size_t x = 0; x < row.size();) {
			size_t run = 1;
			while (x + run < row.size() && run < 63 && row[x + run] == row[x] &&
			       (x + run) % bpl != 0) // runs stay within a plane
				run++;
			// A byte with its two top bits set is read as a count, so a lone value from 0xc0 up
			// needs a count of one before it: 0xc8 becomes c1 c8, while 0x20 stands alone.
			if (run > 1 || row[x] >= 0xc0)
				v.push_back(0xc0 | run);
			v.push_back(row[x]);
			x += run;
		}
	}
	if (planes == 1) {
		// This marker byte stands before the 768 palette bytes, which readers look for by counting
		// back from the end of the file.
		v.push_back(12);
		for (int i = 0; i < 256; i++) {
			rgb c = !pic ? rgb{i, (i * 7) & 255, 255 - i}
				: i < static_cast<int>(pic->palette.size()) ? pic->palette[i] : rgb{0, 0, 0};
			v.insert(v.end(), {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
					   static_cast<unsigned char>(c.b)});
		}
	}
	return v;
}

// type 1 colour-mapped, 2 true colour, 3 grey; +8 run-length
bytes make_tga(int w, int h, int type, int bpp, bool top_down, const picture *pic)
{
	bool mapped = (type & 7) == 1;
	// The leading 5 is the length of the ID text after the 18-byte header and must match the five
	// letters inserted below, or a reader starts in the wrong place.
	bytes v = {5, static_cast<unsigned char>(mapped), static_cast<unsigned char>(type)};
	put16(v, 0);
	put16(v, mapped ? 200 : 0);
	v.push_back(mapped ? 24 : 0);
	put16(v, 0);
	put16(v, 0);
	put16(v, w);
	put16(v, h);
	v.push_back(bpp);
	// Bit 0x20 says that the first row is the top one; the row loop below must follow the same
	// flag.
	v.push_back(top_down ? 0x20 : 0);
	v.insert(v.end(), {'q', 'm', 'o', 's', 's'});
	if (mapped)
		for (int i = 0; i < 200; i++)
			v.insert(v.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i * 3),
					   static_cast<unsigned char>(255 - i)});
	int bytes_per = (bpp + 7) / 8;
	for (int row = 0; row < h; row++) {
		int y = top_down ? row : h - 1 - row;
		std::vector<bytes> pixels;
		for (int x = 0; x < w; x++) {
			bytes p;
			// Columns go in threes: 0 to 2 use x = 0 and so repeat, 3 to 5 use their own x and so
			// differ, and so on.
			int xx = x / 3 % 2 ? x : 0; // some runs
			rgb c = pic ? pic->pixel(x, y) : rgb{channel(xx, y, 0), channel(xx, y, 1), channel(xx, y, 2)};
			// Indices stay below 200 for a mapped file, since the colour map has no more entries.
			// One-byte images take this pattern even when a picture is given.
			if (bytes_per == 1)
				p.push_back(index_at(xx, y, mapped ? 200 : 256));
			else if (bytes_per == 2)
				put16(p, (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
			else
				p.insert(p.end(), {static_cast<unsigned char>(c.b), static_cast<unsigned char>(c.g),
						   static_cast<unsigned char>(c.r)});
			if (bytes_per == 4)
				p.push_back(255);
			pixels.push_back(p);
		}
		if (!(type & 8)) {
			for (auto &p : pixels)
				v.insert(v.end(), p.begin(), p.end());
			continue;
		}
		// Packets are made for each row by itself, so none crosses into the next. The packet byte
		// holds the count less one in seven bits, hence the limit of 128.
		for (size_t x = 0; x < pixels.size();) {
			size_t run = 1;
			while (x + run < pixels.size() && run < 128 && pixels[x + run] == pixels[x])
				run++;
			if (run > 1) {
				v.push_back(0x80 | (run - 1));
				v.insert(v.end(), pixels[x].begin(), pixels[x].end());
			} else {
				size_t k = 1;
				// A raw packet ends when a pixel equals the one before it, so it includes the
				// first of the equal pair: A B C C C becomes raw A B C, then a run of two C.
				while (x + k < pixels.size() && k < 128 && pixels[x + k] != pixels[x + k - 1])
					k++;
				v.push_back(k - 1);
				for (size_t i = 0; i < k; i++)
					v.insert(v.end(), pixels[x + i].begin(), pixels[x + i].end());
				run = k;
			}
			x += run;
		}
	}
	return v;
}

namespace {

// ByteRun1: repeats of 3 or more as runs, the rest as literals
void byterun(bytes &v, const bytes &line)
{
	for (size_t i = 0; i < line.size();) {
		size_t run = 1;
		while (i + run < line.size() && run < 128 && line[i + run] == line[i])
			run++;
		// The count byte is 1 - run as a signed byte: a run of 3 gives 254 (-2), one of 128 gives
		// 129 (-127). The value 128, which means no operation, does not arise.
		if (run >= 3) {
			v.push_back(257 - run);
			v.push_back(line[i]);
			i += run;
			continue;
		}
		// Literals go on until three equal bytes lie ahead. A pair stays among them, as breaking
		// off for it would save nothing.
		size_t k = 1;
		while (i + k < line.size() && k < 128 &&
		       !(i + k + 2 < line.size() && line[i + k] == line[i + k + 1] && line[i + k] == line[i + k + 2]))
			k++;
		v.push_back(k - 1);
		v.insert(v.end(), line.begin() + i, line.begin() + i + k);
		i += k;
	}
}

} // namespace

bytes make_lbm(int w, int h, bool pbm, int depth, bool packed)
{
	int colours = 1 << depth;
	bytes body;
	int bpl = pbm ? w : (w + 7) / 8;
	// Rows are padded to an even length: 37 pixels are 5 bytes in a bit plane and stored as 6, 13
	// bytes of a PBM row as 14.
	bpl += bpl & 1;
	for (int y = 0; y < h; y++) {
		std::vector<int> row;
		for (int x = 0; x < w; x++)
			row.push_back(x / 6 % 2 ? index_at(x, y, colours) : y % colours);
		// ILBM stores each row as depth bit planes, lowest bit first, the leftmost pixel in the
		// high bit; PBM stores one byte a pixel. Each line is packed alone, so runs do not cross
		// planes or rows.
		for (int plane = 0; plane < (pbm ? 1 : depth); plane++) {
			bytes line(bpl, 0);
			for (int x = 0; x < w; x++) {
				if (pbm)
					line[x] = row[x];
				else if (row[x] >> plane & 1)
					line[x / 8] |= 0x80 >> (x % 8);
			}
			if (packed)
				byterun(body, line);
			else
				body.insert(body.end(), line.begin(), line.end());
		}
	}
	bytes form;
	put_text(form, pbm ? "PBM " : "ILBM");
	put_text(form, "BMHD");
	put32be(form, 20);
	put16be(form, w);
	put16be(form, h);
	put16be(form, 0);
	put16be(form, 0);
	form.insert(form.end(), {static_cast<unsigned char>(depth), 0, static_cast<unsigned char>(packed), 0});
	put16be(form, 0);
	form.insert(form.end(), {10, 11});
	put16be(form, w);
	put16be(form, h);
	put_text(form, "CAMG"); // a chunk the reader skips
	put32be(form, 4);
	put32be(form, 0);
	put_text(form, "CMAP");
	put32be(form, 3 * colours);
	for (int i = 0; i < colours; i++)
		form.insert(form.end(), {static_cast<unsigned char>(i * 41), static_cast<unsigned char>(i * 13),
					 static_cast<unsigned char>(255 - i * 3)});
	if (form.size() & 1)
		form.push_back(0);
	put_text(form, "BODY");
	put32be(form, body.size());
	form.insert(form.end(), body.begin(), body.end());
	// Chunks start at even places. The padding byte is left out of BODY's own length but counted
	// in FORM's, which is why form is finished before its size is written.
	if (body.size() & 1)
		form.push_back(0);
	bytes v;
	put_text(v, "FORM");
	put32be(v, form.size());
	v.insert(v.end(), form.begin(), form.end());
	return v;
}

// Swapped axes show at once: (10, 4) gives 82, 54, 120 and (4, 10) gives 58, 114, 66.
rgb asymmetric(int x, int y)
{
	return {(x * 7 + y * 3) & 255, (y * 11 + x) & 255, (x * x + 5 * y) & 255};
}

// Cuts c to six bits and fills the two low bits from its top two: 167 gives 4 * 41 + 2 = 166, and
// 255 stays 255.
int widened(int c)
{
	return 4 * (c / 4) + c / 64;
}

std::vector<bmp_pair> bmp_pairs()
{
	std::vector<bmp_pair> p;
	// Layouts are taken by value, so the loops below can go on changing l and t after a pair is
	// added.
	auto add = [&](std::string name, int bits, bmp_layout l, int classic_bits, bmp_layout c, bool four = false) {
		p.push_back({name, bits, l, classic_bits, c, four});
	};
	// Works on a copy and leaves the masks not listed as they were, so a list of three keeps alpha
	// at 0. More than four would overrun the array.
	auto with = [](bmp_layout l, std::initializer_list<unsigned long> m) {
		std::copy(m.begin(), m.end(), l.mask);
		return l;
	};
	const bmp_layout classic;
	bmp_layout rle;
	rle.rle = true;
	const std::initializer_list<unsigned long> f555 = {0x7c00, 0x03e0, 0x001f}, f565 = {0xf800, 0x07e0, 0x001f},
						  f888 = {0xff0000, 0x00ff00, 0x0000ff};
	for (int header : {52, 56, 108, 124}) {
		std::string h = "h" + std::to_string(header) + "_";
		bmp_layout l;
		l.header = header;
		for (int bits : {1, 4, 8, 16, 24, 32})
			add(h + std::to_string(bits), bits, l, bits, classic);
		l.rle = true;
		add(h + "rle8", 8, l, 8, rle);
		add(h + "rle4", 4, l, 4, rle);
		// Must be off again before the bit-field pairs, because the header would otherwise name
		// run-length compression instead of masks.
		l.rle = false;
		add(h + "f555", 16, with(l, f555), 16, with(classic, f555));
		add(h + "f565", 16, with(l, f565), 16, with(classic, f565));
		add(h + "f888", 32, with(l, f888), 32, with(classic, f888));
		if (header >= 56) { // alpha masks, ignored
			add(h + "f1555", 16, with(l, {0x7c00, 0x03e0, 0x001f, 0x8000}), 16, with(classic, f555));
			add(h + "f8888", 32, with(l, {0xff0000, 0x00ff00, 0x0000ff, 0xff000000}), 32, with(classic, f888));
		}
	}
	for (int header : {40, 56, 108, 124}) {
		std::string h = "down" + std::to_string(header) + "_";
		bmp_layout l;
		l.header = header;
		l.top_down = true;
		for (int bits : {1, 4, 8, 16, 24, 32})
			add(h + std::to_string(bits), bits, l, bits, classic);
		add(h + "f565", 16, with(l, f565), 16, with(classic, f565));
		add(h + "f8888", 32, with(l, {0xff00, 0xff0000, 0xff000000, 0xff}), 24, classic);
	}
	// any contiguous masks, in either header
	for (int header : {40, 108}) {
		std::string h = "m" + std::to_string(header) + "_";
		bmp_layout l;
		l.header = header;
		add(h + "444", 16, with(l, {0x0f00, 0x00f0, 0x000f}), 24, classic, true);
		add(h + "4444", 16, with(l, {0x00f0, 0x0f00, 0xf000, 0x000f}), 24, classic, true);
		add(h + "555_up", 16, with(l, {0xf800, 0x07c0, 0x003e}), 16, with(classic, f555));
		add(h + "bgr565", 16, with(l, {0x001f, 0x07e0, 0xf800}), 16, with(classic, f565));
		add(h + "565_in_32", 32, with(l, {0xf8000000, 0x07e00000, 0x001f0000}), 16, with(classic, f565));
		add(h + "101010", 32, with(l, {0x3ff00000, 0x000ffc00, 0x000003ff}), 24, classic);
		add(h + "2_101010", 32, with(l, {0x000003ff, 0x000ffc00, 0x3ff00000, 0xc0000000}), 24, classic);
		add(h + "888_high", 32, with(l, {0xff000000, 0x00ff0000, 0x0000ff00}), 24, classic);
		add(h + "888_bgr", 32, with(l, {0x0000ff, 0x00ff00, 0xff0000}), 32, classic);
		add(h + "888_split", 32, with(l, {0x00ff0000, 0xff000000, 0x000000ff}), 32, classic);
	}
	// a colour table before the pixels of a true-colour file, the pixels at the offset
	bmp_layout t;
	// t is carried from pair to pair: each change of table or header holds until the next one, so
	// the order of these lines matters.
	t.table = 256;
	add("table_f565", 16, with(t, f565), 16, with(classic, f565));
	t.table = 16;
	add("table_f555", 16, with(t, f555), 16, with(classic, f555));
	add("table_16", 16, t, 16, classic);
	t.table = 3;
	add("table_f888", 32, with(t, f888), 32, with(classic, f888));
	t.header = 108;
	add("table108_f565", 16, with(t, f565), 16, with(classic, f565));
	t.table = 2;
	add("table108_24", 24, t, 24, classic);
	// colour profiles, embedded after the pixels or linked by a name before them
	for (bmp_profile pr : {bmp_profile::embedded, bmp_profile::linked}) {
		std::string h = pr == bmp_profile::embedded ? "embedded_" : "linked_";
		bmp_layout l;
		// Only the 124-byte header has the fields that give a profile's place and size.
		l.header = 124;
		l.profile = pr;
		for (int bits : {8, 24})
			add(h + std::to_string(bits), bits, l, bits, classic);
		add(h + "f565", 16, with(l, f565), 16, with(classic, f565));
		l.rle = true;
		add(h + "rle8", 8, l, 8, rle);
	}
	return p;
}

std::vector<sample_file> valid_samples()
{
	std::vector<sample_file> s;
	// Widths 37 and 13 leave part of a byte at 1 and 4 bits and need row padding at 8, 16 and 24,
	// which 32 bits does without.
	for (int bits : {1, 4, 8, 16, 24, 32}) {
		s.push_back({"rgb" + std::to_string(bits) + ".bmp", make_bmp(37, 21, bits)});
		s.push_back({"odd" + std::to_string(bits) + ".bmp", make_bmp(13, 5, bits)});
	}
	s.push_back({"rle8.bmp", make_bmp(45, 19, 8, bmp_kind::rle)});
	s.push_back({"rle4.bmp", make_bmp(45, 19, 4, bmp_kind::rle)});
	s.push_back({"rle4odd.bmp", make_bmp(7, 3, 4, bmp_kind::rle)});
	s.push_back({"f555.bmp", make_bmp(23, 9, 16, bmp_kind::bitfields_555)});
	s.push_back({"f565.bmp", make_bmp(23, 9, 16, bmp_kind::bitfields_565)});
	s.push_back({"f32.bmp", make_bmp(23, 9, 32, bmp_kind::bitfields_32)});
	s.push_back({"os2_8.bmp", make_bmp(31, 17, 8, bmp_kind::os2)});
	s.push_back({"os2_24.bmp", make_bmp(31, 17, 24, bmp_kind::os2)});
	s.push_back({"os2_1.bmp", make_bmp(31, 17, 1, bmp_kind::os2)});
	s.push_back({"strip.bmp", make_bmp(40000, 1, 24)});
	s.push_back({"tall.bmp", make_bmp(1, 3000, 8)});
	s.push_back({"p8.pcx", make_pcx(41, 23, 1)});
	s.push_back({"p8odd.pcx", make_pcx(13, 7, 1)});
	s.push_back({"p24.pcx", make_pcx(41, 23, 3)});
	s.push_back({"p24odd.PCX", make_pcx(13, 7, 3)});
	s.push_back({"mapped.tga", make_tga(29, 15, 1, 8)});
	s.push_back({"mapped_rle.tga", make_tga(29, 15, 9, 8)});
	s.push_back({"t16.tga", make_tga(29, 15, 2, 16)});
	s.push_back({"t24.tga", make_tga(29, 15, 2, 24)});
	s.push_back({"t32.tga", make_tga(29, 15, 2, 32, true)});
	s.push_back({"t16_rle.tga", make_tga(29, 15, 10, 16)});
	s.push_back({"t24_rle.tga", make_tga(29, 15, 10, 24, true)});
	s.push_back({"t32_rle.tga", make_tga(29, 15, 10, 32)});
	s.push_back({"grey.tga", make_tga(29, 15, 3, 8)});
	s.push_back({"grey_rle.tga", make_tga(29, 15, 11, 8)});
	s.push_back({"strip.tga", make_tga(40000, 1, 10, 24)});
	// The widths cover a whole number of bytes in a bit plane (16), a part-filled last byte (13),
	// and odd byte counts that need padding (20 takes 3, 37 takes 5).
	for (int w : {16, 13, 20, 37}) {
		std::string n = std::to_string(w);
		s.push_back({"ilbm" + n + ".lbm", make_lbm(w, 11, false, 8, false)});
		s.push_back({"ilbm" + n + "_packed.lbm", make_lbm(w, 11, false, 8, true)});
		s.push_back({"ilbm4_" + n + ".lbm", make_lbm(w, 11, false, 4, true)});
		s.push_back({"pbm" + n + ".lbm", make_lbm(w, 11, true, 8, false)});
		s.push_back({"pbm" + n + "_packed.LBM", make_lbm(w, 11, true, 8, true)});
	}
	s.push_back({"ilbm1.lbm", make_lbm(9, 4, false, 1, true)});
	return s;
}
