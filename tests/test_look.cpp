// The look of a converted video: ordered dithering, held codes, the flicker
// figure, the preview clip and the contact sheet, driven frame by frame on clips
// made here (still, noisy, moving, cut, fading) and on grey ramps.
#include <allegro.h>
#include <gtest/gtest.h>
#include <loadpng.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "converter.h"
#include "images.h"
#include "look.h"
#include "menu.h"
#include "batch.h"
#include "batch_run.h"
#include "support.h"

namespace {

// A clip made here: the colour of pixel (x, y) in frame t (from 0).
using clip_fn = std::function<rgb(int x, int y, int t)>;

// A repeatable noise in -amp..amp for pixel, frame and channel.
int noise(int x, int y, int t, int channel, int amp)
{
	uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (t * 83492791u) ^ (channel * 2654435761u);
	h ^= h >> 13;
	h *= 0x5bd1e995u;
	h ^= h >> 15;
	return static_cast<int>(h % (2 * amp + 1)) - amp;
}

int clamp255(int v)
{
	return v < 0 ? 0 : (v > 255 ? 255 : v);
}

struct frames {
	BITMAP *source = create_bitmap(frame_width, frame_height);
	BITMAP *preview = create_bitmap(frame_width, frame_height);
	std::vector<unsigned char> codes = std::vector<unsigned char>(frame_bytes);
	~frames()
	{
		destroy_bitmap(source);
		destroy_bitmap(preview);
	}
	void paint(const clip_fn &clip, int t)
	{
		for (int y = 0; y < frame_height; y++)
			for (int x = 0; x < frame_width; x++) {
				rgb c = clip(x, y, t);
				putpixel(source, x, y, makecol32(c.r, c.g, c.b));
			}
	}
};

// The codes of every frame of a clip under the current settings, as the batch
// classifies a video: one start, then frame after frame.
std::vector<std::vector<unsigned char>> convert_clip(const clip_fn &clip, int count)
{
	frames f;
	std::vector<std::vector<unsigned char>> out;
	look_state look = start_look();
	for (int t = 0; t < count; t++) {
		f.paint(clip, t);
		classify_look(look, f.source, f.preview, f.codes.data());
		out.push_back(f.codes);
	}
	return out;
}

// Each frame on its own, pixel by pixel through classify_pixel and the palette's
// codes, as the window classifies it.
std::vector<std::vector<unsigned char>> window_clip(const clip_fn &clip, int count)
{
	frames f;
	std::vector<std::vector<unsigned char>> out;
	for (int t = 0; t < count; t++) {
		f.paint(clip, t);
		for (int y = 0; y < frame_height; y++)
			for (int x = 0; x < frame_width; x++) {
				int c = getpixel(f.source, x, y);
				f.codes[y * frame_width + x] =
					static_cast<unsigned char>(prop_colors[class_now(getr32(c), getg32(c), getb32(c))].code);
			}
		out.push_back(f.codes);
	}
	return out;
}

flicker_figure flicker_of(const std::vector<std::vector<unsigned char>> &codes, FILE *report = nullptr)
{
	flicker_state flicker = start_flicker(report, "a, \"b\".mp4");
	for (size_t t = 0; t < codes.size(); t++)
		add_flicker_frame(flicker, codes[t].data(), t / 25.0);
	return flicker_result(flicker);
}

// the clips
rgb still(int x, int y, int)
{
	return asymmetric(x, y);
}
rgb noisy(int x, int y, int t)
{
	rgb c = asymmetric(x, y);
	return {clamp255(c.r + noise(x, y, t, 0, 8)), clamp255(c.g + noise(x, y, t, 1, 8)),
		clamp255(c.b + noise(x, y, t, 2, 8))};
}
rgb moving(int x, int y, int t) // a bright bar crossing a dark ground, with noise
{
	bool bar = (x - 6 * t + 320) % 40 < 12;
	rgb c = bar ? rgb{230, 200, 40} : rgb{20, 40, 120};
	return {clamp255(c.r + noise(x, y, t, 0, 6)), clamp255(c.g + noise(x, y, t, 1, 6)),
		clamp255(c.b + noise(x, y, t, 2, 6))};
}
rgb cut(int x, int y, int t) // one picture, then at frame 5 another
{
	rgb c = asymmetric(t < 5 ? x : 159 - x, t < 5 ? y : 95 - y);
	return t < 5 ? c : rgb{255 - c.r, c.b, c.g};
}
rgb fading(int, int, int t) // a grey brightening by one level a frame
{
	return {40 + t, 40 + t, 40 + t};
}

struct Look : ::testing::Test {
	void SetUp() override
	{
		default_settings();
		dither_amount = 0;
		steady_range = 0;
	}
	void TearDown() override
	{
		dither_amount = 0;
		steady_range = 0;
	}
};

// ---- identity -----------------------------------------------------------------

TEST_F(Look, BothAtZeroClassifyEveryFrameAsTheWindowDoes)
{
	for (const clip_fn &clip : {clip_fn(still), clip_fn(noisy), clip_fn(moving), clip_fn(cut)})
		EXPECT_EQ(convert_clip(clip, 8), window_clip(clip, 8));
}

TEST_F(Look, SettingsStillApplyUnderDitherAndSteady)
{
	// mono, hue and brightness reach the classifier through both options
	color_mode = 1;
	bright = 40;
	steady_range = 4;
	dither_amount = 0;
	EXPECT_EQ(convert_clip(still, 3), window_clip(still, 3));
}

// ---- dithering ------------------------------------------------------------------

TEST_F(Look, DitherPatternIsFixedBalancedAndBounded)
{
	for (int amount : {0, 1, 16, 32, 64}) {
		std::set<int> values;
		int sum = 0;
		for (int y = 0; y < 4; y++)
			for (int x = 0; x < 4; x++) {
				int d = dither_offset(x, y, amount);
				EXPECT_EQ(d, dither_offset(x + 4, y + 8, amount)) << "tied to position, period 4";
				EXPECT_LE(std::abs(d), amount / 2);
				values.insert(d);
				sum += d;
			}
		EXPECT_EQ(sum, 0) << amount;
		if (amount >= 32) {
			EXPECT_EQ(values.size(), 16u) << "every threshold its own offset";
		}
		if (amount == 0) {
			EXPECT_EQ(values, std::set<int>{0});
		}
	}
}

// Block averages over 8 columns of the preview's grey along a horizontal ramp.
std::vector<double> ramp_blocks()
{
	frames f;
	f.paint([](int x, int, int) { return rgb{48 + x, 48 + x, 48 + x}; }, 0);
	look_state look = start_look();
	classify_look(look, f.source, f.preview, f.codes.data());
	std::vector<double> blocks;
	for (int b = 0; b < frame_width / 8; b++) {
		double sum = 0;
		for (int y = 0; y < frame_height; y++)
			for (int x = b * 8; x < b * 8 + 8; x++)
				sum += getr32(getpixel(f.preview, x, y));
		blocks.push_back(sum / (8 * frame_height));
	}
	return blocks;
}

TEST_F(Look, DitherTurnsARampsFlatBandsIntoSteps)
{
	struct {
		int amount;
		size_t at_least, at_most; // distinct block averages
	} cases[] = {
		{0, 1, 6},    // the plain conversion: a band per grey level
		{32, 12, 20}, // dithered: a step almost every block
		{64, 12, 20},
	};
	for (const auto &c : cases) {
		dither_amount = c.amount;
		std::vector<double> blocks = ramp_blocks();
		std::set<double> distinct(blocks.begin(), blocks.end());
		EXPECT_GE(distinct.size(), c.at_least) << c.amount;
		EXPECT_LE(distinct.size(), c.at_most) << c.amount;
		for (size_t i = 1; i < blocks.size(); i++)
			EXPECT_LE(blocks[i - 1], blocks[i]) << "in order, block " << i << ", dither " << c.amount;
	}
}

TEST_F(Look, DitherOnAStillClipNeverFlickers)
{
	dither_amount = 24;
	std::vector<std::vector<unsigned char>> codes = convert_clip(still, 6);
	EXPECT_NE(codes[0], window_clip(still, 1)[0]) << "the dither did change the frame";
	flicker_figure f = flicker_of(codes);
	EXPECT_EQ(f.mean, 0);
	EXPECT_EQ(f.cuts, 0);
}

// ---- held codes -----------------------------------------------------------------

// The share of pixels whose code changed, for each frame after the first.
std::vector<double> changed_shares(const std::vector<bytes> &frames)
{
	std::vector<double> out;
	for (size_t t = 1; t < frames.size(); t++) {
		int n = 0;
		for (int i = 0; i < frame_bytes; i++)
			n += frames[t][i] != frames[t - 1][i];
		out.push_back(double(n) / frame_bytes);
	}
	return out;
}

// Which changes are scene cuts: over half of the pixels, and at least twice the
// median of the changes of the two frames on each side (those there are).
std::vector<bool> scene_cuts(const std::vector<double> &shares)
{
	std::vector<bool> out;
	for (size_t i = 0; i < shares.size(); i++) {
		std::vector<double> around;
		for (size_t j = i < 2 ? 0 : i - 2; j <= i + 2 && j < shares.size(); j++)
			if (j != i)
				around.push_back(shares[j]);
		std::sort(around.begin(), around.end());
		size_t n = around.size();
		double median = n == 0 ? 0 : n % 2 ? around[n / 2] : (around[n / 2 - 1] + around[n / 2]) / 2;
		out.push_back(shares[i] > 0.5 && shares[i] >= 2 * median);
	}
	return out;
}

// The share of pixels that changed code, summed over the clip's frame pairs.
double changes(const std::vector<std::vector<unsigned char>> &codes)
{
	double n = 0;
	for (double s : changed_shares(codes))
		n += s;
	return n;
}

TEST_F(Look, SteadyHoldsNoiseAndPassesRealChanges)
{
	struct {
		const char *clip;
		clip_fn fn;
		double kept_at_least, kept_at_most; // changes with --steady 8 over changes without
	} cases[] = {
		{"still with noise", noisy, 0, 0.1},
		{"moving bar", moving, 0.5, 1.2},
		{"cut", cut, 0.9, 1.0},
	};
	for (const auto &c : cases) {
		double plain = changes(window_clip(c.fn, 20));
		steady_range = 8;
		double steady = changes(convert_clip(c.fn, 20));
		steady_range = 0;
		ASSERT_GT(plain, 0) << c.clip;
		EXPECT_GE(steady / plain, c.kept_at_least) << c.clip;
		EXPECT_LE(steady / plain, c.kept_at_most) << c.clip;
	}
}

TEST_F(Look, SteadyClassifiesACutAtOnce)
{
	steady_range = 16;
	std::vector<std::vector<unsigned char>> steady = convert_clip(cut, 7), plain = window_clip(cut, 7);
	for (int t : {0, 5, 6})
		EXPECT_EQ(steady[t], plain[t]) << "frame " << t;
}

TEST_F(Look, SteadyFollowsASlowFade)
{
	// one level a frame, range 8: the held code may lag, but never by more than
	// twice the range, and the fade's end is reached
	steady_range = 8;
	std::vector<std::vector<unsigned char>> steady = convert_clip(fading, 120), plain = window_clip(fading, 120);
	int behind = 0, longest = 0;
	for (size_t t = 0; t < steady.size(); t++) {
		behind = steady[t] == plain[t] ? 0 : behind + 1;
		longest = std::max(longest, behind);
	}
	EXPECT_LE(longest, 2 * 8 + 1);
	EXPECT_EQ(steady.back(), plain.back());
}

TEST_F(Look, StartLookForgetsTheLastVideo)
{
	steady_range = 255; // holds everything once held
	convert_clip(still, 2);
	std::vector<std::vector<unsigned char>> next = convert_clip(cut, 6);
	EXPECT_EQ(next[0], window_clip(cut, 1)[0]);
}

// ---- the flicker figure ------------------------------------------------------------

// Frames whose codes change in the first n pixels of each step.
std::vector<std::vector<unsigned char>> changing(const std::vector<int> &changed)
{
	std::vector<std::vector<unsigned char>> out(1, std::vector<unsigned char>(frame_bytes, 2));
	for (int n : changed) {
		out.push_back(out.back());
		for (int i = 0; i < n; i++)
			out.back()[i] ^= 1;
	}
	return out;
}

TEST_F(Look, FlickerFigureCountsChangesAndLeavesOutCuts)
{
	const int p = frame_bytes / 100; // one percent of the pixels
	const double q = double(p) / frame_bytes;
	struct {
		const char *clip;
		std::vector<int> changed; // pixels changed at each step
		double mean, p95;
		int64_t cuts;
	} cases[] = {
		{"still", {0, 0, 0, 0}, 0, 0, 0},
		{"a tenth every frame", {10 * p, 10 * p, 10 * p}, 0.10, 0.10, 0},
		{"one cut left out", {2 * p, frame_bytes, 2 * p, 2 * p}, 0.02, 0.02, 1},
		{"half is no cut", {frame_bytes / 2, 0}, 0.25, 0.5, 0},
		{"a cut as the first change", {frame_bytes, 2 * p, 2 * p, 2 * p}, 0.02, 0.02, 1},
		{"a cut as the last change", {2 * p, 2 * p, 2 * p, frame_bytes}, 0.02, 0.02, 1},
		{"a flash: two cuts in a row", {2 * p, 2 * p, frame_bytes, frame_bytes, 2 * p, 2 * p}, 0.02, 0.02, 2},
		{"shimmer over half is flicker", {52 * p, 54 * p, 50 * p, 53 * p, 51 * p, 52 * p}, 52 * q, 54 * q, 0},
		{"a cut in changes of a fifth", {20 * p, 20 * p, 20 * p, 60 * p, 20 * p, 20 * p}, 20 * q, 20 * q, 1},
		{"all of it among changes of 60%", {60 * p, 60 * p, frame_bytes, 60 * p, 60 * p}, (240 * q + 1) / 5, 1.0, 0},
		{"a lone change of all", {frame_bytes}, 0, 0, 1},
		{"twenty steps, one high", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40 * p}, 0.02, 0, 0},
		{"ten steps, one high", {0, 0, 0, 0, 0, 0, 0, 0, 0, 40 * p}, 0.04, 0.40, 0},
	};
	for (const auto &c : cases) {
		flicker_figure f = flicker_of(changing(c.changed));
		EXPECT_EQ(f.frames, int64_t(c.changed.size() + 1)) << c.clip;
		EXPECT_EQ(f.counted, int64_t(c.changed.size()) - c.cuts) << c.clip;
		EXPECT_EQ(f.cuts, c.cuts) << c.clip;
		EXPECT_NEAR(f.mean, c.mean, 1e-3) << c.clip;
		EXPECT_NEAR(f.p95, c.p95, 2e-3) << c.clip;
	}
}

