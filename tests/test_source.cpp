// Decoding sources safely: every valid kind loads as the library reads it, and
// damaged files are refused before the library sees them.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>

#include "window.h"
#include "images.h"
#include "support.h"

namespace {

// Builds image files in memory, writes them to a scratch directory and loads them through
// load_source, load_frame and read_still. Good files are compared pixel by pixel with the
// library's decode or with the formula their picture was made from. Bad ones are mostly a valid
// sample with a few bytes patched at known offsets, and must be refused both from memory, through
// decodes, and from disk. tga_file and ilbm_file write whole files where a test needs control over
// pixel order, colour maps or planes. The draw_frame test works on the window's globals and has to
// clear them afterwards.
void expect_same_pixels(BITMAP *got, BITMAP *want, const std::string &what)
{
	ASSERT_TRUE(got) << what;
	ASSERT_TRUE(want) << what;
	ASSERT_EQ(got->w, want->w) << what;
	ASSERT_EQ(got->h, want->h) << what;
	ASSERT_EQ(bitmap_color_depth(got), 32) << what;
	for (int y = 0; y < got->h; y++)
		for (int x = 0; x < got->w; x++)
			ASSERT_EQ(getpixel(got, x, y) & 0xffffff, getpixel(want, x, y) & 0xffffff)
				<< what << " at " << x << "," << y;
}

TEST(Sources, ValidFilesLoadAsTheLibraryReadsThem)
{
	scratch tmp;
	for (const sample_file &s : valid_samples()) {
		std::string path = tmp.path(s.name);
		write_file(path, s.data);
		BITMAP *got = load_source(path.c_str());
		// In an LBM the width is at bytes 20 and 21, high byte first, so the lowest bit of byte 21
		// tells odd from even.
		bool odd_pbm = s.name.rfind("pbm", 0) == 0 && (s.data[21] & 1);
		BITMAP *want = nullptr;
		if (odd_pbm) {
			// the library's own PBM reader overruns its last row at odd widths:
			// compare with the same picture as an ILBM
			std::string ilbm = tmp.path("as_ilbm.lbm");
			// The stand-by ILBM takes its size from the sample's header, and byte 30, the
			// compression flag, so both files hold the picture packed the same way.
			int w = s.data[20] << 8 | s.data[21], h = s.data[22] << 8 | s.data[23];
			write_file(ilbm, make_lbm(w, h, false, 8, s.data[30]));
			want = load_bitmap(ilbm.c_str(), nullptr);
		} else {
			want = load_bitmap(path.c_str(), nullptr);
		}
		expect_same_pixels(got, want, s.name);
		destroy_bitmap(got);
		destroy_bitmap(want);
	}
}

// Frames of plain BMPs are sampled straight from the file; every kind must give
// the frame of the library's decode.
TEST(Sources, FramesMatchTheLibrarysDecode)
{
	scratch tmp;
	// One pair of bitmaps serves all samples; each load must therefore overwrite the whole frame,
	// or pixels of the sample before would show as a mismatch.
	BITMAP *got = create_bitmap(frame_width, frame_height), *want = create_bitmap(frame_width, frame_height);
	for (const sample_file &s : valid_samples()) {
		std::string path = tmp.path(s.name);
		write_file(path, s.data);
		bool odd_pbm = s.name.rfind("pbm", 0) == 0 && (s.data[21] & 1);
		// At odd PBM widths load_source stands in for the library's reader; its pixels are checked
		// against an ILBM in the test above.
		BITMAP *src = odd_pbm ? load_source(path.c_str()) : load_bitmap(path.c_str(), nullptr);
		ASSERT_TRUE(src) << s.name;
		scale_bitmap(src, want, 0, 0, frame_width, frame_height);
		destroy_bitmap(src);
		ASSERT_TRUE(load_frame(path.c_str(), got)) << s.name;
		expect_same_pixels(got, want, s.name);
	}
	destroy_bitmap(got);
	destroy_bitmap(want);
}

// A BMP header from a valid RLE file, followed by the given stream.
bytes rle_bmp(int w, int h, int bits, const bytes &stream)
{
	bytes v = make_bmp(w, h, bits, bmp_kind::rle);
	// Bytes 10 and 11 are the low half of the pixel data offset, so this keeps the header and
	// colour table and drops the sample's own pixels. The size fields in the header still describe
	// the sample.
	v.resize(v[10] | v[11] << 8);
	v.insert(v.end(), stream.begin(), stream.end());
	return v;
}

// Overwrites four bytes, low byte first, in a copy, so calls can be nested and the sample stays as
// it was. The offset is not checked: at + 4 must lie within the file.
bytes with32(bytes v, size_t at, unsigned long n)
{
	for (int i = 0; i < 4; i++)
		v[at + i] = (n >> (8 * i)) & 255;
	return v;
}
bytes with16(bytes v, size_t at, unsigned n)
{
	v[at] = n & 255;
	v[at + 1] = n >> 8;
	return v;
}
// High byte first, as IFF files store their numbers; the two functions above serve BMP, PCX and
// TGA.
bytes with16be(bytes v, size_t at, unsigned n)
{
	v[at] = n >> 8;
	v[at + 1] = n & 255;
	return v;
}
bytes with32be(bytes v, size_t at, unsigned long n)
{
	// The high half goes first: 800 is stored as 0, 0, 3, 0x20.
	return with16be(with16be(v, at, n >> 16), at + 2, n & 0xffff);
}
bytes cut(bytes v, size_t drop)
{
	// drop must not exceed the size, or the unsigned subtraction wraps to a huge length.
	v.resize(v.size() - drop);
	return v;
}
size_t find(const bytes &v, const char *id)
{
	// Searches for the four bytes anywhere, without walking the chunks, and returns 0 when they
	// are absent. The test is written as i + 4 <= size because size - 4 would wrap for a very
	// short vector.
	for (size_t i = 0; i + 4 <= v.size(); i++)
		if (memcmp(&v[i], id, 4) == 0)
			return i;
	return 0;
}
// an LBM with its first plane line of the last row replaced
bytes lbm_last_line(int w, int h, int bpl, const bytes &line)
{
	bytes v = make_lbm(w, h, false, 1, false);
	// Skips the chunk's id and length, 8 bytes, and then the rows before the last. The sample has
	// one plane and is not packed, so a row takes bpl bytes; the caller must pass the padded line
	// length, such as 4 for a width of 20.
	size_t body = find(v, "BODY") + 8 + bpl * (h - 1);
	std::copy(line.begin(), line.end(), v.begin() + body);
	return v;
}
bytes lbm_body(int w, int h, bool pbm, int depth, const bytes &body)
{
	bytes v = make_lbm(w, h, pbm, depth, true);
	size_t at = find(v, "BODY");
	v.resize(at + 4);
	// The length is written in its lowest byte alone, so a body may have at most 255 bytes.
	v.insert(v.end(), {0, 0, 0, static_cast<unsigned char>(body.size())});
	v.insert(v.end(), body.begin(), body.end());
	return v;
}

TEST(Sources, DamagedFilesAreRefused)
{
	const bytes tga24 = make_tga(4, 2, 10, 24);
	const size_t tga_data = 18 + 5;
	bytes tga_cross(tga24.begin(), tga24.begin() + tga_data);
	// 0x87 is a run of 8 pixels in an image 4 wide, so it fills both rows with one packet.
	tga_cross.insert(tga_cross.end(), {0x87, 1, 2, 3, 0x80, 4, 5, 6});
	bytes tga_map = make_tga(4, 2, 1, 8);
	bytes lbm_cmap = make_lbm(8, 2, true, 8, false);
	size_t cmap = find(lbm_cmap, "CMAP");

	struct { const char *what, *name; bytes data; } cases[] = {
		// runs, blocks and packets that leave their row or the image
		{"RLE8 run past the row", "a.bmp", rle_bmp(8, 2, 8, {10, 7, 0, 1})},
		{"RLE8 block past the row", "a.bmp", rle_bmp(8, 2, 8, {0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1})},
		{"RLE4 run past the row", "a.bmp", rle_bmp(8, 2, 4, {20, 0x12, 0, 1})},
		{"RLE4 block past the row", "a.bmp", rle_bmp(8, 2, 4, {0, 12, 1, 2, 3, 4, 5, 6, 0, 1})},
		{"RLE stream cut short", "a.bmp", rle_bmp(8, 2, 8, {4, 1, 4, 1})},
		{"RLE delta below the last row", "a.bmp", rle_bmp(8, 2, 8, {0, 2, 0, 5, 2, 3, 0, 1})},
		{"TGA packet across rows", "a.tga", tga_cross},
		{"TGA RLE cut short", "a.tga", cut(tga24, 3)},
		{"PBM run longer than the line", "a.lbm", lbm_body(4, 1, true, 8, {0xf0, 5})},
		{"PBM literal longer than the line", "a.lbm", lbm_body(4, 1, true, 8, {6, 1, 2, 3, 4, 5, 6, 7})},
		{"ILBM run longer than the line", "a.lbm", lbm_body(16, 1, false, 1, {0xf7, 5})},
		{"PCX run across rows", "a.pcx", [] { bytes v = make_pcx(2, 2, 1); v.resize(128); v.insert(v.end(), {0xc3, 9, 0xc1, 9}); return v; }()},
		{"PCX rows shorter than the width", "a.pcx", with16(make_pcx(40, 20, 1), 66, 20)},
		{"PCX stream cut short", "a.pcx", cut(make_pcx(40, 20, 3), 200)},
		// sizes whose byte counts overflow
		{"BMP 40000 x 40000", "a.bmp", with32(with32(make_bmp(4, 4, 24), 18, 40000), 22, 40000)},
		{"BMP 65536 x 65536", "a.bmp", with32(with32(make_bmp(4, 4, 24), 18, 65536), 22, 65536)},
		{"BMP 65536 x 21846", "a.bmp", with32(with32(make_bmp(4, 4, 24), 18, 65536), 22, 21846)},
		{"BMP 32768 x 32768 RLE", "a.bmp", with32(with32(make_bmp(45, 19, 8, bmp_kind::rle), 18, 32768), 22, 32768)},
		{"PCX 65535 x 65535", "a.pcx", with16(with16(with16(with16(make_pcx(4, 4, 3), 4, 0), 6, 0), 8, 65534), 10, 65534)},
		{"TGA 65535 x 65535", "a.tga", with16(with16(make_tga(4, 4, 2, 32), 12, 65535), 14, 65535)},
		{"odd PBM 65535 wide, one more for the reader", "a.lbm", make_lbm(65535, 1, true, 8, false)},
		{"LBM 65535 x 65535", "a.lbm", with16be(with16be(make_lbm(8, 2, true, 8, false), 20, 65535), 22, 65535)},
		// colour maps larger than the reader's buffer
		{"TGA map of 300", "a.tga", with16(tga_map, 5, 300)},
		{"TGA map of 400", "a.tga", with16(tga_map, 5, 400)},
		{"TGA map of 65535", "a.tga", with16(tga_map, 5, 65535)},
		{"LBM CMAP of 800 bytes", "a.lbm", with32be(lbm_cmap, cmap + 4, 800)},
		// padding bits past the width
		{"ILBM padding bits, last block", "a.lbm", lbm_last_line(20, 3, 4, {0, 0, 0, 0x80})},
		{"ILBM padding bits, last full byte", "a.lbm", lbm_last_line(20, 3, 4, {0, 0, 0x01, 0})},
		{"ILBM padding byte", "a.lbm", lbm_last_line(8, 3, 2, {0, 0x40})},
		// heights that are negative to the reader
		{"BMP height 2^31", "a.bmp", with32(make_bmp(4, 4, 24), 22, 0x80000000UL)},
		{"BMP top-down RLE", "a.bmp", with32(make_bmp(45, 19, 8, bmp_kind::rle), 22, 0xffffffedUL)},
		// empty pictures
		{"BMP width 0", "a.bmp", with32(make_bmp(4, 4, 24), 18, 0)},
		{"BMP height 0", "a.bmp", with32(make_bmp(4, 4, 24), 22, 0)},
		{"PCX width 0", "a.pcx", with16(make_pcx(4, 4, 1), 8, 2)},
		{"TGA height 0", "a.tga", with16(make_tga(4, 4, 2, 24), 14, 0)},
		{"LBM width 0", "a.lbm", with16be(make_lbm(8, 2, true, 8, false), 20, 0)},
		// slow to skip
		{"BMP data offset near 2^31", "a.bmp", with32(make_bmp(4, 4, 8), 10, 0x7ffffff0UL)},
		{"LBM chunk length near 2^31", "a.lbm", with32be(make_lbm(8, 2, true, 8, false), 40 + 4, 0x7ffffff0UL)},
		// kinds the readers do not handle, and truncation
		{"BMP 7 bits", "a.bmp", with16(make_bmp(4, 4, 8), 28, 7)},
		{"BMP JPEG inside", "a.bmp", with32(make_bmp(4, 4, 24), 30, 4)},
		{"BMP RLE8 at 24 bits", "a.bmp", with16(make_bmp(45, 19, 8, bmp_kind::rle), 28, 24)},
		{"BMP 108-byte header longer than the file", "a.bmp", with32(make_bmp(4, 4, 24), 14, 108)},
		{"BMP pixels cut short", "a.bmp", cut(make_bmp(40, 20, 24), 130)},
		{"TGA 8-bit true colour", "a.tga", [] { bytes v = make_tga(4, 4, 2, 24); v[16] = 8; return v; }()},
		{"TGA pixels cut short", "a.tga", cut(make_tga(4, 4, 2, 24), 1)},
		{"LBM without CMAP", "a.lbm", [] { bytes v = make_lbm(8, 2, true, 8, false); memcpy(&v[find(v, "CMAP")], "XMAP", 4); return v; }()},
		{"LBM body cut short", "a.lbm", cut(make_lbm(16, 8, false, 8, true), 20)},
		{"LBM 9 planes", "a.lbm", [] { bytes v = make_lbm(8, 2, false, 8, false); v[28] = 9; return v; }()},
		{"noise", "a.pcx", bytes(300, 0xc5)},
		{"empty", "a.tga", {}},
		{"no reader for the extension", "a.jpg", make_bmp(4, 4, 24)},
	};
	scratch tmp;
	for (auto &c : cases) {
		std::string path = tmp.path(c.name);
		write_file(path, c.data);
		// The extension in the name chooses the reader, so the same bytes could be judged
		// differently under another name.
		EXPECT_FALSE(decodes(c.name, c.data.data(), c.data.size())) << c.what;
		BITMAP *bmp = load_source(path.c_str());
		EXPECT_FALSE(bmp) << c.what;
		// destroy_bitmap accepts null, which is what a refused file gives here.
		destroy_bitmap(bmp);
	}
}

// In the window a refused file ends the run as an undecodable one does.
TEST(Sources, RefusedFileEndsTheRun)
{
	scratch tmp;
	std::string path = tmp.path("damaged.bmp");
	write_file(path, rle_bmp(8, 2, 8, {10, 7, 0, 1}));
	// draw_frame takes its source from this global rather than from an argument.
	snprintf(filename, sizeof filename, "%s", path.c_str());
	this_frame = create_bitmap(frame_width, frame_height);
	that_frame = create_bitmap(frame_width, frame_height);
	// Stays 0 if draw_frame returns normally, and the check below then fails.
	int code = 0;
	try {
		draw_frame();
	} catch (died &d) {
		code = d.code;
	}
	EXPECT_EQ(code, err_source);
	destroy_bitmap(this_frame);
	destroy_bitmap(that_frame);
	// The globals outlive the test; a left-over pointer would lead to freed memory.
	this_frame = that_frame = nullptr;
}

} // namespace

