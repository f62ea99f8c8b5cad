/*
 * The seven classifier settings fitted to a scene: the least summed colour error
 * over a fixed subsample of its pixels, found by coordinate descent (each
 * setting in turn moved by 64, 32, ... 1 while that helps) from a dozen starts,
 * the first of them the settings given, then again from the best found with
 * two settings moved far ("kicks"); every other start is also descended with
 * the flicker left free on the way, and the best of those, when it ends over the
 * bound, led back within it with the excess weighed against the error.
 * Settings that would make the scene flicker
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
	uint16_t light;      /* the lightness before brightness is added */
	uint16_t saturation; /* 1 + the saturation before saturation is added; 0 for black, which stays at 0 */
	uint16_t angle;      /* 1 + the hue angle 0..359; 0 when the channels are all equal */
	bool operator==(const fit_pixel &o) const
	{
		return light == o.light && saturation == o.saturation && angle == o.angle;
	}
};

static fit_pixel fit_pixel_of(int r, int g, int b)
{
	int max = r > g ? (r > b ? r : b) : (g > b ? g : b);
	int min = r < g ? (r < b ? r : b) : (g < b ? g : b);
	int sum = r + g + b;
	return {uint16_t(sum > 3 ? sum / 3 : 0), uint16_t(max > 0 ? (max - min) * 255 / max + 1 : 0),
		uint16_t(max == min ? 0 : hue_angle(r, g, b) + 1)};
}

/* classify_pixel's rule taken apart: what the settings make of a pixel's
 * lightness, saturation and hue angle is a few bits each (setting_tables, one
 * entry a value), and those bits alone give the index (class_tables).  The bits: */
constexpr int hue_mask = 15;        /* the hue class, 4 for a grey */
constexpr int kept_bit = 1 << 4;    /* saturation not 0 and at least the colour threshold: the hue counts */
constexpr int over_bit = 1 << 5;    /* saturation over the saturation threshold */
constexpr int dark_bit = 1 << 6;    /* lightness 14 or less: black */
constexpr int bright_bit = 1 << 7;  /* lightness over the Black Level */
constexpr int level_shift = 8;      /* the lightness's level 0..5, 3 bits */
constexpr int saturated_shift = 11; /* the level a saturated pixel takes: {0, 1, 7, 6}[2 bits] */
constexpr int class_states = 1 << 13;

struct class_tables {
	unsigned char index[class_states], code[class_states]; /* the palette index, and its code */
	class_tables()
	{
		static const int saturated_levels[] = {0, 1, 7, 6};
		for (int st = 0; st < class_states; st++) {
			bool dark = st & dark_bit;
			int k = st & kept_bit && !dark ? st & hue_mask : 0;
			int v = dark ? 0 : st >> level_shift & 7;
			if (st & bright_bit && k != 0)
				v = 5;
			if (st & over_bit)
				v = saturated_levels[st >> saturated_shift & 3];
			if (k == 6 && v == 6)
				k = 7, v = 5;
			else if (k == 6 && v == 7)
				v = 6;
			index[st] = static_cast<unsigned char>(k * 8 + v);
			code[st] = static_cast<unsigned char>(prop_colors[k * 8 + v].code);
		}
	}
};

struct setting_tables {
	uint16_t light[256], saturation[257], angle[361]; /* by fit_pixel's fields */
	explicit setting_tables(const int *s)
	{
		for (int i = 0; i < 256; i++) {
			int l = i + s[2];
			l = l < 0 ? 1 : l > 255 ? 254 : l;
			int level = l < 64 ? 0 : std::min((l - 64) / 32 + 1, 5);
			int saturated = l <= 44 ? 0 : l <= 64 ? 1 : l <= 99 ? 2 : 3;
			light[i] = uint16_t((l <= 14 ? dark_bit : 0) | (l > s[5] ? bright_bit : 0) | level << level_shift |
					    saturated << saturated_shift);
		}
		for (int i = 0; i < 257; i++) {
			int sv = i == 0 || s[0] != 0 ? 0 : std::clamp(i - 1 + s[3], 0, 255);
			saturation[i] = uint16_t((sv != 0 && sv >= s[4] ? kept_bit : 0) | (sv > s[6] ? over_bit : 0));
		}
		static const struct turned {
			uint16_t hue[720]; /* by the angle plus the Hue */
			turned()
			{
				for (int a = 0; a < 720; a++)
					hue[a] = uint16_t(hue_class(a > 360 ? a - 360 : a));
			}
		} turns;
		angle[0] = 4;
		memcpy(angle + 1, turns.hue + s[1], 360 * sizeof angle[0]);
	}
	int state(const fit_pixel &p) const { return light[p.light] | saturation[p.saturation] | angle[p.angle]; }
};