TEST_F(Look, FlickerReportHasARowAFrame)
{
	scratch tmp;
	FILE *f = fopen(tmp.path("r.csv").c_str(), "w");
	ASSERT_TRUE(f);
	fputs(flicker_header, f);
	flicker_of(changing({frame_bytes / 4, frame_bytes}), f);
	fclose(f);
	std::vector<unsigned char> text = read_file(tmp.path("r.csv"));
	EXPECT_EQ(std::string(text.begin(), text.end()),
		  "video,frame,time,changed,cut,error,error95,settings\n"
		  "\"a, \"\"b\"\".mp4\",1,0.000,,,,,\n"
		  "\"a, \"\"b\"\".mp4\",2,0.040,0.250000,no,,,\n"
		  "\"a, \"\"b\"\".mp4\",3,0.080,1.000000,yes,,,\n");
}

TEST_F(Look, ReportRowsOfCutsWaitForTheFramesAfter)
{
	// shimmer over half, then a cut to a still picture: each row says what the
	// frames on both sides made of it
	const int p = frame_bytes / 100;
	scratch tmp;
	FILE *f = fopen(tmp.path("r.csv").c_str(), "w");
	ASSERT_TRUE(f);
	flicker_figure fig = flicker_of(changing({52 * p, 53 * p, 51 * p, frame_bytes, 0, 0, 0}), f);
	fclose(f);
	std::vector<unsigned char> text = read_file(tmp.path("r.csv"));
	std::string rows(text.begin(), text.end());
	EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 8) << rows;
	size_t cut = rows.find(",5,0.160,1.000000,yes,,,\n");
	EXPECT_NE(cut, std::string::npos) << rows;
	EXPECT_EQ(rows.find(",yes,"), rows.rfind(",yes,")) << "one cut:\n" << rows;
	EXPECT_NE(rows.find(",2,0.040,0.517969,no,,,\n"), std::string::npos) << rows;
	EXPECT_EQ(fig.cuts, 1);
	EXPECT_NEAR(fig.mean, (52 + 53 + 51) * double(p) / frame_bytes / 6, 1e-6);
}

