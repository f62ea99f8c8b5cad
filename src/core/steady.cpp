/*
 * The classification step of a video frame, with its two optional settings:
 *
 * Ordered dithering (--dither) adds a fixed 4 x 4 pattern of offsets to all three
 * channels before the classifier sees them.  The offset depends on the pixel's
 * position alone, so on a still picture the pattern stands still too.
 *
 * Held codes (--steady) keep a pixel's palette entry from one frame to the next
 * while its colour stays within steady_range of the running average of the colours
 * it has had since that entry was chosen (see near_mean for "within"); a colour
 * further away (motion, a cut) is classified at once and starts a new average.  The average, not the first colour,
 * is the reference so that a noisy first sample cannot make the next ones look
 * like changes, and so that a slow fade is followed: the average lags half the
 * drift, which sooner or later leaves the range.
 *
 * With both at 0 the frame is classified exactly as classify_frame does.
 */
#include <allegro.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "converter.h"
#include "look.h"
#include "toolbox.h"

int dither_amount = setting_rules[dither_setting].start;
int steady_range = setting_rules[steady_setting].start;

/* the 4 x 4 ordered-dither thresholds, 0..15, each once */
static const int bayer[4][4] = {
	{0, 8, 2, 10},
	{12, 4, 14, 6},
	{3, 11, 1, 9},
	{15, 7, 13, 5},
};

/* From -15/32 to +15/32 of amount, symmetric about 0. */
int dither_offset(int x, int y, int amount)
{
	return (2 * bayer[y & 3][x & 3] - 15) * amount / 32;
}

look_state start_look()
{
	return look_state{};
}

/*
 * Whether colour c is the held colour again, give or take range: its channels
 * differ from the average by range or less on the whole (their mean difference),
 * and no one channel by more than twice that.  An average of few frames carries
 * their noise too, so the range is widened by 1/sqrt(count) of itself.
 */
static bool near_mean(const held_code &h, const int c[3], int range)
{
	float tolerance = range * (1 + 1 / std::sqrt(float(h.count))), sum = 0;
	for (int i = 0; i < 3; i++) {
		float d = std::fabs(c[i] - h.mean[i]);
		if (d > 2 * tolerance)
			return false;
		sum += d;
	}
	return sum <= 3 * tolerance;
}

/* The palette entry for colour c at (x, y), dithered when asked. */
static int fresh_entry(class_cache &classes, const int c[3], int x, int y)
{
	int d = dither_offset(x, y, dither_amount);
	return class_of(classes, clamp_channel(c[0] + d), clamp_channel(c[1] + d), clamp_channel(c[2] + d));
}

/* The palette entry for colour c at (x, y), and what the pixel holds from now. */
static int held_entry(class_cache &classes, held_code &h, const int c[3], int x, int y)
{
	if (steady_range > 0 && h.count > 0 && near_mean(h, c, steady_range)) {
		if (h.count < UINT32_MAX)
			h.count++;
		for (int i = 0; i < 3; i++)
			h.mean[i] += (c[i] - h.mean[i]) / h.count;
		return h.entry;
	}
	h = held_code{{float(c[0]), float(c[1]), float(c[2])}, 1, fresh_entry(classes, c, x, y)};
	return h.entry;
}

static int look_entry(class_cache &classes, const int c[3], int x, int y, void *state)
{
	look_state &look = *static_cast<look_state *>(state);
	if (look.held.empty())
		return fresh_entry(classes, c, x, y);
	return held_entry(classes, look.held[y * frame_width + x], c, x, y);
}

/* Without --steady nothing is held, so a still or an unsteadied video costs no
 * more than the window's classification. */
void classify_look(look_state &look, BITMAP *frame, BITMAP *preview, unsigned char *codes, class_cache *classes)
{
	if (dither_amount == 0 && steady_range == 0) {
		classify_pixels(frame, preview, codes, nullptr, nullptr, classes);
		return;
	}
	if (steady_range > 0 && look.held.size() != static_cast<size_t>(frame_bytes))
		look.held.assign(frame_bytes, held_code{{0, 0, 0}, 0, 0});
	classify_pixels(frame, preview, codes, look_entry, &look, classes);
}
