// BMP layouts beyond the classic header: each gives the frame the classic file of
// the same picture gives, decoded by the library's own reader; damaged ones are
// refused.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>

#include "window.h"
#include "images.h"
#include "support.h"

namespace {

// At 24 bits a row takes 37 * 3 = 111 bytes and is padded to 112; at 8 bits 37 becomes 40, so a
// reader that forgets the padding slants the picture.
constexpr int w = 37, h = 21; // odd, so rows are padded, and every pixel differs

// The masks keep each channel in 0 to 255: at 36,20 red is 252 + 60 = 312, which wraps to 56.
rgb pattern(int x, int y)
{
	return {(x * 7 + y * 3) & 255, (y * 11 + x * 5) & 255, (x * x + 13 * y) & 255};
}

// The integer division drops the low four bits and the 17 repeats the high four below themselves:
// 200 / 16 * 17 is 12 * 17 = 204, and 255 stays 255.
rgb four_bits(int x, int y)
{
	rgb c = pattern(x, y);
	return {c.r / 16 * 17, c.g / 16 * 17, c.b / 16 * 17};
}

// Both files of a pair, from one picture: pattern for true colour, a palette and
// an index pattern for the palette depths.
picture pair_picture(bool four)
{
	// The index reaches 36 * 5 + 20 * 3 = 240 at the far corner, inside the 256 palette entries.
	picture p{four ? four_bits : pattern, std::vector<rgb>(256), [](int x, int y) { return x * 5 + y * 3; }};
	// No two entries are the same colour, since 255 - i never repeats, so a wrong index shows as a
	// wrong pixel.
	for (int i = 0; i < 256; i++)
		p.palette[i] = {(i * 29) & 255, 255 - i, (i * i) & 255};
	return p;
}

// Failures are recorded without ending the test. A null bitmap or a different size returns before
// any pixel is read, and only the first differing pixel is reported. The comparison masks off the
// top byte, so alpha does not count.
bool same_pixels(BITMAP *got, BITMAP *want, const std::string &what)
{
	EXPECT_TRUE(got) << what;
	EXPECT_TRUE(want) << what;
	if (!got || !want)
		return false;
	EXPECT_EQ(got->w, want->w) << what;
	EXPECT_EQ(got->h, want->h) << what;
	if (got->w != want->w || got->h != want->h)
		return false;
	for (int y = 0; y < got->h; y++)
		for (int x = 0; x < got->w; x++)
			if ((getpixel(got, x, y) & 0xffffff) != (getpixel(want, x, y) & 0xffffff)) {
				ADD_FAILURE() << what << " differs at " << x << "," << y << ": " << std::hex
					      << getpixel(got, x, y) << " for " << getpixel(want, x, y);
				return false;
			}
	return true;
}

struct Bmp : ::testing::Test {
	scratch tmp;

