/*
 * The seven classifier settings fitted to a scene: the least summed colour error
 * over a fixed subsample of its pixels, found by coordinate descent (each
 * setting in turn moved by 64, 32, ... 1 while that helps) from a dozen starts,
 * the first of them the settings given, then again from the best found with
 * two settings moved far ("kicks"); every other start is also descended with
 * the flicker left free on the way.  Settings that would make the scene flicker
 * more than flicker_margin per cent over the given ones, counted between pixels
 * spread over all its frames and the same pixels of the next frame, are
 * rejected outright.
 *
 * Everything is whole numbers and runs in one thread in a fixed order, so the
 * same frames give the same settings on any machine.
 */
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "converter.h"
#include "fit.h"
#include "look.h"
#include "toolbox.h"

bool classifier_settings::operator==(const classifier_settings &o) const
{
	return memcmp(v, o.v, sizeof v) == 0;
}

classifier_settings settings_now()
{
	return {{color_mode, huerotation, bright, sat, fadecutoff, brightcutoff, satcutoff}};
}

void set_settings(const classifier_settings &s)
{
	color_mode = s.v[0], huerotation = s.v[1], bright = s.v[2], sat = s.v[3];
	fadecutoff = s.v[4], brightcutoff = s.v[5], satcutoff = s.v[6];
}

std::string settings_flags(const classifier_settings &s)
{
	char line[200];
	snprintf(line, sizeof line,
		 "--color-mode %s --hue %d --brightness %d --saturation %d --color-threshold %d --black-level %d"
		 " --saturation-threshold %d",
		 s.v[0] ? "mono" : "color", s.v[1], s.v[2], s.v[3], s.v[4], s.v[5], s.v[6]);
	return line;
}

/* ---- the classifier, its settings-free parts worked out once a pixel ---- */

struct fit_pixel {
	short light;      /* the lightness before brightness is added */
	short saturation; /* before saturation is added; -1 for black, which stays at 0 */
	short angle;      /* hue angle 0..359; -1 when the channels are all equal */
};

static fit_pixel fit_pixel_of(int r, int g, int b)
{
	int max = r > g ? (r > b ? r : b) : (g > b ? g : b);
	int min = r < g ? (r < b ? r : b) : (g < b ? g : b);
	int sum = r + g + b;
	return {short(sum > 3 ? sum / 3 : 0), short(max > 0 ? (max - min) * 255 / max : -1),
		short(max == min ? -1 : hue_angle(r, g, b))};
}

struct class_tables {
	unsigned char hue[361], level[256], saturated[256];
	unsigned char code[palette_size];
	class_tables()
	{
		for (int a = 0; a <= 360; a++)
			hue[a] = hue_class(a);
		for (int l = 0; l < 256; l++) {
			level[l] = l < 64 ? 0 : ((l - 64) / 32 + 1 < 5 ? (l - 64) / 32 + 1 : 5);
			saturated[l] = l <= 44 ? 0 : l <= 64 ? 1 : l <= 99 ? 7 : 6;
		}
		for (int i = 0; i < palette_size; i++)
			code[i] = prop_colors[i].code;
	}
};

/* classify_pixel's rule over a fit_pixel: the same index for every pixel and setting */
static inline int fast_class(const class_tables &t, const fit_pixel &p, const int *s)
{
	int l = p.light + s[2];
	l = l < 0 ? 1 : l > 255 ? 254 : l;
	int sv = 0;
	if (p.saturation >= 0 && s[0] == 0) {
		sv = p.saturation + s[3];
		sv = sv < 0 ? 0 : sv > 255 ? 255 : sv;
	}
	int k = 0;
	if (sv != 0) {
		if (p.angle < 0) {
			k = 4;
		} else {
			int a = p.angle + s[1];
			k = t.hue[a > 360 ? a - 360 : a];
		}
	}
	int v = t.level[l];
	if (l <= 14)
		k = 0, v = 0;
	if (sv < s[4])
		k = 0;
	if (l > s[5] && k != 0)
		v = 5;
	if (sv > s[6])
		v = t.saturated[l];
	if (k == 6 && v == 6)
		k = 7, v = 5;
	else if (k == 6 && v == 7)
		v = 6;
	return k * 8 + v;
}

int fitted_class(int r, int g, int b, const classifier_settings &s)
{
	static const class_tables t;
	return fast_class(t, fit_pixel_of(r, g, b), s.v);
}

/* ---- the subsample and its figures ---- */

/* The subsample with its repeats folded: each distinct pixel (the colour the
 * classifier sees, and the source's) once, with how often it came. */
struct fit_sample {
	class_tables tables;
	std::vector<fit_pixel> pixels;           /* whose error counts */
	std::vector<int> counts;                 /* how often each came */
	std::vector<double> labs;                /* their sources' Lab, three a pixel */
	std::vector<uint16_t> errors;            /* pixel * palette_size + index: hundredths, or unknown */
	std::vector<fit_pixel> firsts, seconds;  /* a pixel, and itself in the next frame */
	std::vector<int> pair_counts;
	int total = 0;
};
static const uint16_t unknown = 0xffff;