TEST_F(Look, FlickerLineSaysTheFigure)
{
	EXPECT_EQ(flicker_line({250, 248, 1, 0.0123, 0.0456}),
		  "flicker 1.23% of pixels a frame (95th percentile 4.56%), 1 cut, 250 frames");
	EXPECT_EQ(flicker_line({1, 0, 0, 0, 0}), "flicker 0.00% of pixels a frame (95th percentile 0.00%), 0 cuts, 1 frame");
}

// ---- the preview clip ---------------------------------------------------------------

std::string probed(const std::string &path, const std::string &entries)
{
	std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries " + entries +
			  " -of default=nw=1:nk=1 '" + path + "'";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[256];
	while (p && fgets(buf, sizeof buf, p))
		out += buf;
	if (p)
		pclose(p);
	return out;
}

// Frames with every palette entry, in tiles that move a pixel a frame.
rgb palette_tiles(int x, int y, int t)
{
	int i = ((x + t) / 10 % 16 + y / 12 * 16) % palette_size;
	return {prop_colors[i].r, prop_colors[i].g, prop_colors[i].b};
}

// The largest channel difference between a decoded picture's pixels (w wide,
// rgb24) from frame column left on and the frame pixels they enlarge.
int worst_level(const std::vector<unsigned char> &got, int w, const std::function<rgb(int x, int y)> &frame, int left)
{
	int worst = 0;
	for (int y = 0; y < frame_height * clip_scale; y++)
		for (int x = 0; x < frame_width * clip_scale; x++) {
			rgb c = frame(x / clip_scale, y / clip_scale);
			const unsigned char *px = &got[(size_t(y) * w + left * clip_scale + x) * 3];
			worst = std::max({worst, std::abs(px[0] - c.r), std::abs(px[1] - c.g), std::abs(px[2] - c.b)});
		}
	return worst;
}

