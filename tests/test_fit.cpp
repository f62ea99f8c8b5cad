// The colour error against published values and a slow reference, and the
// settings fitted to a scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "converter.h"
#include "fit.h"
#include "look.h"
#include "toolbox.h"

namespace {

// Sharma, Wu and Dalal (2005), "The CIEDE2000 color-difference formula:
// implementation notes, supplementary test data, and mathematical observations",
// Table 1: the 34 pairs and their differences.
const struct { double lab1[3], lab2[3], de; } sharma_pairs[] = {
	{{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
	{{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
	{{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
	{{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
	{{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
	{{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
	{{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
	{{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
	{{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
	{{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
	{{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
	{{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
	{{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
	{{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
	{{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
	{{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
	{{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
	{{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
	{{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
	{{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
	{{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
	{{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
	{{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
	{{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
	{{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
	{{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
	{{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
	{{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
	{{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
	{{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
	{{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
	{{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
	{{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
	{{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(ColourError, PublishedPairs)
{
	for (const auto &p : sharma_pairs) {
		EXPECT_NEAR(ciede2000(p.lab1, p.lab2), p.de, 0.00005) << p.lab1[0] << " " << p.lab1[1] << " " << p.lab1[2];
		EXPECT_NEAR(ciede2000(p.lab2, p.lab1), p.de, 0.00005) << "the other way";
	}
}

// sRGB's white, black and primaries in CIELAB (D65)
TEST(ColourError, KnownColoursInLab)
{
	const struct { int r, g, b; double lab[3]; } cases[] = {
		{255, 255, 255, {100, 0, 0}},
		{0, 0, 0, {0, 0, 0}},
		{255, 0, 0, {53.24, 80.09, 67.20}},
		{0, 255, 0, {87.73, -86.18, 83.18}},
		{0, 0, 255, {32.30, 79.19, -107.86}},
		{128, 128, 128, {53.59, 0, 0}},
	};
	for (const auto &c : cases) {
		double lab[3];
		srgb_to_lab(c.r, c.g, c.b, lab);
		for (int i = 0; i < 3; i++)
			EXPECT_NEAR(lab[i], c.lab[i], 0.02) << c.r << "," << c.g << "," << c.b << " [" << i << "]";
	}
}

// The error as the frames count it (colour_error, by cheaper means where that
// rounds the same) against CIEDE2000 rounded, for every index and colours over
// the whole cube: a grid, every grey, and the preview colours themselves.
TEST(ColourError, QuickWayRoundsAsTheFormula)
{
	std::vector<int> colours;
	for (int r = 0; r < 256; r += 17)
		for (int g = 0; g < 256; g += 17)
			for (int b = 0; b < 256; b += 17)
				colours.push_back(r << 16 | g << 8 | b);
	for (int v = 0; v < 256; v++)
		colours.push_back(v << 16 | v << 8 | v);
	for (int i = 0; i < palette_size; i++)
		colours.push_back(prop_colors[i].r << 16 | prop_colors[i].g << 8 | prop_colors[i].b);
	for (int c : colours) {
		double lab[3];
		srgb_to_lab(c >> 16, c >> 8 & 255, c & 255, lab);
		for (int e = 0; e < palette_size; e++) {
			double target[3];
			srgb_to_lab(prop_colors[e].r, prop_colors[e].g, prop_colors[e].b, target);
			ASSERT_EQ(colour_error(c >> 16, c >> 8 & 255, c & 255, e), std::lround(ciede2000(lab, target) * 100))
				<< std::hex << c << std::dec << " as index " << e;
		}
	}
}

// A frame of known colours, each shown as one of a few codes: the figure's mean
// and 95th percentile against a slow reference, every pixel's difference in
// double precision, sorted.
TEST(ColourError, FrameAgainstSlowReference)
{
	const struct { int r, g, b, index; } colours[] = {
		{255, 255, 255, 5}, {0, 0, 0, 0},     {255, 0, 0, 39},  {0, 255, 0, 79},
		{0, 0, 255, 111},   {200, 100, 50, 46}, {90, 90, 90, 2}, {240, 240, 240, 5},
	};
	std::vector<uint32_t> source(frame_bytes);
	std::vector<unsigned char> codes(frame_bytes);
	std::vector<double> slow;
	for (int i = 0; i < frame_bytes; i++) {
		const auto &c = colours[(i * 7 + i / 151) % 8]; // uneven shares of each colour
		source[i] = uint32_t(c.r) << 16 | c.g << 8 | c.b;
		codes[i] = static_cast<unsigned char>(prop_colors[c.index].code);
		double a[3], b[3];
		srgb_to_lab(c.r, c.g, c.b, a);
		const prop_color &t = prop_colors[c.index];
		srgb_to_lab(t.r, t.g, t.b, b);
		slow.push_back(ciede2000(a, b));
	}
	error_tally t;
	error_cache cache;
	std::string row = add_frame_error_row(t, cache, source.data(), codes.data());
	double mean = 0;
	for (double d : slow)
		mean += d;
	mean /= slow.size();
	std::sort(slow.begin(), slow.end());
	double p95 = slow[(slow.size() * 95 + 99) / 100 - 1];
	EXPECT_EQ(t.pixels, frame_bytes);
	EXPECT_NEAR(t.mean(), mean, 0.005);
	EXPECT_NEAR(t.p95(), p95, 0.0051);
	double row_mean = 0, row_p95 = 0;
	ASSERT_EQ(sscanf(row.c_str(), "%lf,%lf", &row_mean, &row_p95), 2) << row;
	EXPECT_NEAR(row_mean, mean, 0.0051) << "the frame's own columns";
	EXPECT_NEAR(row_p95, p95, 0.0051);
	// a colour shown as itself has no error; white as the grey 240 about 3.05
	EXPECT_EQ(colour_error(240, 240, 240, 5), 0);
	EXPECT_EQ(colour_error(0, 0, 0, 0), 0);
	EXPECT_NEAR(colour_error(255, 255, 255, 5) / 100.0, 3.05, 0.011);
}

// Frames of a video through one cache give each the figures it gives alone:
// frame to frame some pixels keep their colour and code, some change colour,
// some keep their colour under another code, some turn to a code of no colour.
TEST(ColourError, FramesInTurnAsEachAlone)
{
	const int indices[] = {0, 5, 39, 46, 79, 111};
	std::vector<uint32_t> source(frame_bytes);
	std::vector<unsigned char> codes(frame_bytes);
	int none = 255;
	while (index_of_code(none) >= 0)
		none--;
	error_tally whole, alone;
	error_cache kept;
	for (int frame = 0; frame < 6; frame++) {
		for (int i = 0; i < frame_bytes; i++) {
			int change = (i * 13 + i / 160) % 5; // which part of the picture changes from this frame on
			int at = change < frame ? frame - change : 0;
			source[i] = (uint32_t(i) * 2654435761u >> 8 ^ uint32_t(at / 2 % 3) * 0x10203) & 0xffffff;
			codes[i] = static_cast<unsigned char>(prop_colors[indices[(i + at) % 6]].code);
			if (change == 4 && frame == 5)
				codes[i] = static_cast<unsigned char>(none); // not counted
		}
		error_tally own;
		error_cache fresh;
		std::string row = add_frame_error_row(whole, kept, source.data(), codes.data());
		EXPECT_EQ(row, add_frame_error_row(own, fresh, source.data(), codes.data())) << "frame " << frame;
		alone.add(own);
	}
	EXPECT_EQ(whole.pixels, alone.pixels);
	EXPECT_EQ(whole.sum, alone.sum);
	EXPECT_EQ(whole.bins, alone.bins);
}

// The search's classifier gives classify_pixel's index for any pixel and settings.
TEST(Fit, FastClassifierIsTheClassifier)
{
	uint64_t state = 12345;
	auto next = [&](int n) {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return int((state >> 33) % n);
	};
	for (int k = 0; k < 400000; k++) {
		int r = next(256), g = next(256), b = next(256);
		if (k % 7 == 0)
			g = b = r; // greys
		classifier_settings s{{next(2), next(361), next(511) - 255, next(511) - 255, next(256), next(256), next(256)}};
		if (k % 3 == 0)
			s = {{0, 15, 0, -5, 30, 190, 180}};
		ASSERT_EQ(fitted_class(r, g, b, s),
			  classify_pixel(r, g, b, s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5], s.v[6]))
			<< r << "," << g << "," << b << " " << settings_flags(s);
	}
}

// The whole frame's error under settings s, every pixel classified by the classifier itself.
double frame_error(const std::vector<uint32_t> &src, const classifier_settings &s)
{
	error_tally t;
	error_cache cache;
	std::vector<unsigned char> codes(frame_bytes);
	for (int i = 0; i < frame_bytes; i++) {
		uint32_t c = src[i];
		int e = classify_pixel(c >> 16, c >> 8 & 255, c & 255, s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5],
				       s.v[6]);
		codes[i] = static_cast<unsigned char>(prop_colors[e].code);
	}
	add_frame_error(t, cache, src.data(), codes.data());
	return t.mean();
}

// The light preview colours of hues 4 to 11 (lightness 160 to 190, below the
// default Black Level, which gives them a level too dark) and their darker
// levels, each turned 40 degrees back round the hue circle, so that the default
// Hue puts them a class or two off.
std::vector<uint32_t> needs_hue_and_black_level()
{
	std::vector<uint32_t> tiles;
	for (int hue = 4; hue <= 11; hue++)
		for (int level = 3; level <= 5; level++) {
			const prop_color &p = prop_colors[hue * 8 + level];
			double r = p.r / 255.0, g = p.g / 255.0, b = p.b / 255.0;
			double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn, h = 0;
			if (d > 0)
				h = mx == r ? std::fmod((g - b) / d + 6, 6) : mx == g ? (b - r) / d + 2 : (r - g) / d + 4;
			h = std::fmod(h * 60 - 40 + 360, 360) / 60;
			double c[3], x = d * (1 - std::fabs(std::fmod(h, 2) - 1));
			int sector = int(h);
			double rgb[6][3] = {{d, x, 0}, {x, d, 0}, {0, d, x}, {0, x, d}, {x, 0, d}, {d, 0, x}};
			for (int i = 0; i < 3; i++)
				c[i] = (rgb[sector][i] + mn) * 255 + 0.5;
			tiles.push_back(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | uint32_t(c[2]));
		}
	std::vector<uint32_t> frame(frame_bytes);
	for (int i = 0; i < frame_bytes; i++)
		frame[i] = tiles[(i % frame_width / 7 + i / frame_width / 5 * 3) % tiles.size()];
	return frame;
}

TEST(Fit, FindsTheHueAndBlackLevelTheFixtureNeeds)
{
	std::vector<uint32_t> frame = needs_hue_and_black_level();
	const classifier_settings given{{0, 15, 0, -5, 30, 190, 180}};
	fit_result r = fit_settings({frame.data(), frame.data()}, given, 0);
	EXPECT_LT(r.error_chosen, r.error_given * 3 / 4);
	EXPECT_LT(frame_error(frame, r.chosen), frame_error(frame, given) * 3 / 4);
	EXPECT_NE(r.chosen.v[1], 15) << settings_flags(r.chosen);
	// the Black Level as the source's lightness meets it (the brightness added
	// first) lets the light tiles, 160 to 190, take level 5
	EXPECT_LT(r.chosen.v[5] - r.chosen.v[2], 175) << settings_flags(r.chosen);
	EXPECT_EQ(r.flicker_chosen, 0); // a still scene stays still
	fit_result again = fit_settings({frame.data(), frame.data()}, given, 0);
	EXPECT_TRUE(again.chosen == r.chosen);
	EXPECT_EQ(again.error_chosen, r.error_chosen);
}

// Settings that would make the scene flicker more than the margin are refused:
// a frame of two noisy colours whose codes the given settings keep steady.
TEST(Fit, FlickerStaysWithinTheMargin)
{
	std::vector<uint32_t> a = needs_hue_and_black_level(), b = a;
	for (int i = 0; i < frame_bytes; i += 3)
		b[i] ^= 0x030303; // a few levels of noise
	std::vector<const uint32_t *> frames;
	for (int k = 0; k < 20; k++)
		frames.push_back(k % 2 ? b.data() : a.data());
	const classifier_settings given{{0, 15, 0, -5, 30, 190, 180}};
	fit_result r = fit_settings(frames, given, 0);
	EXPECT_LE(r.flicker_chosen * 100, r.flicker_given * (100 + flicker_margin));
	EXPECT_LE(r.error_chosen, r.error_given);
}

// The search's figures are the frames' own, counted pixel by pixel with the
// classifier itself, whatever it folds together: near-black colours it sees
// alike but whose errors differ, and pairs that cannot flicker.  With frames
// of one colour each the subsample's error is known (the pixels shared out
// frame by frame, the first frames taking one more); with six frames or fewer
// every pixel and itself in the next frame counts for the flicker.
TEST(Fit, FiguresAreThoseOfThePixels)
{
	auto index_of = [](uint32_t c, const classifier_settings &s) {
		return classify_pixel(c >> 16, c >> 8 & 255, c & 255, s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5], s.v[6]);
	};
	auto one_colour = [](uint32_t c) { return std::vector<uint32_t>(frame_bytes, c); };
	std::vector<uint32_t> tiles = needs_hue_and_black_level(), noisy = tiles;
	for (int i = 0; i < frame_bytes; i += 3)
		noisy[i] ^= 0x030303;
	const struct {
		const char *name;
		std::vector<std::vector<uint32_t>> frames;
		int dither;
		bool one_colour_each; // else the error is not checked
	} cases[] = {
		{"one colour a frame", {one_colour(0x000001), one_colour(0x000003), one_colour(0x8040c0),
					 one_colour(0x40a040), one_colour(0x000001)}, 0, true},
		{"tiles and noise", {tiles, noisy, tiles}, 0, false},
		{"tiles and noise, dithered", {tiles, noisy}, 8, false},
	};
	const classifier_settings given{{0, 15, 0, -5, 30, 190, 180}};
	for (const auto &c : cases) {
		std::vector<const uint32_t *> frames;
		for (const auto &f : c.frames)
			frames.push_back(f.data());
		fit_result r = fit_settings(frames, given, c.dither);
		for (bool chosen : {false, true}) {
			const classifier_settings &s = chosen ? r.chosen : given;
			int64_t error = 0, flicker = 0;
			size_t n = c.frames.size();
			for (size_t f = 0; f < n; f++) {
				uint32_t p = c.frames[f][0];
				int64_t share = fit_pixels / int64_t(n) + (f < fit_pixels % n);
				error += share * colour_error(p >> 16, p >> 8 & 255, p & 255, index_of(p, s));
			}
			auto seen = [&](uint32_t p, int i) {
				int d = dither_offset(i % frame_width, i / frame_width, c.dither);
				return uint32_t(clamp_channel(int(p >> 16) + d)) << 16 |
				       uint32_t(clamp_channel(int(p >> 8 & 255) + d)) << 8 | uint32_t(clamp_channel(int(p & 255) + d));
			};
			for (size_t f = 0; f + 1 < n; f++)
				for (int i = 0; i < frame_bytes; i++)
					flicker += prop_colors[index_of(seen(c.frames[f][i], i), s)].code !=
						   prop_colors[index_of(seen(c.frames[f + 1][i], i), s)].code;
			EXPECT_EQ(chosen ? r.flicker_chosen : r.flicker_given, flicker) << c.name << ": " << settings_flags(s);
			if (c.one_colour_each) {
				EXPECT_EQ(chosen ? r.error_chosen : r.error_given, error) << c.name << ": " << settings_flags(s);
			}
		}
		EXPECT_EQ(r.pixels, fit_pixels) << c.name;
	}
}

} // namespace