/* the pixel as the classifier sees it, 0xRRGGBB: dithered as classify_look dithers */
static uint32_t seen(uint32_t c, int position, int dither)
{
	int d = dither_offset(position % frame_width, position / frame_width, dither);
	return uint32_t(clamp_channel(int(c >> 16 & 255) + d)) << 16 | uint32_t(clamp_channel(int(c >> 8 & 255) + d)) << 8 |
	       uint32_t(clamp_channel(int(c & 255) + d));
}

static fit_pixel pixel_of(uint32_t c)
{
	return fit_pixel_of(c >> 16 & 255, c >> 8 & 255, c & 255);
}

/* keys, sorted, as distinct keys and how often each came */
static void fold(std::vector<uint64_t> &keys, std::vector<uint64_t> &distinct, std::vector<int> &counts)
{
	std::sort(keys.begin(), keys.end());
	for (size_t i = 0; i < keys.size(); i++)
		if (i > 0 && keys[i] == keys[i - 1])
			counts.back()++;
		else
			distinct.push_back(keys[i]), counts.push_back(1);
}

/* The same positions whatever the frames hold: a fixed sequence (Knuth's MMIX
 * generator from a fixed seed), fit_pixels spread over all the frames; and, for
 * the flicker, about fit_pairs pixels spread over every frame but the last,
 * each with itself in the next frame: a few frames' pairs stand badly for a
 * scene's (in one scene they let the flicker reach 1.12 times the given). */
static fit_sample sample_of(const std::vector<const uint32_t *> &frames, int dither)
{
	std::vector<uint64_t> keys, pair_keys;
	size_t n = frames.size();
	uint64_t state = 0x5eed;
	for (size_t f = 0; f < n; f++) {
		int count = fit_pixels / int(n) + (f < fit_pixels % n);
		for (int k = 0; k < count; k++) {
			state = state * 6364136223846793005ULL + 1442695040888963407ULL;
			int position = int((state >> 33) % frame_bytes);
			uint32_t c = frames[f][position] & 0xffffff;
			keys.push_back(uint64_t(seen(c, position, dither)) << 24 | c);
		}
	}
	int stride = n < 2 ? 1 : std::max(1, int(int64_t(frame_bytes) * int64_t(n - 1) / fit_pairs));
	for (size_t f = 0; f + 1 < n; f++)
		for (int position = int(f % stride); position < frame_bytes; position += stride)
			pair_keys.push_back(uint64_t(seen(frames[f][position] & 0xffffff, position, dither)) << 24 |
					    seen(frames[f + 1][position] & 0xffffff, position, dither));
	fit_sample s;
	s.total = int(keys.size());
	std::vector<uint64_t> distinct, pairs;
	fold(keys, distinct, s.counts);
	fold(pair_keys, pairs, s.pair_counts);
	for (uint64_t k : distinct) {
		s.pixels.push_back(pixel_of(uint32_t(k >> 24)));
		double lab[3];
		srgb_to_lab(k >> 16 & 255, k >> 8 & 255, k & 255, lab);
		s.labs.insert(s.labs.end(), lab, lab + 3);
	}
	for (uint64_t k : pairs)
		s.firsts.push_back(pixel_of(uint32_t(k >> 24))), s.seconds.push_back(pixel_of(k & 0xffffff));
	s.errors.assign(s.pixels.size() * palette_size, unknown);
	return s;
}

struct figures {
	int64_t error, flicker;
};

/* the summed error, or any sum of at least limit once it is reached */
static int64_t error_of(fit_sample &s, const int *settings, int64_t limit = INT64_MAX)
{
	int64_t error = 0;
	for (size_t i = 0; i < s.pixels.size() && error < limit; i++) {
		int e = fast_class(s.tables, s.pixels[i], settings);
		uint16_t &known = s.errors[i * palette_size + e];
		if (known == unknown)
			known = uint16_t(quick_lab_error(&s.labs[3 * i], e));
		error += int64_t(known) * s.counts[i];
	}
	return error;
}

static int64_t flicker_of(const fit_sample &s, const int *settings)
{
	int64_t flicker = 0;
	for (size_t i = 0; i < s.firsts.size(); i++)
		if (s.tables.code[fast_class(s.tables, s.firsts[i], settings)] !=
		    s.tables.code[fast_class(s.tables, s.seconds[i], settings)])
			flicker += s.pair_counts[i];
	return flicker;
}

static figures figures_of(fit_sample &s, const int *settings)
{
	return {error_of(s, settings), flicker_of(s, settings)};
}

/* ---- the search ---- */