int worst_level(const std::vector<unsigned char> &got, int w, BITMAP *frame, int left)
{
	return worst_level(got, w, [frame](int x, int y) {
		int c = getpixel(frame, x, y);
		return rgb{getr32(c), getg32(c), getb32(c)};
	}, left);
}

TEST_F(Look, ClipShowsEveryFrameInThePreviewColours)
{
	scratch tmp;
	struct {
		bool side;
		clip_fn clip;
		int w; // of the clip
	} cases[] = {
		{false, palette_tiles, 640},
		{true, moving, 1280},
	};
	for (const auto &c : cases) {
		std::string path = tmp.path(c.side ? "side.partial" : "alone.partial"); // named by the caller
		std::string why;
		preview_clip *clip = open_clip(path, c.side, 25, 2, why);
		ASSERT_TRUE(clip) << why;
		frames f;
		std::vector<std::vector<unsigned char>> want_source, want_result;
		for (int t = 0; t < 6; t++) {
			f.paint(c.clip, t);
			classify_frame(f.source, f.preview, nullptr);
			ASSERT_EQ(add_clip_frame(clip, f.source, f.preview), "");
		}
		ASSERT_EQ(close_clip(clip), "");
		EXPECT_EQ(probed(path, "stream=codec_name,width,height,pix_fmt,r_frame_rate"),
			  "h264\n" + std::to_string(c.w) + "\n384\nyuv420p\n25/2\n");
		std::vector<std::vector<unsigned char>> got = decoded(path, c.w, 384);
		ASSERT_EQ(got.size(), 6u);
		for (int t = 0; t < 6; t++) {
			f.paint(c.clip, t);
			classify_frame(f.source, f.preview, nullptr);
			EXPECT_LE(worst_level(got[t], c.w, f.preview, c.side ? frame_width : 0), 6) << "frame " << t;
			if (c.side) {
				EXPECT_LE(worst_level(got[t], c.w, f.source, 0), 8) << "source, frame " << t;
			}
		}
	}
}

// Frames whose every pixel is another colour each frame, the hardest detail for
// the encoder: every pixel of the clip stays within the 5 levels the README gives.
TEST_F(Look, ClipOfNoiseStaysWithinFiveLevels)
{
	scratch tmp;
	auto every_colour = [](int x, int y, int t) {
		return rgb{128 + noise(x, y, t, 0, 127), 128 + noise(x, y, t, 1, 127), 128 + noise(x, y, t, 2, 127)};
	};
	std::string path = tmp.path("noise.partial"), why;
	preview_clip *clip = open_clip(path, false, 25, 1, why);
	ASSERT_TRUE(clip) << why;
	frames f;
	for (int t = 0; t < 30; t++) {
		f.paint(every_colour, t);
		classify_frame(f.source, f.preview, nullptr);
		ASSERT_EQ(add_clip_frame(clip, f.source, f.preview), "");
	}
	ASSERT_EQ(close_clip(clip), "");
	std::vector<std::vector<unsigned char>> got = decoded(path, 640, 384);
	ASSERT_EQ(got.size(), 30u);
	for (int t = 0; t < 30; t++) {
		f.paint(every_colour, t);
		classify_frame(f.source, f.preview, nullptr);
		EXPECT_LE(worst_level(got[t], 640, f.preview, 0), 5) << "frame " << t;
	}
}

TEST_F(Look, ClipThatCannotBeWrittenSaysWhy)
{
	std::string why;
	EXPECT_EQ(open_clip("/nonexistent-folder/x.mp4", false, 25, 1, why), nullptr);
	EXPECT_NE(why, "");
}

// ---- the contact sheet ----------------------------------------------------------------

// A clip whose frame t is one colour (t in red and green), so the sheet tells which frames it shows.
rgb numbered(int, int, int t)
{
	return {t % 256, t / 256, 100};
}

TEST_F(Look, SheetShowsTwelveFramesSpreadEvenly)
{
	scratch tmp;
	struct {
		int frames;
		int shown;
	} cases[] = {{5, 5}, {12, 12}, {25, 12}, {125, 12}, {600, 12}};
	for (const auto &c : cases) {
		contact_sheet kept = start_sheet();
		frames f;
		for (int t = 0; t < c.frames; t++) {
			f.paint(numbered, t);
			classify_frame(f.source, f.preview, nullptr);
			add_sheet_frame(kept, f.source, f.preview, t + 1, t / 25.0);
		}
		std::string path = tmp.path("sheet.partial");
		ASSERT_EQ(write_sheet(kept, open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), path, stamp_start), "");
		BITMAP *sheet = load_png(path.c_str(), nullptr);
		ASSERT_TRUE(sheet);
		EXPECT_EQ(sheet->w, 8 + 3 * (320 + 8));
		EXPECT_EQ(sheet->h, 8 + 4 * (96 + 12 + 8));
		std::vector<int> shown; // frame numbers, read off each tile's source half
		for (int k = 0; k < 12; k++) {
			int c0 = getpixel(sheet, 8 + k % 3 * 328 + 80, 8 + k / 3 * 116 + 48);
			if (getb32(c0) == 100)
				shown.push_back(getr32(c0) + 256 * getg32(c0));
		}
		destroy_bitmap(sheet);
		ASSERT_EQ(int(shown.size()), c.shown) << c.frames << " frames";
		for (size_t k = 1; k < shown.size(); k++) {
			EXPECT_GT(shown[k], shown[k - 1]) << c.frames << " frames";
			int step = c.frames / 12;
			EXPECT_NEAR(shown[k] - shown[k - 1], step < 1 ? 1 : step, step / 4 + 1) << "evenly, " << c.frames << " frames";
		}
		EXPECT_LE(shown.front(), c.frames / 12) << "from the start";
		EXPECT_GE(shown.back(), c.frames - c.frames / 12 - 1 - c.frames / 24) << "to the end";
	}
}

// The caption under tile k of a sheet: whether each pixel is lit.
std::vector<bool> caption_of(BITMAP *sheet, int k)
{
	std::vector<bool> lit;
	for (int y = 96; y < 96 + 12; y++)
		for (int x = 0; x < 320; x++)
			lit.push_back(getr32(getpixel(sheet, 8 + k % 3 * 328 + x, 8 + k / 3 * 116 + y)) > 128);
	return lit;
}