int fitted_class(int r, int g, int b, const classifier_settings &s)
{
	static const class_tables t;
	thread_local classifier_settings last{{-1, 0, 0, 0, 0, 0, 0}};
	thread_local setting_tables tables(last.v);
	if (!(s == last))
		last = s, tables = setting_tables(s.v);
	return t.index[tables.state(fit_pixel_of(r, g, b))];
}

/* ---- the subsample and its figures ---- */

/* The subsample folded: pixels the classifier sees alike (the same fit_pixel)
 * as one group, the error of each index summed over its pixels (each distinct
 * source colour once, with how often it came) when first needed; and the pairs
 * for the flicker the same way, those whose two pixels the classifier sees
 * alike left out: they never flicker. */
struct fit_sample {
	class_tables tables;
	std::vector<fit_pixel> pixels;           /* a group each */
	std::vector<int> ends;                   /* where each group's colours end in counts and labs */
	std::vector<int> counts;                 /* how often each colour came */
	std::vector<double> labs;                /* their sources' Lab, three a colour */
	std::vector<uint32_t> errors;            /* group * palette_size + index: hundredths, or unknown */
	struct recent {                          /* a group's last two indices and errors, kept close */
		uint32_t error[2];
		unsigned char index[2];
	};
	std::vector<recent> recents;
	std::vector<fit_pixel> firsts, seconds;  /* a pixel, and itself in the next frame */
	std::vector<int> pair_counts;
	int total = 0;
};
static const uint32_t unknown = 0xffffffff;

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

static uint64_t key_of(const fit_pixel &p)
{
	return uint64_t(p.light) << 18 | uint64_t(p.saturation) << 9 | p.angle;
}

static fit_pixel pixel_of_key(uint64_t k)
{
	return {uint16_t(k >> 18 & 511), uint16_t(k >> 9 & 511), uint16_t(k & 511)};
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
			/* the group first, so that a group's colours come together */
			keys.push_back(key_of(pixel_of(seen(c, position, dither))) << 24 | c);
		}
	}
	int stride = n < 2 ? 1 : std::max(1, int(int64_t(frame_bytes) * int64_t(n - 1) / fit_pairs));
	for (size_t f = 0; f + 1 < n; f++)
		for (int position = int(f % stride); position < frame_bytes; position += stride) {
			uint64_t a = key_of(pixel_of(seen(frames[f][position] & 0xffffff, position, dither)));
			uint64_t b = key_of(pixel_of(seen(frames[f + 1][position] & 0xffffff, position, dither)));
			if (a != b)
				pair_keys.push_back(a << 27 | b);
		}
	fit_sample s;
	s.total = int(keys.size());
	std::vector<uint64_t> distinct, pairs;
	fold(keys, distinct, s.counts);
	fold(pair_keys, pairs, s.pair_counts);
	for (size_t i = 0; i < distinct.size(); i++) {
		uint64_t k = distinct[i];
		if (i == 0 || k >> 24 != distinct[i - 1] >> 24)
			s.pixels.push_back(pixel_of_key(k >> 24)), s.ends.push_back(int(i));
		s.ends.back() = int(i + 1);
		double lab[3];
		srgb_to_lab(k >> 16 & 255, k >> 8 & 255, k & 255, lab);
		s.labs.insert(s.labs.end(), lab, lab + 3);
	}
	for (uint64_t k : pairs)
		s.firsts.push_back(pixel_of_key(k >> 27)), s.seconds.push_back(pixel_of_key(k & ((1 << 27) - 1)));
	s.errors.assign(s.pixels.size() * palette_size, unknown);
	s.recents.assign(s.pixels.size(), {{0, 0}, {255, 255}});
	return s;
}

struct figures {
	int64_t error, flicker;
};

/* the error of group g's colours shown as index e */
static uint32_t group_error(fit_sample &s, size_t g, int e)
{
	uint32_t &known = s.errors[g * palette_size + e];
	if (known == unknown) {
		int64_t sum = 0;
		for (int c = g == 0 ? 0 : s.ends[g - 1]; c < s.ends[g]; c++)
			sum += int64_t(quick_lab_error(&s.labs[3 * size_t(c)], e)) * s.counts[c];
		known = uint32_t(sum);
	}
	return known;
}