/* each setting held within setting_rules' range as it moves; the hue turns round instead */
static const int steps[] = {64, 32, 16, 8, 4, 2, 1};

/* From start, each setting in turn moved by each step while that lowers the error
 * and keeps the flicker within bounds. */
static classifier_settings descend(fit_sample &s, classifier_settings cur, figures &best, int64_t flicker_cap)
{
	for (int step : steps) {
		bool improved = true;
		while (improved) {
			improved = false;
			for (int i = 1; i < fit_settings_count; i++) /* the colour mode is a start's */
				for (int dir : {1, -1}) {
					classifier_settings c = cur;
					if (i == 1)
						c.v[1] = ((c.v[1] + dir * step) % 360 + 360) % 360;
					else
						c.v[i] = std::clamp(c.v[i] + dir * step, setting_rules[i].lo, setting_rules[i].hi);
					if (c == cur)
						continue;
					figures f{error_of(s, c.v, best.error), 0};
					if (f.error >= best.error)
						continue;
					f.flicker = flicker_of(s, c.v); /* the dearer figure, only for a better error */
					if (f.flicker <= flicker_cap) {
						cur = c, best = f, improved = true;
						break;
					}
				}
		}
	}
	return cur;
}

fit_result fit_settings(const std::vector<const uint32_t *> &frames, const classifier_settings &given, int dither,
			const std::vector<classifier_settings> &also)
{
	fit_sample s = sample_of(frames, dither);
	figures at_given = figures_of(s, given.v);
	int64_t cap = at_given.flicker * (100 + flicker_margin) / 100;
	fit_result r{given, at_given.error, at_given.error, at_given.flicker, at_given.flicker, s.total};
	if (s.pixels.empty())
		return r;
	/* starts: the given settings, then the same a quarter, half and three
	 * quarters of the hue circle on, where the error has other valleys; each of
	 * those four with the Black Level and the saturation threshold at their
	 * highest (no level forced), where the best settings of many scenes lie, a
	 * long way from the defaults' over valleys of their own; and that again a
	 * little lighter; then the other colour mode; then those asked for */
	std::vector<classifier_settings> starts;
	for (int kind = 0; kind < 3; kind++)
		for (int turn = 0; turn < 4; turn++) {
			classifier_settings start = given;
			start.v[1] = (given.v[1] + 90 * turn) % 360;
			if (kind > 0) {
				start.v[5] = setting_rules[black_level_setting].hi;
				start.v[6] = setting_rules[saturation_threshold_setting].hi;
			}
			if (kind > 1)
				start.v[2] = std::min(given.v[2] + 32, setting_rules[brightness_setting].hi);
			starts.push_back(start);
		}
	starts.push_back(given);
	starts.back().v[0] = 1 - given.v[0];
	starts.insert(starts.end(), also.begin(), also.end());
	for (size_t turn = 0; turn < starts.size(); turn++) {
		classifier_settings start = starts[turn];
		figures f = figures_of(s, start.v);
		/* every other start also descended with no flicker bound on the way, kept
		 * if it ends within it: the guard can wall a valley off from a start */
		if (turn % 2 == 0 && turn > 0) {
			figures g = f;
			classifier_settings end = descend(s, start, g, INT64_MAX);
			if (g.flicker <= cap && g.error < r.error_chosen)
				r.chosen = end, r.error_chosen = g.error, r.flicker_chosen = g.flicker;
		}
		if (turn > 0 && f.flicker > cap)
			continue;
		classifier_settings end = descend(s, start, f, cap);
		if (f.error < r.error_chosen || turn == 0)
			r.chosen = end, r.error_chosen = f.error, r.flicker_chosen = f.flicker;
	}
	/* then kicks: the best so far with two settings moved 16 to 64 either way,
	 * chosen by a fixed sequence, descended again */
	uint64_t state = 0xfeed;
	for (int k = 0; k < fit_kicks; k++) {
		classifier_settings start = r.chosen;
		for (int m = 0; m < 2; m++) {
			state = state * 6364136223846793005ULL + 1442695040888963407ULL;
			int i = 1 + int((state >> 33) % (fit_settings_count - 1));
			int d = int((state >> 40) % 97) - 48;
			d += d < 0 ? -16 : 16;
			start.v[i] = i == 1 ? ((start.v[i] + d) % 360 + 360) % 360
					    : std::clamp(start.v[i] + d, setting_rules[i].lo, setting_rules[i].hi);
		}
		figures f = figures_of(s, start.v);
		if (f.flicker > cap)
			continue;
		classifier_settings end = descend(s, start, f, cap);
		if (f.error < r.error_chosen)
			r.chosen = end, r.error_chosen = f.error, r.flicker_chosen = f.flicker;
	}
	if (r.chosen.v[1] == given.v[1] % 360)
		r.chosen.v[1] = given.v[1]; /* 360 given stays 360 */
	return r;
}
