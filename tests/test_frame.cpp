// The frame pipeline: sampling, decoding, the previews and the frame file.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "window.h"
#include "support.h"

namespace {

TEST(Sampler, FollowsTheRule)
{
	struct { int src, dst; std::vector<int> first; int last; } cases[] = {
		{320, 160, {0, 2, 4, 6}, 318},
		{640, 160, {0, 4, 8, 12}, 636},
		{80, 160, {0, 0, 1, 1, 2, 2}, 79},
		{160, 240, {0, 0, 1, 2, 2, 3, 4, 4}, 159},
		{96, 144, {0, 0, 1, 2, 2, 3}, 95},
		{160, 160, {0, 1, 2, 3}, 159},
		{77, 160, {0, 0, 1, 1, 2}, 76},  // the library's own stretch gives 0,0,0,1,1
		{162, 160, {0, 1, 2, 3}, 160},
		{1, 160, {0, 0, 0}, 0},
		{40000, 160, {0, 250, 500}, 39750},
		{70000, 160, {0, 437, 875}, 69562}, // past 32,767: 64-bit arithmetic
	};
	for (auto &c : cases) {
		for (size_t k = 0; k < c.first.size(); k++)
			EXPECT_EQ(sample_index(c.src, c.dst, k), c.first[k]) << c.src << "->" << c.dst << " k " << k;
		EXPECT_EQ(sample_index(c.src, c.dst, c.dst - 1), c.last) << c.src << "->" << c.dst;
	}
}

TEST(Sampler, ScalesBitmapsPixelByPixel)
{
	struct { int w, h; } sizes[] = {{1, 1}, {7, 3}, {77, 50}, {160, 96}, {161, 97}, {333, 95}, {1000, 2}};
	for (auto s : sizes) {
		BITMAP *src = create_bitmap(s.w, s.h);
		for (int y = 0; y < s.h; y++)
			for (int x = 0; x < s.w; x++)
				putpixel(src, x, y, makecol(x & 255, y & 255, (x >> 8) * 16 + (y >> 8)));
		BITMAP *dst = create_bitmap(200, 120);
		clear_to_color(dst, makecol(1, 2, 3));
		scale_bitmap(src, dst, 20, 10, frame_width, frame_height);
		for (int y = 0; y < 120; y++)
			for (int x = 0; x < 200; x++) {
				bool inside = x >= 20 && x < 180 && y >= 10 && y < 106;
				int want = inside ? getpixel(src, sample_index(s.w, 160, x - 20), sample_index(s.h, 96, y - 10))
						  : makecol(1, 2, 3);
				ASSERT_EQ(getpixel(dst, x, y), want) << s.w << "x" << s.h << " at " << x << "," << y;
			}
		destroy_bitmap(src);
		destroy_bitmap(dst);
	}
}

// The codes and the preview of frame as classify_pixel gives them under the settings
// of the moment: the number of pixels that classify_frame gets wrong.
int misclassified(BITMAP *frame, std::vector<unsigned char> &codes)
{
	BITMAP *preview = create_bitmap(frame_width, frame_height);
	classify_frame(frame, preview, codes.data());
	int wrong = 0;
	for (int y = 0; y < frame_height; y++)
		for (int x = 0; x < frame_width; x++) {
			int p = getpixel(frame, x, y);
			const prop_color &want = prop_colors[classify_pixel(getr(p), getg(p), getb(p), color_mode, huerotation,
									  bright, sat, fadecutoff, brightcutoff, satcutoff)];
			wrong += codes[y * frame_width + x] != want.code || getpixel(preview, x, y) != makecol(want.r, want.g, want.b);
		}
	destroy_bitmap(preview);
	return wrong;
}

// Frames classified in turn, one of the seven settings changed between them and
// changed back, as the window's keys change them: each frame as classify_pixel
// gives it under the settings of the moment, though its colours were classified
// under others just before.
TEST(Classes, FramesFollowEveryChangeOfSetting)
{
	default_settings();
	BITMAP *frame = create_bitmap(frame_width, frame_height);
	for (int y = 0; y < frame_height; y++)
		for (int x = 0; x < frame_width; x++) // colours of every kind, some alike
			putpixel(frame, x, y, makecol((x * 37 + y * 11) & 255, (x * y) & 255, (x * 5 + y * 67) & 127));
	std::vector<unsigned char> plain(frame_bytes), changed(frame_bytes);
	EXPECT_EQ(misclassified(frame, plain), 0);
	struct { int *setting; int value; } changes[] = {
		{&color_mode, 1},    {&huerotation, 200}, {&bright, 60},      {&sat, 100},
		{&fadecutoff, 200},  {&brightcutoff, 20}, {&satcutoff, 10},
	};
	for (const auto &c : changes) {
		int was = *c.setting;
		*c.setting = c.value;
		EXPECT_EQ(misclassified(frame, changed), 0) << "changed to " << c.value;
		EXPECT_NE(changed, plain) << "the change to " << c.value << " shows in the frame";
		*c.setting = was;
		EXPECT_EQ(misclassified(frame, changed), 0) << "back from " << c.value;
	}
	destroy_bitmap(frame);
}

struct Pipeline : ::testing::Test {
	scratch tmp;

