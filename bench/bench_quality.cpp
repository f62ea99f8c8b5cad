/*
 * What bench/quality.sh needs besides the batch's own lines: for each clip, read
 * as the batch reads it (sampled to 160 x 96), the nearest-colour bound (each
 * pixel of every STRIDE-th frame shown as whichever of the 128 preview colours
 * is nearest to it by CIEDE2000: the least error any classifier could reach),
 * and how long fitting the settings to the whole clip as one scene takes, in
 * this thread (the subsample is fixed, so a scene of any length costs about the
 * same), and the colour error's own cost: the milliseconds a frame of the
 * clip, classified with the defaults, takes to count as the batch counts it
 * (the least of three passes).
 * One line a clip:
 *
 *   CLIP bound MEAN pixels N fit SECONDS error MS
 *
 *   bench_quality [STRIDE] CLIP...
 *
 * With --every-colour it checks instead that the frames' colour error (the
 * quick way of colour_error) is CIEDE2000 rounded for every colour and index,
 * 2^31 pairs (some minutes), and prints how many differ.
 */
#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "converter.h"
#include "menu.h"
#include "toolbox.h"
#include "fit.h"
#include "video.h"

BITMAP *screen_buffer = nullptr;

void die_horribly(int code)
{
	fprintf(stderr, "bench_quality: stopped with code %d\n", code);
	exit(1);
}

/* colour_error against ciede2000 rounded over every colour and index: how many differ */
static int64_t every_colour()
{
	double targets[palette_size][3];
	for (int e = 0; e < palette_size; e++)
		srgb_to_lab(prop_colors[e].r, prop_colors[e].g, prop_colors[e].b, targets[e]);
	int64_t differ = 0;
	for (int c = 0; c < 1 << 24; c++) {
		double lab[3];
		srgb_to_lab(c >> 16, c >> 8 & 255, c & 255, lab);
		for (int e = 0; e < palette_size; e++)
			if (quick_lab_error(lab, e) != std::lround(ciede2000(lab, targets[e]) * 100)) {
				printf("colour %06x as index %d differs\n", c, e);
				differ++;
			}
	}
	return differ;
}

/* seconds a frame, the frames classified with the settings now as add_frame_error_row takes them */
static double error_cost(const std::vector<std::vector<uint32_t>> &frames)
{
	std::vector<std::vector<unsigned char>> codes;
	classifier_settings s = settings_now();
	for (const auto &f : frames) {
		codes.emplace_back(frame_bytes);
		for (int i = 0; i < frame_bytes; i++)
			codes.back()[i] = static_cast<unsigned char>(
				prop_colors[fitted_class(f[i] >> 16 & 255, f[i] >> 8 & 255, f[i] & 255, s)].code);
	}
	double least = 1e30;
	for (int pass = 0; pass < 3; pass++) { /* the least of three, each from an empty cache */
		error_tally t;
		error_cache cache{video_error_cache_bits};
		double t0 = seconds_now();
		for (size_t i = 0; i < frames.size(); i++)
			add_frame_error_row(t, cache, frames[i].data(), codes[i].data());
		least = std::min(least, seconds_now() - t0);
	}
	return least / frames.size();
}

int main(int argc, char **argv)
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	setup_prop_colors();
	default_settings();
	if (argc == 2 && std::string(argv[1]) == "--every-colour") {
		int64_t differ = every_colour();
		printf("every colour and index: %lld differ\n", (long long)differ);
		return differ != 0;
	}
	int first = 1, stride = 5;
	if (argc > 1 && atoi(argv[1]) > 0)
		stride = atoi(argv[1]), first = 2;
	std::unordered_map<uint32_t, int> nearest; /* colour -> least error, hundredths */
	for (int a = first; a < argc; a++) {
		std::string why;
		video_reader *r = open_video(argv[a], video_choice{}, why);
		static video_frame f;
		std::vector<std::vector<uint32_t>> frames;
		int64_t sum = 0, pixels = 0;
		for (int64_t n = 0; r && next_video_frame(r, f, why) == video_end::frame; n++) {
			frames.emplace_back(frame_bytes);
			pixels_to_rgb(f.source, frames.back().data(), frame_bytes);
			if (n % stride)
				continue;
			for (uint32_t p : frames.back()) {
				uint32_t c = p & 0xffffff;
				auto it = nearest.find(c);
				if (it == nearest.end()) {
					double lab[3];
					srgb_to_lab(c >> 16, c >> 8 & 255, c & 255, lab);
					int least = 1 << 30;
					for (int e = 0; e < palette_size; e++) {
						int d = lab_error(lab, e);
						least = d < least ? d : least;
					}
					it = nearest.emplace(c, least).first;
				}
				sum += it->second;
				pixels++;
			}
		}
		close_video(r);
		if (!why.empty() || frames.empty()) {
			fprintf(stderr, "bench_quality: %s: %s\n", argv[a], why.empty() ? "no frames" : why.c_str());
			return 1;
		}
		std::vector<const uint32_t *> scene;
		for (const auto &s : frames)
			scene.push_back(s.data());
		double t0 = seconds_now();
		fit_settings(scene, settings_now(), 0);
		double fit = seconds_now() - t0;
		printf("%s bound %.2f pixels %lld fit %.3f error %.3f\n", argv[a], double(sum) / pixels / 100,
		       (long long)pixels, fit, error_cost(frames) * 1000);
	}
	return 0;
}
