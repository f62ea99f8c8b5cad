/*
 * The `a` key: the seven classifier settings fitted to the scene shown, as the
 * batch's --auto fits them, and the colour error of the frame shown for the
 * status line.  The scene is the frames at hand (kept or read ahead) around the
 * one shown up to the cuts on either side, found as the batch finds them in the
 * frames the settings as they stand make.
 */
#include <allegro.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fit.h"
#include "tune.h"

std::string shown_error;

static const int reach = 150; /* frames looked at on each side of the one shown */

/* The frames at hand from first to last, their changes under the settings as they stand. */
static int64_t scene_around(int64_t n, std::vector<std::vector<uint32_t>> &rgb, int64_t *first)
{
	static uint32_t source[frame_bytes];
	std::vector<std::vector<uint32_t>> all;
	std::vector<int> changed;
	int64_t from = n;
	while (from > n - reach && from > 1 && cached_source(from - 1))
		from--;
	BITMAP *scratch = create_bitmap_ex(32, frame_width, frame_height);
	std::vector<unsigned char> codes(frame_bytes), last(frame_bytes);
	look_state look = start_look();
	for (int64_t k = from; scratch && k <= n + reach && frame_at_hand(k, source, nullptr); k++) {
		for (int y = 0; y < frame_height; y++)
			memcpy(scratch->line[y], source + y * frame_width, frame_width * sizeof source[0]);
		classify_look(look, scratch, nullptr, codes.data());
		int c = 0;
		for (int i = 0; i < frame_bytes; i++)
			c += codes[i] != last[i];
		changed.push_back(k == from ? 0 : c);
		last = codes;
		all.emplace_back(frame_bytes);
		pixels_to_rgb(source, all.back().data(), frame_bytes);
	}
	destroy_bitmap(scratch);
	/* a cut at i (from 1 in all): is_cut with the changes within cut_reach of it */
	auto cut = [&](size_t i) {
		int around[2 * cut_reach], m = 0;
		for (size_t j = i > cut_reach ? i - cut_reach : 1; j < changed.size() && j <= i + cut_reach; j++)
			if (j != i)
				around[m++] = changed[j];
		return is_cut(changed[i], around, m);
	};
	size_t at = size_t(n - from), lo = at, hi = at;
	while (lo > 0 && !cut(lo))
		lo--;
	while (hi + 1 < all.size() && !cut(hi + 1))
		hi++;
	rgb.assign(all.begin() + lo, all.begin() + hi + 1);
	*first = from + int64_t(lo);
	return from + int64_t(hi);
}

std::string fit_scene(int64_t n)
{
	if (sequence_kind == frame_files)
		return "frame files keep no source to fit";
	std::vector<std::vector<uint32_t>> frames;
	int64_t first = n, last = scene_around(n, frames, &first);
	if (frames.empty())
		return "no frames at hand";
	std::vector<const uint32_t *> scene;
	for (const auto &f : frames)
		scene.push_back(f.data());
	set_settings(fit_settings(scene, settings_now(), dither_amount).chosen);
	char text[64];
	snprintf(text, sizeof text, "fitted to frames %" PRId64 "-%" PRId64, first, last);
	return text;
}

std::string error_field(const uint32_t *source, const unsigned char *codes)
{
	static uint32_t rgb[frame_bytes];
	pixels_to_rgb(source, rgb, frame_bytes);
	static error_cache cache{video_error_cache_bits}; /* the frames played mostly repeat the colours met */
	error_tally t;
	add_frame_error(t, cache, rgb, codes);
	char text[48];
	snprintf(text, sizeof text, "colour error %.2f (95th %.2f)", t.mean(), t.p95());
	return text;
}