/* the summed error, or any sum of at least limit once it is reached */
static int64_t error_of(fit_sample &s, const int *settings, int64_t limit = INT64_MAX)
{
	setting_tables t(settings);
	int64_t error = 0;
	for (size_t i = 0; i < s.pixels.size() && error < limit; i++) {
		int e = s.tables.index[t.state(s.pixels[i])];
		fit_sample::recent &r = s.recents[i];
		if (r.index[0] != e) {
			uint32_t known = r.index[1] == e ? r.error[1] : group_error(s, i, e);
			r.index[1] = r.index[0], r.error[1] = r.error[0];
			r.index[0] = static_cast<unsigned char>(e), r.error[0] = known;
		}
		error += r.error[0];
	}
	return error;
}

/* the codes changing between the pairs, or any count over limit once it is passed */
static int64_t flicker_of(const fit_sample &s, const int *settings, int64_t limit = INT64_MAX)
{
	setting_tables t(settings);
	int64_t flicker = 0;
	for (size_t i = 0; i < s.firsts.size() && flicker <= limit; i++)
		if (s.tables.code[t.state(s.firsts[i])] != s.tables.code[t.state(s.seconds[i])])
			flicker += s.pair_counts[i];
	return flicker;
}

static figures figures_of(fit_sample &s, const int *settings, int64_t flicker_limit = INT64_MAX)
{
	return {error_of(s, settings), flicker_of(s, settings, flicker_limit)};
}

/* ---- the search ---- */

/* each setting held within setting_rules' range as it moves; the hue turns round instead */
static const int steps[] = {64, 32, 16, 8, 4, 2, 1};

/* From start, each setting in turn moved by each step while that lowers the error
 * and keeps the flicker within bounds; or, with a weight, while it lowers the
 * error plus weight times the flicker over the bound. */
static classifier_settings descend(fit_sample &s, classifier_settings cur, figures &best, int64_t flicker_cap,
				   int64_t weight = 0)
{
	auto over = [&](int64_t flicker) { return flicker > flicker_cap ? flicker - flicker_cap : 0; };
	int64_t least = best.error + weight * over(best.flicker);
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
					figures f{error_of(s, c.v, least), 0};
					if (f.error >= least)
						continue;
					if (weight == 0) {
						f.flicker = flicker_of(s, c.v, flicker_cap); /* the dearer figure, only for a better error */
						if (f.flicker > flicker_cap)
							continue;
					} else {
						f.flicker = flicker_of(s, c.v, flicker_cap + (least - f.error) / weight);
						if (f.error + weight * over(f.flicker) >= least)
							continue;
					}
					cur = c, best = f, least = f.error + weight * over(f.flicker), improved = true;
					break;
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
	classifier_settings free_end = given;
	figures free_best{INT64_MAX, 0};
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
		figures f = figures_of(s, start.v, turn % 2 == 0 && turn > 0 ? INT64_MAX : cap);
		/* every other start also descended with no flicker bound on the way, kept
		 * if it ends within it: the guard can wall a valley off from a start */
		if (turn % 2 == 0 && turn > 0) {
			figures g = f;
			classifier_settings end = descend(s, start, g, INT64_MAX);
			if (g.flicker <= cap && g.error < r.error_chosen)
				r.chosen = end, r.error_chosen = g.error, r.flicker_chosen = g.flicker;
			if (g.error < free_best.error)
				free_end = end, free_best = g;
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
		figures f = figures_of(s, start.v, cap);
		if (f.flicker > cap)
			continue;
		classifier_settings end = descend(s, start, f, cap);
		if (f.error < r.error_chosen)
			r.chosen = end, r.error_chosen = f.error, r.flicker_chosen = f.flicker;
	}
	/* then back from the best end of those descended with the flicker free, if
	 * it is better but over the bound: descended with the flicker over the bound
	 * weighed against the error (the gain over the best found traded for the
	 * excess, and that four times over), and if that ends within the bound,
	 * descended again within it */
	if (free_best.error < r.error_chosen && free_best.flicker > cap)
		for (int64_t times : {1, 4}) {
			int64_t weight =
				std::max<int64_t>(1, (r.error_chosen - free_best.error) * times / (free_best.flicker - cap));
			figures f = free_best;
			classifier_settings end = descend(s, free_end, f, cap, weight);
			if (f.flicker > cap)
				continue;
			end = descend(s, end, f, cap);
			if (f.error < r.error_chosen)
				r.chosen = end, r.error_chosen = f.error, r.flicker_chosen = f.flicker;
		}
	if (r.chosen.v[1] == given.v[1] % 360)
		r.chosen.v[1] = given.v[1]; /* 360 given stays 360 */
	return r;
}
