// Decoding sources safely: every valid kind loads as the library reads it, and
// damaged files are refused before the library sees them.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>

#include "window.h"
#include "images.h"
#include "support.h"

namespace {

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
		bool odd_pbm = s.name.rfind("pbm", 0) == 0 && (s.data[21] & 1);
		BITMAP *want = nullptr;
		if (odd_pbm) {
			// the library's own PBM reader overruns its last row at odd widths:
			// compare with the same picture as an ILBM
			std::string ilbm = tmp.path("as_ilbm.lbm");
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
	BITMAP *got = create_bitmap(frame_width, frame_height), *want = create_bitmap(frame_width, frame_height);
	for (const sample_file &s : valid_samples()) {
		std::string path = tmp.path(s.name);
		write_file(path, s.data);
		bool odd_pbm = s.name.rfind("pbm", 0) == 0 && (s.data[21] & 1);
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
	v.resize(v[10] | v[11] << 8);
	v.insert(v.end(), stream.begin(), stream.end());
	return v;
}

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
bytes with16be(bytes v, size_t at, unsigned n)
{
	v[at] = n >> 8;
	v[at + 1] = n & 255;
	return v;
}
bytes with32be(bytes v, size_t at, unsigned long n)
{
	return with16be(with16be(v, at, n >> 16), at + 2, n & 0xffff);
}
bytes cut(bytes v, size_t drop)
{
	v.resize(v.size() - drop);
	return v;
}
size_t find(const bytes &v, const char *id)
{
	for (size_t i = 0; i + 4 <= v.size(); i++)
		if (memcmp(&v[i], id, 4) == 0)
			return i;
	return 0;
}
// an LBM with its first plane line of the last row replaced
bytes lbm_last_line(int w, int h, int bpl, const bytes &line)
{
	bytes v = make_lbm(w, h, false, 1, false);
	size_t body = find(v, "BODY") + 8 + bpl * (h - 1);
	std::copy(line.begin(), line.end(), v.begin() + body);
	return v;
}
bytes lbm_body(int w, int h, bool pbm, int depth, const bytes &body)
{
	bytes v = make_lbm(w, h, pbm, depth, true);
	size_t at = find(v, "BODY");
	v.resize(at + 4);
	v.insert(v.end(), {0, 0, 0, static_cast<unsigned char>(body.size())});
	v.insert(v.end(), body.begin(), body.end());
	return v;
}

TEST(Sources, DamagedFilesAreRefused)
{
	const bytes tga24 = make_tga(4, 2, 10, 24);
	const size_t tga_data = 18 + 5;
	bytes tga_cross(tga24.begin(), tga24.begin() + tga_data);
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
		EXPECT_FALSE(check_source(c.name, c.data.data(), c.data.size())) << c.what;
		BITMAP *bmp = load_source(path.c_str());
		EXPECT_FALSE(bmp) << c.what;
		destroy_bitmap(bmp);
	}
}

// In the window a refused file ends the run as an undecodable one does.
TEST(Sources, RefusedFileEndsTheRun)
{
	scratch tmp;
	std::string path = tmp.path("damaged.bmp");
	write_file(path, rle_bmp(8, 2, 8, {10, 7, 0, 1}));
	snprintf(filename, sizeof filename, "%s", path.c_str());
	this_frame = create_bitmap(frame_width, frame_height);
	that_frame = create_bitmap(frame_width, frame_height);
	int code = 0;
	try {
		draw_frame();
	} catch (died &d) {
		code = d.code;
	}
	EXPECT_EQ(code, err_source);
	destroy_bitmap(this_frame);
	destroy_bitmap(that_frame);
	this_frame = that_frame = nullptr;
}

} // namespace