TEST_F(Look, SheetCaptionsSayFrameAndTime)
{
	struct {
		int64_t number;
		double seconds;
		const char *caption;
	} cases[] = {
		// number  seconds          caption
		{1,        0,               "#1  0:00:00.00"},
		{73,       72 / 25.0,       "#73  0:00:02.88"},
		{473,      472 / 25.0,      "#473  0:00:18.88"},
		{1799,     1798 * 1001 / 30000.0, "#1799  0:00:59.99"},
		{90001,    3600 + 62.5,     "#90001  1:01:02.50"},
	};
	contact_sheet kept = start_sheet();
	frames f;
	f.paint(still, 0);
	for (const auto &c : cases)
		add_sheet_frame(kept, f.source, f.source, c.number, c.seconds);
	scratch tmp;
	ASSERT_EQ(write_sheet(kept, open(tmp.path("sheet.partial").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
			      tmp.path("sheet.partial"), stamp_start), "");
	BITMAP *sheet = load_png(tmp.path("sheet.partial").c_str(), nullptr);
	ASSERT_TRUE(sheet);
	// each caption as the library's font draws the text, where the tile's caption goes
	BITMAP *want = create_bitmap_ex(32, sheet->w, sheet->h);
	clear_to_color(want, 0);
	for (size_t k = 0; k < std::size(cases); k++) {
		textout_ex(want, font, cases[k].caption, 8 + k % 3 * 328, 8 + k / 3 * 116 + 96 + 3, makecol32(255, 255, 255), -1);
		EXPECT_TRUE(caption_of(sheet, k) == caption_of(want, k)) << cases[k].caption;
	}
	destroy_bitmap(want);
	destroy_bitmap(sheet);
}

// ---- the batch converter, on stills ---------------------------------------------------


rgb grey_ramp(int x, int)
{
	return {48 + x, 48 + x, 48 + x};
}

TEST_F(Look, StillsTakeTheLookSettings)
{
	scratch tmp;
	write_file(tmp.path("ramp.bmp"), bmp24(frame_width, frame_height, grey_ramp));
	frames f;
	f.paint([](int x, int y, int) { return grey_ramp(x, y); }, 0);
	struct {
		std::vector<std::string> flags;
		int dither;
	} cases[] = {
		{{}, 0},
		{{"--dither=0", "--steady=0"}, 0},
		{{"--steady", "40"}, 0}, // a still holds nothing from anything before
		{{"--dither", "32"}, 32},
		{{"--dither=64", "--steady=8"}, 64},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = c.flags;
		args.insert(args.end(), {"--quiet", "-o", tmp.path("out"), tmp.path("ramp.bmp")});
		ASSERT_EQ(run_batch(args).status, 0);
		dither_amount = c.dither;
		look_state look = start_look();
		classify_look(look, f.source, nullptr, f.codes.data());
		dither_amount = 0;
		EXPECT_EQ(read_file(tmp.path("out/ramp.pgf")), f.codes) << c.flags.size() << " flags, dither " << c.dither;
		unlink(tmp.path("out/ramp.pgf").c_str());
	}
	rmdir(tmp.path("out").c_str());
}

TEST_F(Look, StillPreviewsAreCompressedFast)
{
	scratch tmp;
	write_file(tmp.path("a.bmp"), bmp24(frame_width, frame_height, asymmetric));
	ASSERT_EQ(run_batch({"--preview", "--quiet", "-o", tmp.dir, tmp.path("a.bmp")}).status, 0);
	std::vector<unsigned char> png = read_file(tmp.path("a.preview.png"));
	static const unsigned char idat[] = {'I', 'D', 'A', 'T'};
	auto at = std::search(png.begin(), png.end(), std::begin(idat), std::end(idat));
	ASSERT_LE(at + 6, png.end());
	EXPECT_EQ(at[4], 0x78);
	EXPECT_EQ(at[5] >> 6, 0) << "the zlib stream says: fastest level";
}

TEST_F(Look, BadLookFlagsAreRefused)
{
	for (const std::vector<std::string> &flags : std::vector<std::vector<std::string>>{
		     {"--dither", "65"}, {"--dither=-1"}, {"--steady", "256"}, {"--steady=x"}, {"--preview=big"}, {"--report="}}) {
		std::vector<std::string> args = flags;
		args.insert(args.end(), {"-o", "/tmp/never-made-by-look-tests", "x.bmp"});
		result r = run_batch(args);
		EXPECT_EQ(r.status, 2) << flags[0];
		EXPECT_NE(r.err.find(flags[0].substr(0, flags[0].find('='))), std::string::npos) << r.err;
	}
}

// ---- the batch converter, on videos ---------------------------------------------------

// The clips, made with ffmpeg's sources at the frame's size, so that the sampler
// takes each pixel as the ffmpeg program decodes it.
struct clip_recipe {
	const char *name, *args;
} const recipes[] = {
	// name          ffmpeg arguments before the output file
	{"moving.mp4",  "-f lavfi -i testsrc2=size=160x96:rate=10 -frames:v 12 -c:v libx264 -pix_fmt yuv420p"},
	{"fractal.mkv", "-f lavfi -i mandelbrot=size=160x96:rate=10 -frames:v 12 -c:v ffv1"},
	{"noisy.mkv",   "-f lavfi -i mandelbrot=size=160x96:rate=10 -vf "
			"trim=end_frame=1,loop=loop=-1:size=1,noise=alls=8:allf=t -frames:v 12 -c:v ffv1"},
	{"still.mkv",   "-f lavfi -i mandelbrot=size=160x96:rate=10 -vf trim=end_frame=1,loop=loop=-1:size=1 "
			"-frames:v 12 -c:v ffv1"},
	{"cut.mkv",     "-f lavfi -i testsrc2=size=160x96:rate=10 -vf \"negate=enable='gte(n,6)'\" -frames:v 12 -c:v ffv1"},
	// a moving picture, then from frame 9 its negative, darker and a third round the hue circle on
	{"scenes.mkv",  "-f lavfi -i testsrc2=size=160x96:rate=10 -vf \"negate=enable='gte(n,8)',"
			"hue=h=120:b=-1:enable='gte(n,8)'\" -frames:v 18 -c:v ffv1"},
	// a camera moving on over a fractal: half of the pixels and more change, frame after frame
	{"pan.avi",     "-f lavfi -i \"mandelbrot=size=2560x384:rate=25,trim=end_frame=1,loop=loop=-1:size=1,"
			"crop=640:384:x='n*24':y=0\" -frames:v 60 -c:v mjpeg -q:v 5"},
};

// The frame pixel's preview colour for each code.
std::vector<rgb> colour_of_code()
{
	std::vector<rgb> out(256, rgb{-1, -1, -1});
	for (int i = 0; i < palette_size; i++)
		out[prop_colors[i].code] = {prop_colors[i].r, prop_colors[i].g, prop_colors[i].b};
	return out;
}

// One batch run on videos: its folder, where the clips are made.
struct LookVideo : Look {
	scratch tmp;
	~LookVideo() override { system(("rm -rf '" + tmp.dir + "'/*").c_str()); }

	// the clip named so in recipes[], copied into folder (from tmp) once
	std::string clip(const std::string &name, const std::string &folder = "")
	{
		std::string dir = folder.empty() ? tmp.dir : tmp.path(folder);
		mkdir(dir.c_str(), 0777);
		std::string path = dir + "/" + name;
		if (access(path.c_str(), F_OK) == 0)
			return path;
		static scratch made; // each recipe's clip, made once for all the tests
		std::string kept = made.path(name);
		for (const clip_recipe &r : recipes)
			if (name == r.name && access(kept.c_str(), F_OK) != 0) {
				EXPECT_TRUE(ffmpeg(std::string(r.args) + " " + kept)) << name;
			}
		write_file(path, read_file(kept));
		return path;
	}
};

std::string stem(const std::string &path)
{
	std::string s = path.substr(path.rfind('/') + 1);
	return s.substr(0, s.rfind('.'));
}

// The frames the batch wrote: OUTDIR/<stem>/NNNNNN.pgf in order, or the stream file cut into frames.
std::vector<bytes> frame_files(const std::string &outdir, const std::string &stem)
{
	std::vector<bytes> out;
	bytes all = read_file(outdir + "/" + stem + ".pgf");
	for (size_t at = 0; at + frame_bytes <= all.size(); at += frame_bytes)
		out.emplace_back(all.begin() + at, all.begin() + at + frame_bytes);
	for (int n = 1;; n++) {
		char name[32];
		snprintf(name, sizeof name, "/%06d.pgf", n);
		bytes f = read_file(outdir + "/" + stem + name);
		if (f.empty())
			return out;
		out.push_back(f);
	}
}

// the figures of a flicker line, as printed
struct said_flicker {
	bool found;
	double mean, p95; // in percent
	long cuts, frames;
};

// The flicker line about path in err: exactly one.
said_flicker flicker_said(const std::string &err, const std::string &path)
{
	said_flicker f{false, 0, 0, 0, 0};
	std::string start = "quillmoss-batch: " + path + ": flicker ";
	size_t at = err.find(start);
	if (at == std::string::npos || err.find(start, at + 1) != std::string::npos)
		return f;
	f.found = sscanf(err.c_str() + at + start.size(), "%lf%% of pixels a frame (95th percentile %lf%%), %ld cut%*[s,] %ld frames",
			 &f.mean, &f.p95, &f.cuts, &f.frames) == 4;
	return f;
}

TEST_F(LookVideo, PreviewClipShowsTheConvertedFrames)
{
	const std::vector<rgb> colour = colour_of_code();
	struct {
		const char *clip;
		std::vector<std::string> flags;
		int w;            // of the preview clip
		const char *rate; // its frame rate
		size_t frames;
	} cases[] = {
		// clip          flags                                              w     rate    frames
		{"moving.mp4",  {"--preview"},                                     640,  "10/1", 12},
		{"fractal.mkv", {"--preview=side"},                                1280, "10/1", 12},
		{"moving.mp4",  {"--preview", "--fps", "5", "--stream"},           640,  "5/1",  6},
		{"noisy.mkv",   {"--preview=side", "--steady", "8", "--dither", "16"}, 1280, "10/1", 12},
	};
	int n = 0;
	for (const auto &c : cases) {
		// the source in the output folder: the clip must never take its name
		std::string folder = "case" + std::to_string(n++), path = clip(c.clip, folder), out = tmp.path(folder);
		bytes source = read_file(path);
		std::vector<std::string> args = c.flags;
		args.insert(args.end(), {"--quiet", "-o", out, path});
		result r = run_batch(args);
		ASSERT_EQ(r.status, 0) << r.err;
		std::string what = std::string(c.clip) + " " + c.flags[0];
		bool stream = std::find(c.flags.begin(), c.flags.end(), "--stream") != c.flags.end();
		std::string s = stem(path);
		std::vector<std::string> want = {stream ? s + ".pgf" : s, c.clip, s + ".preview.mp4"};
		std::sort(want.begin(), want.end());
		EXPECT_EQ(names_in(out), want) << what;
		EXPECT_TRUE(read_file(path) == source) << "the source as it was";

		std::string clip_path = out + "/" + s + ".preview.mp4";
		EXPECT_EQ(probed(clip_path, "stream=codec_name,width,height,pix_fmt,r_frame_rate"),
			  "h264\n" + std::to_string(c.w) + "\n384\nyuv420p\n" + c.rate + "\n") << what;
		std::vector<bytes> frames = frame_files(out, s), got = decoded(clip_path, c.w, 384);
		ASSERT_EQ(frames.size(), c.frames) << what;
		ASSERT_EQ(got.size(), frames.size()) << what << ": a picture for each frame file";
		std::vector<bytes> sources = decoded(path, frame_width, frame_height);
		for (size_t t = 0; t < frames.size(); t++) {
			auto result = [&](int x, int y) { return colour[frames[t][y * frame_width + x]]; };
			EXPECT_LE(worst_level(got[t], c.w, result, c.w == 640 ? 0 : frame_width), 6)
				<< what << ", frame " << t + 1;
			if (c.w == 640)
				continue;
			const bytes &src = sources.at(t);
			auto sampled = [&](int x, int y) {
				const unsigned char *p = &src[(y * frame_width + x) * 3];
				return rgb{p[0], p[1], p[2]};
			};
			EXPECT_LE(worst_level(got[t], c.w, sampled, 0), 8) << what << ", source of frame " << t + 1;
		}
	}
}

TEST_F(LookVideo, SheetShowsTheSourceBesideTheFrameFiles)
{
	const std::vector<rgb> colour = colour_of_code();
	std::string path = clip("fractal.mkv"), out = tmp.path("out");
	result r = run_batch({"--sheet", "--quiet", "-o", out, path});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(names_in(out), (std::vector<std::string>{"fractal", "fractal.sheet.png"}));
	std::vector<bytes> frames = frame_files(out, "fractal"), sources = decoded(path, frame_width, frame_height);
	ASSERT_EQ(frames.size(), 12u);
	ASSERT_EQ(sources.size(), 12u);
	BITMAP *sheet = load_png((out + "/fractal.sheet.png").c_str(), nullptr);
	ASSERT_TRUE(sheet);
	EXPECT_EQ(sheet->w, 8 + 3 * (320 + 8));
	EXPECT_EQ(sheet->h, 8 + 4 * (96 + 12 + 8));
	// twelve frames: every one, in order, left to right and down
	for (int k = 0; k < 12; k++) {
		int x0 = 8 + k % 3 * 328, y0 = 8 + k / 3 * 116, wrong_source = 0, wrong_result = 0;
		for (int y = 0; y < frame_height; y++)
			for (int x = 0; x < frame_width; x++) {
				const unsigned char *s = &sources[k][(y * frame_width + x) * 3];
				rgb want = colour[frames[k][y * frame_width + x]];
				int a = getpixel(sheet, x0 + x, y0 + y), b = getpixel(sheet, x0 + frame_width + x, y0 + y);
				wrong_source += getr32(a) != s[0] || getg32(a) != s[1] || getb32(a) != s[2];
				wrong_result += getr32(b) != want.r || getg32(b) != want.g || getb32(b) != want.b;
			}
		EXPECT_EQ(wrong_source, 0) << "tile " << k;
		EXPECT_EQ(wrong_result, 0) << "tile " << k;
	}
	destroy_bitmap(sheet);
}

TEST_F(LookVideo, FlickerLineSaysHowTheFrameFilesChange)
{
	struct {
		const char *clip;
		std::vector<std::string> flags;
		double at_least, at_most; // the mean, in percent
		long cuts;
	} cases[] = {
		// clip          flags                          mean %     cuts
		{"moving.mp4",  {},                              1,   50,   0},
		{"noisy.mkv",   {"--quiet"},                     10,  50,   0},
		{"noisy.mkv",   {"--quiet", "--steady", "8"},    0,   1,    0},
		{"still.mkv",   {"--quiet", "--dither", "24"},   0,   0,    0},
		{"cut.mkv",     {},                              1,   50,   1},
		{"cut.mkv",     {"--quiet", "--stream"},         1,   50,   1},
		{"pan.avi",     {"--quiet"},                     20,  60,   0},
	};
	for (const auto &c : cases) {
		std::string path = clip(c.clip), out = tmp.path("out");
		std::vector<std::string> args = c.flags;
		args.insert(args.end(), {"-o", out, path});
		result r = run_batch(args);
		std::string what = std::string(c.clip) + " " + (c.flags.empty() ? "" : c.flags.back());
		ASSERT_EQ(r.status, 0) << r.err;
		said_flicker said = flicker_said(r.err, path);
		ASSERT_TRUE(said.found) << what << ": one flicker line:\n" << r.err;
		if (c.flags.size() && c.flags[0] == "--quiet") {
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "under --quiet the line alone:\n" << r.err;
		}
		// the figures are those of the frame files, cuts left out
		std::vector<bytes> frames = frame_files(out, stem(path));
		std::vector<double> shares, all = changed_shares(frames);
		std::vector<bool> cuts = scene_cuts(all);
		for (size_t i = 0; i < all.size(); i++)
			if (!cuts[i])
				shares.push_back(all[i]);
		std::sort(shares.begin(), shares.end());
		double mean = 0;
		for (double s : shares)
			mean += s / shares.size();
		EXPECT_EQ(said.frames, long(frames.size())) << what;
		EXPECT_EQ(said.cuts, long(all.size() - shares.size())) << what;
		EXPECT_EQ(said.cuts, c.cuts) << what;
		EXPECT_NEAR(said.mean, 100 * mean, 0.0051) << what;
		EXPECT_NEAR(said.p95, 100 * shares.at((shares.size() * 95 + 99) / 100 - 1), 0.0051) << what;
		EXPECT_GE(said.mean, c.at_least) << what;
		EXPECT_LE(said.mean, c.at_most) << what;
		if (std::string(c.clip) == "pan.avi") {
			EXPECT_GE(std::count_if(all.begin(), all.end(), [](double s) { return s > 0.5; }), 10)
				<< what << ": changes over half, none of them a cut";
		}
		system(("rm -rf '" + out + "'").c_str());
	}
}

TEST_F(LookVideo, ReportHasARowForEachFrameOfEachVideo)
{
	std::vector<std::string> paths = {clip("cut.mkv"), clip("moving.mp4"), clip("fractal.mkv")};
	std::string out = tmp.path("out"), csv = tmp.path("flicker.csv");
	std::vector<std::string> args = {"--quiet", "-j", "3", "--report", csv, "-o", out};
	args.insert(args.end(), paths.begin(), paths.end());
	result r = run_batch(args);
	ASSERT_EQ(r.status, 0) << r.err;
	bytes read = read_file(csv);
	// each row's colour error columns checked, then left out: the rest is the flicker's
	std::string text, line;
	for (char ch : read) {
		if (ch != '\n') {
			line += ch;
			continue;
		}
		size_t settings = line.rfind(','), p95 = line.rfind(',', settings - 1), mean = line.rfind(',', p95 - 1);
		if (!text.empty()) {
			EXPECT_GT(p95 - mean, 1u) << "a colour error in " << line;
		}
		text += line.substr(0, mean) + "\n";
		line.clear();
	}
	std::string all = text;
	const std::string header = "video,frame,time,changed,cut\n";
	ASSERT_EQ(all.compare(0, header.size(), header), 0) << all;
	// each video's rows together, in order of its frames, whichever finished first
	for (const std::string &path : paths) {
		std::vector<bytes> frames = frame_files(out, stem(path));
		std::vector<double> shares = changed_shares(frames);
		std::string want;
		for (size_t t = 0; t < frames.size(); t++) {
			char row[160];
			if (t == 0)
				snprintf(row, sizeof row, "%s,1,0.000,,\n", path.c_str());
			else
				snprintf(row, sizeof row, "%s,%zu,%.3f,%.6f,%s\n", path.c_str(), t + 1, t / 10.0, shares[t - 1],
					 scene_cuts(shares)[t - 1] ? "yes" : "no");
			want += row;
		}
		ASSERT_EQ(frames.size(), 12u) << path;
		size_t at = all.find(want);
		EXPECT_NE(at, std::string::npos) << path << ":\n" << all;
		if (at != std::string::npos)
			all.erase(at, want.size());
	}
	EXPECT_EQ(all, header) << "nothing else";
	// the one cut, where the picture turns to its negative
	all.assign(text.begin(), text.end());
	size_t cut_row = all.find(paths[0] + ",7,0.600,");
	ASSERT_NE(cut_row, std::string::npos) << all;
	EXPECT_EQ(all.substr(all.find('\n', cut_row) - 4, 5), ",yes\n") << all;
	size_t cuts = 0;
	for (size_t at = all.find(",yes\n"); at != std::string::npos; at = all.find(",yes\n", at + 1))
		cuts++;
	EXPECT_EQ(cuts, 1u) << all;
}

TEST_F(LookVideo, SteadyAndDitherChangeFramesOnlyWhenGiven)
{
	struct {
		const char *clip;
		std::vector<std::string> flags;
		bool first_same, later_same; // as the plain run's frames
	} cases[] = {
		// clip          flags                                 first  later
		{"noisy.mkv",   {"--steady", "0", "--dither", "0"},   true,  true},
		{"moving.mp4",  {"--steady=0", "--dither=0"},         true,  true},
		{"noisy.mkv",   {"--steady", "8"},                    true,  false}, // the first frame holds nothing yet
		{"moving.mp4",  {"--steady", "8"},                    true,  false},
		{"noisy.mkv",   {"--dither", "24"},                   false, false},
		{"still.mkv",   {"--dither", "24"},                   false, false},
	};
	for (const auto &c : cases) {
		std::string path = clip(c.clip), plain = tmp.path("plain"), out = tmp.path("out");
		ASSERT_EQ(run_batch({"--quiet", "-o", plain, path}).status, 0);
		std::vector<std::string> args = c.flags;
		args.insert(args.end(), {"--quiet", "-o", out, path});
		ASSERT_EQ(run_batch(args).status, 0);
		std::vector<bytes> want = frame_files(plain, stem(path)), got = frame_files(out, stem(path));
		std::string what = std::string(c.clip) + " " + c.flags[0] + " " + c.flags[1];
		ASSERT_EQ(got.size(), want.size()) << what;
		ASSERT_EQ(got.size(), 12u) << what;
		EXPECT_EQ(got[0] == want[0], c.first_same) << what;
		for (size_t t = 1; t < got.size(); t++)
			EXPECT_EQ(got[t] == want[t], c.later_same) << what << ", frame " << t + 1;
		system(("rm -rf '" + plain + "' '" + out + "'").c_str());
	}
}

// the colour error of the video's line, as printed
double error_said(const std::string &err)
{
	size_t at = err.find("; colour error ");
	return at == std::string::npos ? -1 : atof(err.c_str() + at + 15);
}

// --auto: one line a scene, its first and last frame and the settings, which
// change only at the cut; each scene's frames are those the batch writes with
// the settings printed for it; the error is lower than the given settings'; and
// a second run gives the same.
TEST_F(LookVideo, AutoFitsEachSceneAndChangesOnlyAtTheCut)
{
	std::string path = clip("scenes.mkv"), csv = tmp.path("r.csv");
	result plain = run_batch({"--quiet", "--dither", "8", "-o", tmp.path("plain"), path});
	result r = run_batch({"--quiet", "--dither", "8", "--auto", "--report", csv, "-o", tmp.path("auto"), path});
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(plain.status, 0) << plain.err;
	EXPECT_LT(error_said(r.err), error_said(plain.err)) << plain.err << r.err;
	EXPECT_GT(error_said(r.err), 0) << r.err;
	std::vector<bytes> frames = frame_files(tmp.path("auto"), "scenes");
	ASSERT_EQ(frames.size(), 18u);
	struct { int first, last; } scenes[] = {{1, 8}, {9, 18}};
	std::vector<std::string> flags;
	for (const auto &s : scenes) {
		std::string start = "quillmoss-batch: " + path + ": --auto frames " + std::to_string(s.first) + " to " +
				    std::to_string(s.last) + ": ";
		size_t at = r.err.find(start);
		ASSERT_NE(at, std::string::npos) << r.err;
		flags.push_back(r.err.substr(at + start.size(), r.err.find('\n', at) - at - start.size()));
	}
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << "the video's line and one a scene:\n" << r.err;
	EXPECT_NE(flags[0], flags[1]);
	for (size_t k = 0; k < flags.size(); k++) {
		std::vector<std::string> args = {"--quiet", "--dither", "8"};
		std::istringstream words(flags[k]);
		for (std::string w; words >> w;)
			args.push_back(w);
		std::string out = tmp.path("by_hand" + std::to_string(k));
		args.insert(args.end(), {"-o", out, path});
		ASSERT_EQ(run_batch(args).status, 0) << flags[k];
		std::vector<bytes> again = frame_files(out, "scenes");
		ASSERT_EQ(again.size(), 18u);
		for (int n = scenes[k].first; n <= scenes[k].last; n++)
			EXPECT_TRUE(again[n - 1] == frames[n - 1]) << "frame " << n << " with " << flags[k];
	}
	// the report: the settings on the first row of each scene and no other
	bytes text = read_file(csv);
	std::string rows(text.begin(), text.end());
	EXPECT_NE(rows.find(path + ",1,0.000,,,"), std::string::npos) << rows;
	EXPECT_NE(rows.find("," + flags[0] + "\n"), std::string::npos) << rows;
	EXPECT_NE(rows.find(path + ",9,0.800,"), std::string::npos) << rows;
	EXPECT_NE(rows.find("," + flags[1] + "\n"), std::string::npos) << rows;
	size_t rows_with_flags = 0;
	for (size_t at = rows.find("--color-mode"); at != std::string::npos; at = rows.find("--color-mode", at + 1))
		rows_with_flags++;
	EXPECT_EQ(rows_with_flags, 2u) << rows;

	result twice = run_batch({"--quiet", "--dither", "8", "--auto", "-o", tmp.path("twice"), path});
	EXPECT_EQ(twice.err, r.err);
	EXPECT_TRUE(frame_files(tmp.path("twice"), "scenes") == frames);
}

} // namespace