	void SetUp() override
	{
		// The settings and offsets are globals, so they are set afresh to keep one test from
		// affecting the next.
		default_settings();
		img_r = img_g = img_b = 0;
		this_frame = create_bitmap(frame_width, frame_height);
		that_frame = create_bitmap(frame_width, frame_height);
	}
	void TearDown() override
	{
		destroy_bitmap(this_frame);
		destroy_bitmap(that_frame);
		this_frame = that_frame = nullptr;
	}
	// The window's redraw and conversion of path: this_frame, and the frame file.
	std::vector<unsigned char> through_window(const std::string &path)
	{
		// The path travels through globals, so both names must be set before the calls below. The
		// output name is made from the source's, which keeps the two files of a pair apart.
		snprintf(filename, sizeof filename, "%s", path.c_str());
		snprintf(file2save, sizeof file2save, "%s", (path + ".pgf").c_str());
		draw_frame();
		convert();
		return read_file(file2save);
	}
};

TEST_F(Bmp, NewerLayoutsGiveTheClassicFilesFrame)
{
	BITMAP *want_frame = create_bitmap(frame_width, frame_height), *got_frame = create_bitmap(frame_width, frame_height);
	for (const bmp_pair &p : bmp_pairs()) {
		picture pic = pair_picture(false), ref = pair_picture(p.four_bit);
		std::string path = tmp.path(p.name + ".bmp"), classic = tmp.path(p.name + "_classic.bmp");
		write_file(path, write_bmp(w, h, p.bits, p.layout, &pic));
		write_file(classic, write_bmp(w, h, p.classic_bits, p.classic, &ref));

		BITMAP *want = load_bitmap(classic.c_str(), nullptr), *got = load_source(path.c_str());
		// Fatal, because the scaling below needs a bitmap.
		ASSERT_TRUE(want) << p.name << ": the library refuses the classic file";
		same_pixels(got, want, p.name + ", decoded");
		// The expected frame is the library's decoding, scaled here; it serves both load_frame and
		// the window.
		scale_bitmap(want, want_frame, 0, 0, frame_width, frame_height);
		destroy_bitmap(want);
		destroy_bitmap(got);

		EXPECT_TRUE(load_frame(path.c_str(), got_frame)) << p.name;
		same_pixels(got_frame, want_frame, p.name + ", frame");
		std::vector<unsigned char> file = through_window(path);
		// Must come before the classic file goes through the window below, which redraws
		// this_frame.
		same_pixels(this_frame, want_frame, p.name + ", window");
		// Without the size check, two empty files would pass as equal.
		EXPECT_EQ(file.size(), static_cast<size_t>(frame_bytes)) << p.name;
		EXPECT_TRUE(file == through_window(classic)) << p.name << ": frame files differ";
	}
	destroy_bitmap(want_frame);
	destroy_bitmap(got_frame);
}

// The library reads the pixels of a 16-bit bit-field file straight after the
// masks, whatever the offset says; a colour table before them shifted every pixel.
TEST_F(Bmp, BitFieldsWithAColourTableAreReadAtTheOffset)
{
	bmp_layout l;
	l.table = 256;
	unsigned long f565[] = {0xf800, 0x07e0, 0x001f};
	std::copy(f565, f565 + 3, l.mask);
	// Steps of 8 and 4 lose nothing in five and six bits. Green 132 is stored as 33 and read back
	// as 132 | 132 >> 6 = 134; red 248 comes back as 255.
	picture pic{[](int x, int y) { return rgb{x * 8 & 255, y * 4 & 255, (x + y) * 8 & 255}; }, {}, {}};
	// The check below compares equal coordinates, so the picture must have the frame's size.
	bytes v = write_bmp(160, 96, 16, l, &pic);
	std::string path = tmp.path("table.bmp");
	write_file(path, v);
	ASSERT_TRUE(load_frame(path.c_str(), this_frame));
	for (int y = 0; y < frame_height; y++)
		for (int x = 0; x < frame_width; x++) {
			rgb c = pic.pixel(x, y);
			int p = getpixel(this_frame, x, y);
			// whole steps of five and six bits, their top bits repeated below
			ASSERT_EQ(getr(p), c.r | c.r >> 5) << x << "," << y;
			ASSERT_EQ(getg(p), c.g | c.g >> 6) << x << "," << y;
			ASSERT_EQ(getb(p), c.b | c.b >> 5) << x << "," << y;
		}
}

// Writes the low 32 bits, low byte first: -21 becomes eb ff ff ff even where long has 64 bits. The
// copy leaves the caller's bytes intact, and at() throws if the field lies outside them.
bytes with32(bytes v, size_t at, unsigned long n)
{
	for (int i = 0; i < 4; i++)
		v.at(at + i) = (n >> (8 * i)) & 255;
	return v;
}
// drop must not exceed the size, or the unsigned subtraction wraps round.
bytes cut(bytes v, size_t drop)
{
	v.resize(v.size() - drop);
	return v;
}
// An empty mask list leaves the layout's own masks in place; a longer one must fit l.mask.
bytes newer(int header, int bits, std::initializer_list<unsigned long> masks = {}, bool top_down = false, bool rle = false)
{
	bmp_layout l;
	l.header = header;
	l.top_down = top_down;
	l.rle = rle;
	std::copy(masks.begin(), masks.end(), l.mask);
	return write_bmp(w, h, bits, l);
}

TEST_F(Bmp, DamagedNewerLayoutsAreRefused)
{
	const bytes f565 = newer(108, 16, {0xf800, 0x07e0, 0x001f});
	const bytes down = newer(124, 24, {}, true);
	// Each case spoils one thing in a written file. Byte 10 holds the pixel offset, 14 the header
	// size, 18 the width, 22 the height, 30 the compression, and 54, 58 and 62 the masks. With a
	// 108-byte header the pixels start at 14 + 108 = 122. 0xf400 lacks bit 11, while 0x0fe0 shares
	// that bit with red's 0xf800. The cuts written as size less 100 or 60 leave that many bytes,
	// ending inside the 138 bytes of headers and inside the masks at 54 to 65.
	struct { const char *what; bytes data; } cases[] = {
		{"top-down RLE8", with32(newer(40, 8, {}, false, true), 22, static_cast<unsigned long>(-h))},
		{"top-down RLE4 in a 108-byte header", with32(newer(108, 4, {}, false, true), 22, static_cast<unsigned long>(-h))},
		{"height -2^31", with32(down, 22, 0x80000000UL)},
		{"top-down, pixels cut short", cut(down, 3)},
		{"108-byte header, pixels cut short", cut(f565, 3)},
		{"124-byte header, cut inside the header", cut(newer(124, 8), newer(124, 8).size() - 100)},
		{"header of 64 bytes", with32(newer(108, 24), 14, 64)},
		{"header of 200 bytes", with32(newer(124, 24), 14, 200)},
		{"offset past the end", with32(f565, 10, f565.size() + 1)},
		{"offset leaves too few pixels", with32(f565, 10, 122 + 4)},
		{"mask with a gap", with32(f565, 54, 0xf400)},
		{"masks overlapping", with32(f565, 58, 0x0fe0)},
		{"red mask empty", with32(f565, 54, 0)},
		{"mask past 16 bits", with32(f565, 62, 0x1001f)},
		{"bit fields at 24 bits", with32(newer(52, 24), 30, 3)},
		{"bit fields at 8 bits", with32(newer(56, 8), 30, 3)},
		{"alpha bit fields (compression 6)", with32(newer(56, 32, {0xff0000, 0xff00, 0xff, 0xff000000}), 30, 6)},
		{"JPEG inside a 124-byte header", with32(newer(124, 24), 30, 4)},
		{"width negative", with32(newer(108, 24), 18, static_cast<unsigned long>(-w))},
		{"classic header, cut inside the masks", cut(newer(40, 16, {0xf800, 0x07e0, 0x001f}), newer(40, 16, {0xf800, 0x07e0, 0x001f}).size() - 60)},
	};
	// Every way in must refuse the same bytes: from memory, as a bitmap and as a frame. The checks
	// are not fatal, so one accepted case does not hide the others; destroy_bitmap ignores the
	// null expected here.
	for (auto &c : cases) {
		std::string path = tmp.path("damaged.bmp");
		write_file(path, c.data);
		EXPECT_FALSE(decodes("damaged.bmp", c.data.data(), c.data.size())) << c.what;
		BITMAP *bmp = load_source(path.c_str());
		EXPECT_FALSE(bmp) << c.what;
		destroy_bitmap(bmp);
		EXPECT_FALSE(load_frame(path.c_str(), this_frame)) << c.what;
	}
}

} // namespace
