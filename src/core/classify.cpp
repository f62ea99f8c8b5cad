/*
 * The pixel classifier: one pixel and the seven classifier settings in, one palette
 * index out.  Hue angle picks a hue class, lightness picks a level, and a few
 * thresholds override both.  Plain integer arithmetic but for the hue, which is
 * single precision on purpose (see hue_angle).
 *
 * classify_pixel() and its helpers are pure; convert_pixel() applies them to the
 * settings globals and leaves the result in this_color.  Frames go through a
 * cache of the colours seen under the settings globals (class_of), which gives
 * what convert_pixel gives.
 */
#include <cstring>

#include "converter.h"

int color_mode = setting_rules[color_mode_setting].start;
int huerotation = setting_rules[hue_setting].start;
int bright = setting_rules[brightness_setting].start;
int sat = setting_rules[saturation_setting].start;
int fadecutoff = setting_rules[color_threshold_setting].start;
int brightcutoff = setting_rules[black_level_setting].start;
int satcutoff = setting_rules[saturation_threshold_setting].start;
int this_color = 0;

/* The angle every unsaturated pixel gets: the hue 32.0 times 60.  After the
 * rotation it lies far above 360, which the class table calls grey. */
static const int grey_angle = 1920;

/*
 * Hue angle in whole degrees, 0..359, of a pixel whose channels are not all equal.
 * The frame files already made depend on this being single precision: the quotient
 * (with its 2 or 4 added) is rounded to float once, the product by 60 once and the
 * +360 once.  In double precision some angles move by a degree at a class
 * boundary (41,42,36 would be 69 rather than 70).  Each step is done exactly in
 * double and then rounded, which gives the same floats whatever the compiler's
 * float evaluation method.
 */
int hue_angle(int r, int g, int b)
{
	int max = r > g ? (r > b ? r : b) : (g > b ? g : b);
	int min = r < g ? (r < b ? r : b) : (g < b ? g : b);
	int spread = max - min;
	if (spread == 0)
		return -1;

	double q;
	if (r == max)
		q = static_cast<double>(g - b) / spread;
	else if (g == max)
		q = static_cast<double>(b - r) / spread + 2;
	else
		q = static_cast<double>(r - g) / spread + 4;
	float h = static_cast<float>(q);
	h = static_cast<float>(static_cast<double>(h) * 60.0);
	if (h < 0)
		h = static_cast<float>(static_cast<double>(h) + 360.0);
	return static_cast<int>(h);
}

/* Rotated angle to hue class.  140 and 141 are grey: class 10 has always begun at
 * 142, and the frames people have made rely on it. */
int hue_class(int angle)
{
	/* upper bound of each band, and its class */
	static const struct { int upto, hue; } bands[] = {
		{24, 4},   {44, 5},   {69, 6},   {84, 7},   {100, 8},  {139, 9},
		{141, 0},  {178, 10}, {194, 11}, {219, 12}, {269, 13}, {289, 14},
		{299, 15}, {319, 1},  {349, 2},  {360, 3},
	};
	for (const auto &band : bands)
		if (angle <= band.upto)
			return band.hue;
	return 0;
}

static int level_of(int lightness)
{
	if (lightness < 64)
		return 0;
	int level = (lightness - 64) / 32 + 1;
	return level < 5 ? level : 5;
}

/* the separate lightness scale of strongly saturated pixels */
static int saturated_level(int lightness)
{
	if (lightness <= 44)
		return 0;
	if (lightness <= 64)
		return 1;
	if (lightness <= 99)
		return 7;
	return 6;
}

int classify_pixel(int r, int g, int b, int mode, int rot, int br, int sa,
		   int fade, int brightcut, int satcut)
{
	int max = r > g ? (r > b ? r : b) : (g > b ? g : b);
	int min = r < g ? (r < b ? r : b) : (g < b ? g : b);
	int sum = r + g + b;

	int l = (sum > 3 ? sum / 3 : 0) + br;
	if (l < 0)
		l = 1; /* not 0: a darkened pixel stays just above black */
	else if (l > 255)
		l = 254;

	int s = max > 0 ? (max - min) * 255 / max + sa : 0;
	if (s < 0)
		s = 0;
	else if (s > 255)
		s = 255;
	if (mode == 1)
		s = 0;

	int k;
	if (s != 0 && max == min) {
		k = 4; /* a grey with saturation added: no hue, always class 4 */
	} else {
		int a = (s == 0 ? grey_angle : hue_angle(r, g, b)) + rot;
		if (a < 0)
			a += 360;
		if (a > 360)
			a -= 360;
		k = hue_class(a);
	}
	int v = level_of(l);

	if (l <= 14) {
		k = 0;
		v = 0;
	}
	if (s < fade)
		k = 0;
	if (l > brightcut && k != 0)
		v = 5;
	if (s > satcut)
		v = saturated_level(l);
	if (k == 6 && v == 6) { /* hue 6 has no saturated light entry of its own */
		k = 7;
		v = 5;
	} else if (k == 6 && v == 7) {
		v = 6;
	}
	return k * 8 + v;
}

void convert_pixel(int r, int g, int b)
{
	this_color = classify_pixel(r, g, b, color_mode, huerotation, bright, sat, fadecutoff, brightcutoff, satcutoff);
}

/*
 * The cache of colours seen.  A frame of natural content has a few thousand
 * colours and the next frame of a video mostly the same ones, so 64 Ki slots
 * hold them, in the second-level cache; a table of all 2^24 colours would take
 * 200 ms to fill, more than a run of a few stills saves.
 */
static class_cache cache; /* empty: no slot is filled */
static bool asked;        /* until the first frame the slots need no emptying, nor their pages touching */
uint64_t class_cache_misses = 0;

class_cache &current_classes()
{
	const int now[7] = {color_mode, huerotation, bright, sat, fadecutoff, brightcutoff, satcutoff};
	if (asked && memcmp(now, cache.settings, sizeof now) != 0)
		memset(cache.slots, 0, sizeof cache.slots);
	memcpy(cache.settings, now, sizeof now);
	asked = true;
	return cache;
}

void empty_classes(class_cache &c, const int settings[7])
{
	memset(c.slots, 0, sizeof c.slots);
	memcpy(c.settings, settings, sizeof c.settings);
}

int class_afresh(class_cache &c, uint32_t colour, uint32_t &slot)
{
	class_cache_misses++;
	int i = classify_pixel(colour >> 16, colour >> 8 & 255, colour & 255, c.settings[0], c.settings[1],
			       c.settings[2], c.settings[3], c.settings[4], c.settings[5], c.settings[6]);
	slot = colour << 8 | filled_slot | i;
	return i;
}
