// The pixel classifier: the documented cases, the class table's edges, and a sweep
// over every colour.
#include <gtest/gtest.h>

#include "converter.h"
#include "menu.h"
#include "support.h"

namespace {

struct Classifier : ::testing::Test {
	void SetUp() override
	{
		default_settings();
	}
	static int index_of(int r, int g, int b)
	{
		return class_now(r, g, b);
	}
};

TEST_F(Classifier, DefaultSettings)
{
	struct { int r, g, b, index; } cases[] = {
		{0, 0, 0, 0},         {1, 1, 1, 0},        {60, 60, 60, 0},
		{128, 128, 128, 3},   {255, 255, 255, 5},  {255, 0, 0, 39},
		{0, 255, 0, 79},      {0, 0, 255, 111},    {255, 255, 0, 62},
		{0, 255, 255, 102},   {255, 0, 255, 14},   {200, 100, 50, 46},
		{0, 200, 20, 7},      {41, 42, 36, 64},
		// hue class 6 never keeps its saturated levels
		{138, 126, 36, 61},   {90, 81, 24, 54},
	};
	for (auto c : cases)
		EXPECT_EQ(index_of(c.r, c.g, c.b), c.index) << c.r << "," << c.g << "," << c.b;
}

// 41,42,36 sits on a class boundary: in single precision its angle is 70, in
// double precision it would be 69, a class lower after the rotation.
TEST_F(Classifier, HueAngleIsSinglePrecision)
{
	EXPECT_EQ(hue_angle(41, 42, 36), 70);
	EXPECT_EQ(hue_angle(255, 0, 0), 0);
	EXPECT_EQ(hue_angle(0, 0, 255), 240);
	EXPECT_EQ(hue_angle(255, 0, 1), 359);
	EXPECT_EQ(hue_angle(7, 7, 7), -1);
}

TEST_F(Classifier, ClassTableEdges)
{
	struct { int angle, hue; } cases[] = {
		{-40, 4}, {0, 4},     {24, 4},    {25, 5},    {44, 5},    {45, 6},
		{69, 6},  {70, 7},    {84, 7},    {85, 8},    {100, 8},   {101, 9},
		{139, 9}, {140, 0},   {141, 0},   {142, 10},  {178, 10},  {179, 11},
		{194, 11}, {195, 12}, {219, 12},  {220, 13},  {269, 13},  {270, 14},
		{289, 14}, {290, 15}, {299, 15},  {300, 1},   {319, 1},   {320, 2},
		{349, 2}, {350, 3},   {360, 3},   {361, 0},   {1935, 0},
	};
	for (auto c : cases)
		EXPECT_EQ(hue_class(c.angle), c.hue) << "angle " << c.angle;
}

TEST_F(Classifier, SettingsCases)
{
	struct {
		const char *what;
		int mode, rot, br, sa;
		int r, g, b, index;
	} cases[] = {
		{"angle 0, no rotation", 0, 0, 0, -5, 255, 0, 0, 39},
		{"angle 0, full rotation", 0, 360, 0, -5, 255, 0, 0, 31},
		{"other angles: 0 and 360 agree", 0, 0, 0, -5, 0, 0, 255, 111},
		{"other angles: 0 and 360 agree", 0, 360, 0, -5, 0, 0, 255, 111},
		{"monochrome red", 1, 15, 0, -5, 255, 0, 0, 1},
		{"monochrome orange", 1, 15, 0, -5, 200, 100, 50, 2},
		{"monochrome white", 1, 15, 0, -5, 255, 255, 255, 5},
		{"saturated grey", 0, 15, 0, 40, 128, 128, 128, 35},
		{"saturated grey, no rotation", 0, 0, 0, 40, 128, 128, 128, 35},
		{"saturated grey, rotated", 0, 200, 0, 40, 128, 128, 128, 35},
		{"saturated grey, full rotation", 0, 360, 0, 40, 128, 128, 128, 35},
		{"saturated dark grey", 0, 15, 0, 40, 10, 10, 10, 0},
		{"saturated black", 0, 15, 0, 40, 0, 0, 0, 0},
		{"darkened below zero", 0, 15, -200, -5, 20, 20, 20, 0},
		{"lightened above 255", 0, 15, 200, -5, 200, 200, 200, 5},
	};
	for (auto c : cases) {
		color_mode = c.mode;
		huerotation = c.rot;
		bright = c.br;
		sat = c.sa;
		EXPECT_EQ(index_of(c.r, c.g, c.b), c.index) << c.what;
	}
}

TEST_F(Classifier, ThresholdOverrides)
{
	// Colour Threshold above the saturation: grey, level from lightness.
	fadecutoff = 255;
	EXPECT_EQ(index_of(200, 100, 50), 6); // saturated scale still applies: grey level 6
	// Black Level lifts coloured pixels only.
	fadecutoff = 30;
	satcutoff = 255;
	brightcutoff = 100;
	EXPECT_EQ(index_of(200, 100, 50), 5 * 8 + 5);
	EXPECT_EQ(index_of(128, 128, 128), 3);
	// Saturation Threshold below Colour Threshold: grey pixels reach levels 6 and 7.
	satcutoff = 10;
	fadecutoff = 200;
	brightcutoff = 190;
	EXPECT_EQ(index_of(120, 60, 60), 7); // L 80, S 122
}

// Every colour, under several settings: the index is a palette entry, and hue
// class 6 level 7 (code 255) never occurs.
TEST_F(Classifier, EveryColourGivesAValidIndex)
{
	struct { int mode, rot, br, sa, fade, bc, sc; } settings[] = {
		{0, 15, 0, -5, 30, 190, 180},  {0, 0, 255, 255, 0, 0, 0},
		{0, 360, -255, -255, 255, 255, 255}, {1, 180, 40, 40, 10, 100, 20},
		{0, 0, 0, 255, 0, 255, 0},
	};
	for (auto s : settings) {
		long seen[palette_size] = {};
		bool bad = false;
		for (int r = 0; r < 256; r++)
			for (int g = 0; g < 256; g++)
				for (int b = 0; b < 256; b++) {
					int i = classify_pixel(r, g, b, s.mode, s.rot, s.br, s.sa, s.fade, s.bc, s.sc);
					if (i < 0 || i >= palette_size)
						bad = true;
					else
						seen[i]++;
				}
		EXPECT_FALSE(bad);
		EXPECT_EQ(seen[55], 0);
	}
}

// The cache of colours seen, over every colour under two settings: each colour
// asked twice (the first time it is classified, the second it is held, unless
// another colour took its slot) gives what classify_pixel gives.
TEST_F(Classifier, CacheGivesEveryColoursClass)
{
	struct { int mode, rot, br, sa, fade, bc, sc; } settings[] = {
		{0, 15, 0, -5, 30, 190, 180}, {1, 180, 40, 40, 10, 100, 20},
	};
	for (auto s : settings) {
		color_mode = s.mode, huerotation = s.rot, bright = s.br, sat = s.sa;
		fadecutoff = s.fade, brightcutoff = s.bc, satcutoff = s.sc;
		class_cache &classes = current_classes();
		long wrong = 0;
		uint64_t misses = class_cache_misses;
		for (int r = 0; r < 256; r++)
			for (int g = 0; g < 256; g++)
				for (int b = 0; b < 256; b++) {
					int want = classify_pixel(r, g, b, s.mode, s.rot, s.br, s.sa, s.fade, s.bc, s.sc);
					wrong += class_of(classes, r, g, b) != want;
					wrong += class_of(classes, r, g, b) != want;
				}
		EXPECT_EQ(wrong, 0) << "rotation " << s.rot;
		EXPECT_EQ(class_cache_misses - misses, 1u << 24) << "each colour classified once, then held";
	}
}

} // namespace