namespace {

void put16le(bytes &v, int n)
{
	v.push_back(n & 255);
	v.push_back(n >> 8 & 255);
}
void put32be(bytes &v, unsigned long n)
{
	// Goes from the highest byte to the lowest: 93 becomes 0, 0, 0, 93.
	for (int i = 24; i >= 0; i -= 8)
		v.push_back(n >> i & 255);
}

// A TGA of the picture whose pixel (x, y), counted from the top left as seen, is
// stored as stored(x, y); rows and columns in the order desc's bits 4 and 5 say,
// run-length packets (runs of equal pixels) for types 9 to 11.
bytes tga_file(int w, int h, int type, int bpp, int desc, int first, int colours, int entry,
	       const std::function<bytes(int, int)> &stored, const std::function<bytes(int)> &map_entry = nullptr)
{
	// The id field has length 0, so the colour map, or the pixels where there is none, follow the
	// 18-byte header directly.
	bytes v = {0, static_cast<unsigned char>(colours > 0), static_cast<unsigned char>(type)};
	put16le(v, first);
	put16le(v, colours);
	v.push_back(colours > 0 ? entry : 0);
	put16le(v, 0);
	put16le(v, 0);
	put16le(v, w);
	put16le(v, h);
	v.push_back(bpp);
	v.push_back(desc);
	for (int i = 0; i < colours; i++) {
		// Called just when there are colours, which is why map_entry may be left null for files
		// without a map.
		bytes e = map_entry(i);
		v.insert(v.end(), e.begin(), e.end());
	}
	for (int row = 0; row < h; row++) {
		// Without bit 0x20 the bottom row is stored first: of 23 rows, row 0 of the file is y =
		// 22.
		int y = desc & 0x20 ? row : h - 1 - row;
		std::vector<bytes> px;
		for (int col = 0; col < w; col++)
			px.push_back(stored(desc & 0x10 ? w - 1 - col : col, y));
		if (type < 8) {
			for (auto &p : px)
				v.insert(v.end(), p.begin(), p.end());
			continue;
		}
		// Packets are built from one row's pixels, so none of them crosses into the next row.
		for (size_t x = 0; x < px.size();) {
			size_t run = 1;
			while (x + run < px.size() && run < 128 && px[x + run] == px[x])
				run++;
			// The low seven bits hold the count less one, hence the limit of 128 above. A run of
			// three gives 0x82; a lone pixel becomes a raw packet with header 0.
			v.push_back(run > 1 ? 0x80 | (run - 1) : 0);
			v.insert(v.end(), px[x].begin(), px[x].end());
			x += run;
		}
	}
	return v;
}

// An ILBM of the given planes: value(x, y) is the pixel's value (a palette
// index, or 0xRRGGBB at 24 planes and more, alpha planes set), with a CMAP of
// colours entries and, before it, a chunk of odd length that IFF pads, and a
// CAMG of that display mode when given.
bytes ilbm_file(int w, int h, int depth, int colours, bool packed, int masking,
		const std::function<unsigned long(int, int)> &value, const std::function<rgb(int)> &colour,
		unsigned long camg = 0)
{
	auto chunk = [](bytes &v, const char *id, const bytes &data) {
		v.insert(v.end(), id, id + 4);
		put32be(v, data.size());
		// The length written before the data leaves out the padding byte.
		v.insert(v.end(), data.begin(), data.end());
		if (data.size() & 1)
			v.push_back(0);
	};
	bytes bmhd;
	for (int n : {w, h, 0, 0})
		bmhd.insert(bmhd.end(), {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
	// Depth, masking and compression, then a filler byte, the transparent colour and the pixel
	// aspect; the page size follows.
	bmhd.insert(bmhd.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(masking),
				 static_cast<unsigned char>(packed), 0, 0, 0, 10, 11});
	for (int n : {w, h})
		bmhd.insert(bmhd.end(), {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
	bytes cmap, body;
	for (int i = 0; i < colours; i++) {
		rgb c = colour(i);
		cmap.insert(cmap.end(), {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
					 static_cast<unsigned char>(c.b)});
	}
	// Lines are padded to whole 16-pixel words: a width of 37 takes 3 words, 6 bytes.
	int bpl = (w + 15) / 16 * 2;
	for (int y = 0; y < h; y++)
		for (int plane = 0; plane < depth + (masking == 1); plane++) {
			// One line per plane, lowest bit first, with the leftmost pixel in the top bit of a
			// byte. With masking 1 a further plane follows the colour planes, with its bit set for
			// each pixel of the row.
			bytes line(bpl, 0);
			for (int x = 0; x < w; x++)
				if (plane == depth || (value(x, y) >> plane & 1))
					line[x / 8] |= 0x80 >> (x % 8);
			if (!packed) {
				body.insert(body.end(), line.begin(), line.end());
				continue;
			}
			// bpl is even, so line[i + 1] stays within the line.
			for (size_t i = 0; i < line.size(); i += 2) // two-byte literals: ByteRun1 as it may be
				body.insert(body.end(), {1, line[i], line[i + 1]});
		}
	bytes form = {'I', 'L', 'B', 'M'};
	chunk(form, "BMHD", bmhd);
	// Three bytes of data, so a reader that forgets the padding loses its place before the
	// palette.
	chunk(form, "ANNO", {'q', 'm', 'o'});
	if (camg) {
		bytes mode;
		put32be(mode, camg);
		chunk(form, "CAMG", mode);
	}
	if (colours > 0)
		chunk(form, "CMAP", cmap);
	chunk(form, "BODY", body);
	bytes v = {'F', 'O', 'R', 'M'};
	// The form's length counts the ILBM id as well as the chunks.
	put32be(v, form.size());
	v.insert(v.end(), form.begin(), form.end());
	return v;
}

bytes bgr(rgb c)
{
	// TGA stores blue first, both in pixels and in 24-bit map entries.
	return {static_cast<unsigned char>(c.b), static_cast<unsigned char>(c.g), static_cast<unsigned char>(c.r)};
}
rgb map_colour(int i)
{
	// The channels move at different rates, so swapped channels or a wrong index change the
	// colour: entry 1 is 41, 20, 252.
	return {(i * 41) & 255, (i * 13 + 7) & 255, (255 - i * 3) & 255};
}
rgb wide(rgb c)
{
	// Expected colours of mapped and grey pictures go through this; the true-colour cases are
	// compared as they stand.
	return {widened(c.r), widened(c.g), widened(c.b)};
}
rgb half(rgb c)
{
	// Half-bright halves the palette entry itself, so the cases halve first and widen after.
	return {c.r >> 1, c.g >> 1, c.b >> 1};
}

// Each still as it is meant to be seen, against the picture it was made from:
// the frame of the batch and the tuner (read_still) and, where the window reads
// the kind, of the window (load_frame).
TEST(Sources, StillsOpenTheWayTheyAreMeant)
{
	// 37 is odd and no multiple of 8, so padding, mirrored columns and the last partial byte all
	// come into play.
	const int w = 37, h = 23;
	auto grey = [](int x, int y) { return (x * 7 + y * 11) & 255; };
	// Stays below 31, so it fits five planes and a map of 31 entries; 31 colours make a CMAP of 93
	// bytes, an odd length that needs padding.
	auto index = [](int x, int y) { return (x * 3 + y * 5 + x / 4) % 31; };
	struct { const char *name; bytes data; std::function<rgb(int, int)> want; bool window; } cases[] = {
		{"right-to-left.tga", tga_file(w, h, 2, 24, 0x10, 0, 0, 0, [](int x, int y) { return bgr(asymmetric(x, y)); }),
		 asymmetric, true},
		{"right-to-left-top-down.tga", tga_file(w, h, 2, 24, 0x30, 0, 0, 0, [](int x, int y) { return bgr(asymmetric(x, y)); }),
		 asymmetric, true},
		{"top-down.tga", tga_file(w, h, 10, 24, 0x20, 0, 0, 0, [](int x, int y) { return bgr(asymmetric(x / 3, y)); }),
		 [](int x, int y) { return asymmetric(x / 3, y); }, true},
		{"right-to-left-rle.tga", tga_file(w, h, 10, 32, 0x18, 0, 0, 0, [](int x, int y) {
			// Dividing x by 3 gives equal neighbours, so real run packets are written along with
			// single pixels.
			bytes p = bgr(asymmetric(x / 3, y)); p.push_back(255); return p; }),
		 [](int x, int y) { return asymmetric(x / 3, y); }, true},
		{"right-to-left-mapped.tga", tga_file(w, h, 9, 8, 0x10, 0, 31, 24, [&](int x, int y) {
			return bytes{static_cast<unsigned char>(index(x, y))}; }, [](int i) { return bgr(map_colour(i)); }),
		 [&](int x, int y) { return wide(map_colour(index(x, y))); }, true},
		{"map-from-200.tga", tga_file(w, h, 1, 8, 0x20, 200, 31, 24, [&](int x, int y) {
			// The map starts at 200, so stored values 200 to 230 mean entries 0 to 30.
			return bytes{static_cast<unsigned char>(200 + index(x, y))}; }, [](int i) { return bgr(map_colour(i)); }),
		 [&](int x, int y) { return wide(map_colour(index(x, y))); }, true},
		{"grey-alpha.tga", tga_file(w, h, 3, 16, 0x08, 0, 0, 0, [&](int x, int y) {
			// The second byte is alpha; it changes from column to column and must leave no trace
			// in the grey.
			return bytes{static_cast<unsigned char>(grey(x, y)), static_cast<unsigned char>(x * 9)}; }),
		 [&](int x, int y) { int g = widened(grey(x, y)); return rgb{g, g, g}; }, true},
		{"grey-alpha-rle-right-to-left.tga", tga_file(w, h, 11, 16, 0x38, 0, 0, 0, [&](int x, int y) {
			return bytes{static_cast<unsigned char>(grey(x / 2, y)), 0x80}; }),
		 [&](int x, int y) { int g = widened(grey(x / 2, y)); return rgb{g, g, g}; }, true},
		{"map-unused.tga", tga_file(w, h, 2, 24, 0, 0, 5, 24, [](int x, int y) { return bgr(asymmetric(x, y)); },
					    [](int i) { return bgr(map_colour(i)); }),
		 asymmetric, true},
		{"half-bright.lbm", ilbm_file(w, h, 6, 32, true, 0, [](int x, int y) { return (x * 5 + y) % 64; }, map_colour, 0x80),
		 [](int x, int y) { int i = (x * 5 + y) % 64; return wide(i < 32 ? map_colour(i) : half(map_colour(i - 32))); }, true},
		{"junk-before-palette.pcx", [&] {
			std::vector<rgb> pal;
			for (int i = 0; i < 256; i++)
				pal.push_back(map_colour(i));
			bytes v = pcx8(w, h, pal, index);
			// The palette is the last 769 bytes, a marker of 12 and 768 colour bytes. The junk in
			// front contains a 12 too, so the marker has to be found from the end of the file and
			// not from the end of the pixels.
			v.insert(v.end() - 769, {7, 12, 9});
			return v;
		 }(), [&](int x, int y) { return wide(map_colour(index(x, y))); }, true},
		{"odd-cmap.lbm", ilbm_file(w, h, 5, 31, true, 0, index, map_colour),
		 [&](int x, int y) { return wide(map_colour(index(x, y))); }, true},
		{"odd-cmap-plain.lbm", ilbm_file(w, h, 5, 31, false, 2, index, map_colour),
		 [&](int x, int y) { return wide(map_colour(index(x, y))); }, true},
		{"deep24.lbm", ilbm_file(w, h, 24, 0, true, 0, [](int x, int y) {
			// Red fills the lowest eight planes, then green, then blue.
			rgb c = asymmetric(x, y); return static_cast<unsigned long>(c.r | c.g << 8 | c.b << 16); }, map_colour),
		 asymmetric, false},
		{"deep32.lbm", ilbm_file(w, h, 32, 0, false, 0, [](int x, int y) {
			// The top eight planes carry 0x5a, which must not reach the colours.
			rgb c = asymmetric(x, y); return static_cast<unsigned long>(c.r | c.g << 8 | c.b << 16) | 0x5a000000UL; },
			map_colour), asymmetric, false},
		{"deep24-cmap.lbm", ilbm_file(w, h, 24, 3, true, 0, [](int x, int y) {
			// A deep picture holds its colours directly, so this small CMAP must not be applied.
			rgb c = asymmetric(x, y); return static_cast<unsigned long>(c.r | c.g << 8 | c.b << 16); }, map_colour),
		 asymmetric, false},
	};
	scratch tmp;
	BITMAP *got = create_bitmap_ex(32, frame_width, frame_height);
	BITMAP *want = create_bitmap_ex(32, frame_width, frame_height);
	for (auto &c : cases) {
		for (int j = 0; j < frame_height; j++)
			for (int k = 0; k < frame_width; k++) {
				// The expected frame comes from the formula, not from another reader, so an error
				// shared by two readers would still be found.
				rgb p = c.want(sample_index(w, frame_width, k), sample_index(h, frame_height, j));
				putpixel(want, k, j, makecol32(p.r, p.g, p.b));
			}
		std::string path = tmp.path(c.name);
		write_file(path, c.data);
		// Cleared before each load, so the picture of the load before cannot pass for this one.
		clear_bitmap(got);
		EXPECT_EQ(read_still(path, got), "") << c.name;
		expect_same_pixels(got, want, std::string(c.name) + " (batch)");
		std::string why;
		clear_bitmap(got);
		EXPECT_EQ(load_frame(path.c_str(), got, &why), c.window) << c.name << ": " << why;
		if (c.window)
			expect_same_pixels(got, want, std::string(c.name) + " (window)");
		else
			EXPECT_EQ(why, "unsupported: a " + std::string(c.name).substr(4, 2) + "-plane ILBM") << c.name;
	}
	destroy_bitmap(got);
	destroy_bitmap(want);
}

// Damage the header allows but the data breaks, and kinds the readers do not
// read, each named.
TEST(Sources, FaultsAreNamed)
{
	// Column 4 gets the value under test and the others the map's first index, so a single column
	// decides whether the file is accepted.
	auto mapped = [](int first, int colours, int value) {
		return tga_file(6, 2, 1, 8, 0, first, colours, 24, [=](int x, int) {
			return bytes{static_cast<unsigned char>(x == 4 ? value : first)}; }, [](int i) { return bgr(map_colour(i)); });
	};
	bytes bmp16 = make_bmp(8, 2, 8); // a table of 256, cut to 16 entries
	// Keeps 16 table entries of 4 bytes, 64 in all, and removes the other 240.
	bmp16.erase(bmp16.begin() + 54 + 64, bmp16.begin() + 54 + 1024);
	// The pixels now start at 118 rather than 1078, so both the data offset at byte 10 and the
	// file size at byte 2 have to follow.
	bmp16 = with32(with32(bmp16, 10, 54 + 64), 2, bmp16.size());
	// Brings the sample's pixels into 0 to 15, so the unpatched file is valid.
	for (size_t i = 54 + 64; i < bmp16.size(); i++)
		bmp16[i] &= 15;
	bytes bmp16_past = bmp16;
	bmp16_past[54 + 64 + 3] = 200;
	bytes rle16 = rle_bmp(8, 2, 8, {2, 3, 0, 0, 0, 3, 1, 2, 14, 0, 0, 0, 1}); // a block of 1, 2 and 14, then a run
	rle16.erase(rle16.begin() + 54 + 64, rle16.begin() + 54 + 1024);
	rle16 = with32(with32(rle16, 10, 54 + 64), 2, rle16.size());
	bytes rle16_past = rle16;
	// The seventh byte from the end is the first index of the block, so indices in blocks must be
	// checked as well as those in runs.
	rle16_past[rle16.size() - 7] = 30;

	struct { const char *name; bytes data; const char *why; } cases[] = {
		{"past.tga", mapped(0, 31, 31), "damaged or not a TGA file: colour index 31 is outside its colour map (31 entries from 0)"},
		{"below.tga", mapped(10, 20, 9), "damaged or not a TGA file: colour index 9 is outside its colour map (20 entries from 10)"},
		{"rle-past.tga", tga_file(6, 2, 9, 8, 0, 0, 4, 24, [](int x, int) { return bytes{static_cast<unsigned char>(x / 3 * 4)}; },
					  [](int i) { return bgr(map_colour(i)); }),
		 "damaged or not a TGA file: colour index 4 is outside its colour map (4 entries from 0)"},
		{"past.bmp", bmp16_past, "damaged or not a BMP file: colour index 200 is past its colour table of 16 entries"},
		{"rle-past.bmp", rle16_past, "damaged or not a BMP file: colour index 30 is past its colour table of 16 entries"},
		{"jpeg-inside.bmp", with32(make_bmp(4, 4, 24), 30, 4), "unsupported: BMP with JPEG inside"},
		{"png-inside.bmp", with32(make_bmp(4, 4, 24), 30, 5), "unsupported: BMP with PNG inside"},
		{"masked.lbm", ilbm_file(8, 2, 24, 0, false, 1, [](int x, int) { return x * 999UL; }, map_colour),
		 "unsupported: a 24-plane ILBM with masking"},
		{"masked8.lbm", ilbm_file(8, 2, 4, 16, false, 1, [](int x, int) { return x; }, map_colour),
		 "unsupported: a 4-plane ILBM with masking"},
		{"no-palette.pcx", cut(make_pcx(8, 2, 1), 769), "damaged or not a PCX file: no 256-colour palette at its end"},
		{"four-bit.pcx", [] { bytes v = make_pcx(8, 2, 1); v[3] = 4; return v; }(), "unsupported: a PCX of 1 plane of 4 bits"},
		{"short-body.lbm", [] {
			bytes v = ilbm_file(8, 2, 1, 2, false, 0, [](int x, int) { return x & 1; }, map_colour);
			// Two lines of 2 bytes need 4, but the chunk now claims 2; the bytes themselves are
			// still in the file.
			return with32be(v, find(v, "BODY") + 4, 2); // of its 4 bytes of lines
		 }(), "damaged or not an LBM file: its lines take 4 bytes, more than its BODY's 2"},
		{"ham.lbm", ilbm_file(8, 2, 6, 16, false, 0, [](int x, int) { return x; }, map_colour, 0x800),
		 "unsupported: a HAM ILBM"},
		{"huffman.tga", [] { bytes v = make_tga(4, 4, 2, 24); v[2] = 32; return v; }(), "unsupported: TGA image type 32"},
	};
	scratch tmp;
	for (auto &c : cases) {
		std::string path = tmp.path(c.name);
		write_file(path, c.data);
		BITMAP *frame = create_bitmap_ex(32, frame_width, frame_height);
		// The whole message is compared, so its wording and numbers are part of what is tested.
		EXPECT_EQ(read_still(path, frame), c.why) << c.name;
		destroy_bitmap(frame);
		EXPECT_FALSE(decodes(c.name, c.data.data(), c.data.size())) << c.name;
	}
	// the same files within their maps are read
	for (auto &[name, data] : {std::pair("in.tga", mapped(10, 20, 29)), std::pair("in.bmp", bmp16), std::pair("rle-in.bmp", rle16)}) {
		// mapped(10, 20, 29) uses the last entry of its map, 10 + 20 - 1, so a limit that is one
		// too strict fails here.
		std::string path = tmp.path(name);
		write_file(path, data);
		BITMAP *frame = create_bitmap_ex(32, frame_width, frame_height);
		EXPECT_EQ(read_still(path, frame), "") << name;
		destroy_bitmap(frame);
	}
}

// The largest stills are within the budget as their readers take them: a TGA
// the library reads as it is costs no copy of itself; one rewritten for it does.
TEST(Sources, TheLargestStillsFitTheBudget)
{
	bytes plain = make_tga(4, 4, 2, 32), from200 = make_tga(4, 4, 1, 8);
	for (bytes *b : {&plain, &from200})
		(*b)[12] = 0, (*b)[13] = 0x20, (*b)[14] = 0, (*b)[15] = 0x20; // claims 8192 x 8192
	// Byte 3 is the low byte of the map's first index; any start other than 0 is what sets this
	// file apart from one passed on as it is.
	from200[3] = 200; // the colour map's first index
	// No such file is built: the calls get an 18-byte header and a claimed size of 268,435,474
	// bytes.
	uint64_t size = 18 + 8192ULL * 8192 * 4;
	EXPECT_EQ(refuse_claim("max.tga", plain.data(), 18, size), "");
	EXPECT_LT(decode_cost("max.tga", plain.data(), 18, size), max_decode_bytes);
	EXPECT_GT(decode_cost("in.tga", from200.data(), 18, size), decode_cost("max.tga", plain.data(), 18, size))
		<< "a rewritten TGA counts its copy";
}

} // namespace
