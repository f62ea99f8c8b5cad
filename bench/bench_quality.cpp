/*
 * What bench/quality.sh needs besides the batch's own lines: for each clip, read
 * as the batch reads it (sampled to 160 x 96), the nearest-colour bound (each
 * pixel of every STRIDE-th frame shown as whichever of the 128 preview colours
 * is nearest to it by CIEDE2000: the least error any classifier could reach),
 * and how long fitting the settings to the whole clip as one scene takes, in
 * this thread (the subsample is fixed, so a scene of any length costs about the
 * same).  One line a clip:
 *
 *   CLIP bound MEAN pixels N fit SECONDS
 *
 *   bench_quality [STRIDE] CLIP...
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "converter.h"
#include "fit.h"
#include "video.h"

BITMAP *screen_buffer = nullptr;

void die_horribly(int code)
{
	fprintf(stderr, "bench_quality: stopped with code %d\n", code);
	exit(1);
}

int main(int argc, char **argv)
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	setup_prop_colors();
	default_settings();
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
		printf("%s bound %.2f pixels %lld fit %.3f\n", argv[a], double(sum) / pixels / 100, (long long)pixels, fit);
	}
	return 0;
}
