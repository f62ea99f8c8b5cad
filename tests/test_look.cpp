// The look of a converted video: ordered dithering, held codes, the flicker
// figure, the preview clip and the contact sheet, driven frame by frame on clips
// made here (still, noisy, moving, cut, fading) and on grey ramps.
#include <allegro.h>
#include <gtest/gtest.h>
#include <loadpng.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "converter.h"
#include "images.h"
#include "look.h"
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
	start_look();
	for (int t = 0; t < count; t++) {
		f.paint(clip, t);
		classify_look(f.source, f.preview, f.codes.data());
		out.push_back(f.codes);
	}
	return out;
}

// Each frame on its own, as the window would classify it.
std::vector<std::vector<unsigned char>> window_clip(const clip_fn &clip, int count)
{
	frames f;
	std::vector<std::vector<unsigned char>> out;
	for (int t = 0; t < count; t++) {
		f.paint(clip, t);
		classify_frame(f.source, nullptr, f.codes.data());
		out.push_back(f.codes);
	}
	return out;
}

flicker_figure flicker_of(const std::vector<std::vector<unsigned char>> &codes, FILE *report = nullptr)
{
	start_flicker(report);
	for (size_t t = 0; t < codes.size(); t++)
		add_flicker_frame(codes[t].data(), t / 25.0);
	return flicker_result();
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
	start_look();
	classify_look(f.source, f.preview, f.codes.data());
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

// The share of pixels that changed code, summed over the clip's frame pairs.
double changes(const std::vector<std::vector<unsigned char>> &codes)
{
	double n = 0;
	for (size_t t = 1; t < codes.size(); t++)
		for (int i = 0; i < frame_bytes; i++)
			n += codes[t][i] != codes[t - 1][i];
	return n / frame_bytes;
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
		  "frame,time,changed,cut\n1,0.000,,\n2,0.040,0.250000,no\n3,0.080,1.000000,yes\n");
}

TEST_F(Look, FlickerLineSaysTheFigure)
{
	EXPECT_EQ(flicker_line({250, 248, 1, 0.0123, 0.0456}),
		  "flicker 1.23% of pixels a frame (95th percentile 4.56%), 1 cut, 250 frames");
}

} // namespace