	void SetUp() override
	{
		default_settings();
		this_frame = create_bitmap(frame_width, frame_height);
		that_frame = create_bitmap(frame_width, frame_height);
		clear_bitmap(this_frame);
		clear_bitmap(that_frame);
		screens_drawn = 0;
		set_paths("source.bmp", "frame.pgf");
	}
	void TearDown() override
	{
		destroy_bitmap(this_frame);
		destroy_bitmap(that_frame);
		this_frame = that_frame = nullptr;
	}
	void set_paths(const std::string &source, const std::string &frame)
	{
		snprintf(filename, sizeof filename, "%s", tmp.path(source).c_str());
		snprintf(file2save, sizeof file2save, "%s", tmp.path(frame).c_str());
	}
	static int died_with(void (*stage)())
	{
		try {
			stage();
		} catch (died &d) {
			return d.code;
		}
		return 0;
	}
	// The frame file's bytes for a source whose pixel (x, y) is src(x, y) after
	// the library decoded it, sampled from a sw x sh source.
	static std::vector<unsigned char> expected_frame(int sw, int sh, const pixel_fn &src)
	{
		std::vector<unsigned char> out;
		for (int y = 0; y < frame_height; y++)
			for (int x = 0; x < frame_width; x++) {
				rgb c = src(sample_index(sw, frame_width, x), sample_index(sh, frame_height, y));
				out.push_back(prop_colors[class_now(c.r, c.g, c.b)].code);
			}
		return out;
	}
};

TEST_F(Pipeline, FrameFileHoldsTheCodesInRowOrder)
{
	write_file(filename, bmp24(160, 96, asymmetric));
	draw_frame();
	convert();
	std::vector<unsigned char> bytes = read_file(file2save);
	ASSERT_EQ(bytes.size(), 15360u);
	EXPECT_EQ(bytes, expected_frame(160, 96, asymmetric));

	rgb top_left = asymmetric(0, 0), row2 = asymmetric(0, 1);
	EXPECT_EQ(bytes[0], prop_colors[class_now(top_left.r, top_left.g, top_left.b)].code);
	EXPECT_EQ(bytes[160], prop_colors[class_now(row2.r, row2.g, row2.b)].code);
	EXPECT_EQ(screens_drawn, 1);
	EXPECT_EQ(tmp.names().size(), 2u); // source and frame, no temporary left over
}

// Every reader and odd sizes and ratios: the file is the classification of the
// sampled, decoded source.  Palette sources arrive widened from six bits.
TEST_F(Pipeline, ReadersAndSizes)
{
	std::vector<rgb> pal(256);
	for (int i = 0; i < 256; i++)
		pal[i] = {i, (i * 5) & 255, 255 - i};
	pal[7] = {128, 128, 128};
	auto index = [](int x, int y) { return (x * 3 + y * 7) % 256; };
	auto paletted = [&](int x, int y) {
		rgb c = pal[index(x, y)];
		return rgb{widened(c.r), widened(c.g), widened(c.b)};
	};
	struct {
		const char *name;
		int w, h;
		std::vector<unsigned char> bytes;
		pixel_fn decoded;
	} cases[] = {
		{"a.bmp", 160, 96, bmp24(160, 96, asymmetric), asymmetric},
		{"b.bmp", 77, 50, bmp24(77, 50, asymmetric), asymmetric},
		{"c.BMP", 333, 97, bmp24(333, 97, asymmetric), asymmetric},
		{"d.tga", 161, 95, tga24(161, 95, asymmetric), asymmetric},
		{"e.bmp", 91, 131, bmp8(91, 131, pal, index), paletted},
		{"f.pcx", 91, 131, pcx8(91, 131, pal, index), paletted},
		{"g.pcx", 640, 480, pcx8(640, 480, pal, index), paletted},
		{"h.bmp", 5, 1, bmp24(5, 1, asymmetric), asymmetric},
	};
	for (auto &c : cases) {
		set_paths(c.name, std::string(c.name) + ".pgf");
		write_file(filename, c.bytes);
		ASSERT_EQ(died_with(convert), 0) << c.name;
		EXPECT_EQ(read_file(file2save), expected_frame(c.w, c.h, c.decoded)) << c.name;
	}
}

TEST_F(Pipeline, PaletteChannelsAreWidenedFromSixBits)
{
	EXPECT_EQ(widened(128), 130);
	EXPECT_EQ(widened(255), 255);
	std::vector<rgb> pal = {{128, 0, 255}};
	for (const char *name : {"grey.pcx", "grey.bmp"}) {
		set_paths(name, "out.pgf");
		auto zero = [](int, int) { return 0; };
		write_file(filename, std::string(name).find("pcx") != std::string::npos ? pcx8(3, 2, pal, zero)
											  : bmp8(3, 2, pal, zero));
		draw_frame();
		int c = getpixel(this_frame, 10, 10);
		EXPECT_EQ(getr(c), 130) << name;
		EXPECT_EQ(getg(c), 0) << name;
		EXPECT_EQ(getb(c), 255) << name;
	}
}

// The offsets tint the left preview, and the right one follows it, but the file
// is classified from the source as it is.
TEST_F(Pipeline, ChannelOffsetsNeverReachTheFile)
{
	write_file(filename, bmp24(160, 96, asymmetric));
	img_r = img_g = img_b = 255;
	draw_frame();
	int white = class_now(255, 255, 255);
	for (int y = 0; y < frame_height; y += 7)
		for (int x = 0; x < frame_width; x += 5) {
			EXPECT_EQ(getpixel(this_frame, x, y), makecol(255, 255, 255));
			const prop_color &p = prop_colors[white];
			EXPECT_EQ(getpixel(that_frame, x, y), makecol(p.r, p.g, p.b));
		}
	convert();
	EXPECT_EQ(read_file(file2save), expected_frame(160, 96, asymmetric));
	EXPECT_EQ(getpixel(this_frame, 3, 4), makecol(asymmetric(3, 4).r, asymmetric(3, 4).g, asymmetric(3, 4).b));

	img_r = -255;
	img_g = 0;
	img_b = 255;
	draw_frame();
	rgb c = asymmetric(30, 20);
	EXPECT_EQ(getpixel(this_frame, 30, 20), makecol(0, c.g, 255));
}

TEST_F(Pipeline, SourceThatCannotBeDecodedEndsTheRun)
{
	struct { const char *name; std::vector<unsigned char> bytes; } cases[] = {
		{"missing.bmp", {}},
		{"noise.bmp", {'B', 'M', 1, 2, 3}},
		{"picture.jpg", bmp24(4, 4, asymmetric)}, // no reader for the extension
	};
	for (auto &c : cases) {
		set_paths(c.name, "out.pgf");
		if (!c.bytes.empty())
			write_file(filename, c.bytes);
		EXPECT_EQ(died_with(draw_frame), err_source) << c.name;
		EXPECT_EQ(died_with(convert), err_source) << c.name;
		EXPECT_TRUE(read_file(file2save).empty()) << c.name;
	}
	filename[0] = 0; // a cancelled selector
	EXPECT_EQ(died_with(draw_frame), err_source);
}

TEST_F(Pipeline, FrameFileThatCannotBeWrittenEndsTheRun)
{
	write_file(filename, bmp24(160, 96, asymmetric));
	for (std::string frame : {std::string(), tmp.path("no/such/folder/out.pgf"), tmp.dir}) {
		snprintf(file2save, sizeof file2save, "%s", frame.c_str());
		EXPECT_EQ(died_with(convert), err_write) << "'" << frame << "'";
		EXPECT_EQ(tmp.names(), std::vector<std::string>{"source.bmp"}) << frame;
	}
}

// A conversion that fails leaves an existing frame file as it was.
TEST_F(Pipeline, FailedConversionKeepsTheOldFrameFile)
{
	std::vector<unsigned char> old(15360, 42);
	write_file(file2save, old);
	write_file(filename, bmp24(160, 96, asymmetric));
	draw_frame();
	unlink(filename); // vanished after the last redraw
	EXPECT_EQ(died_with(convert), err_source);
	EXPECT_EQ(read_file(file2save), old);

	write_file(filename, {'B', 'M', 0, 0}); // back, but damaged
	EXPECT_EQ(died_with(convert), err_source);
	EXPECT_EQ(read_file(file2save), old);
	EXPECT_EQ(tmp.names().size(), 2u);

	write_file(filename, bmp24(160, 96, asymmetric));
	convert();
	EXPECT_EQ(read_file(file2save), expected_frame(160, 96, asymmetric));
}

// Each redraw shows the source as it is on disk at that moment.
TEST_F(Pipeline, RedrawFollowsTheFileOnDisk)
{
	auto red = [](int, int) { return rgb{255, 0, 0}; };
	auto blue = [](int, int) { return rgb{0, 0, 255}; };
	write_file(filename, bmp24(160, 96, red));
	usleep(150 * 1000); // older than the file system's clock tick
	draw_frame();
	draw_frame();
	EXPECT_EQ(getpixel(this_frame, 0, 0), makecol(255, 0, 0));

	write_file(filename, bmp24(160, 96, blue)); // same size, new contents
	draw_frame();
	EXPECT_EQ(getpixel(this_frame, 0, 0), makecol(0, 0, 255));

	std::string other = tmp.path("other.bmp");
	write_file(other, bmp24(160, 96, red));
	ASSERT_EQ(rename(other.c_str(), filename), 0); // replaced
	draw_frame();
	EXPECT_EQ(getpixel(this_frame, 0, 0), makecol(255, 0, 0));

	write_file(filename, bmp24(160, 96, blue));
	usleep(150 * 1000);
	draw_frame();
	draw_frame();
	write_file(filename, bmp24(160, 96, red)); // rewritten right after a redraw
	draw_frame();
	EXPECT_EQ(getpixel(this_frame, 0, 0), makecol(255, 0, 0));

	// written, drawn and rewritten within one tick of the file system's clock
	for (int i = 0; i < 20; i++) {
		write_file(filename, bmp24(160, 96, i % 2 ? red : blue));
		draw_frame();
		ASSERT_EQ(getpixel(this_frame, 0, 0), i % 2 ? makecol(255, 0, 0) : makecol(0, 0, 255)) << i;
	}

	unlink(filename);
	EXPECT_EQ(died_with(draw_frame), err_source);
}

} // namespace
