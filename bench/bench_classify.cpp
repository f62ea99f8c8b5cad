/*
 * What classifying a frame costs on real sequences of frames: every frame of each
 * clip read as the batch reads it (sampled to 160 x 96), kept in memory, then
 * classified in turn with the default settings, as a worker classifies a
 * video's frames or a run of stills.  Printed per clip: the first frame alone
 * (what a worker's first still costs), then all of them, in ns a pixel, and the
 * share of pixels the cache of colours did not hold.  Best of RUNS passes.
 *
 *   bench_classify [RUNS] CLIP...
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "converter.h"
#include "menu.h"
#include "toolbox.h"
#include "video.h"

BITMAP *screen_buffer = nullptr;

void die_horribly(int code)
{
	fprintf(stderr, "bench_classify: stopped with code %d\n", code);
	exit(1);
}

static std::vector<BITMAP *> frames_of(const std::string &path)
{
	std::vector<BITMAP *> frames;
	std::string why;
	video_reader *r = open_video(path, video_choice{}, why);
	static video_frame f;
	while (r && next_video_frame(r, f, why) == video_end::frame) {
		BITMAP *b = create_bitmap_ex(32, frame_width, frame_height);
		for (int y = 0; y < frame_height; y++)
			memcpy(b->line[y], f.source + y * frame_width, frame_width * sizeof f.source[0]);
		frames.push_back(b);
	}
	close_video(r);
	if (!why.empty() || frames.empty()) {
		fprintf(stderr, "bench_classify: %s: %s\n", path.c_str(), why.empty() ? "no frames" : why.c_str());
		exit(1);
	}
	return frames;
}

/* frames [0, n) classified in turn from a cold cache: seconds, and the misses */
static double classify(const std::vector<BITMAP *> &frames, size_t n, BITMAP *preview, uint64_t *misses)
{
	static unsigned char codes[frame_bytes];
	huerotation++; /* a change of setting forgets every colour */
	classify_frame(frames[0], preview, codes);
	default_settings();
	uint64_t before = class_cache_misses;
	double t0 = seconds_now();
	for (size_t k = 0; k < n; k++)
		classify_frame(frames[k], preview, codes);
	double took = seconds_now() - t0;
	*misses = class_cache_misses - before;
	return took;
}

int main(int argc, char **argv)
{
	int runs = argc > 1 ? atoi(argv[1]) : 0;
	if (runs < 1 || argc < 3) {
		fprintf(stderr, "usage: bench_classify RUNS CLIP...\n");
		return 2;
	}
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	set_color_depth(32);
	setup_prop_colors();
	BITMAP *preview = create_bitmap(frame_width, frame_height);
	printf("%-28s %7s %14s %9s %14s %9s\n", "clip", "frames", "first ns/px", "misses", "all ns/px", "misses");
	for (int i = 2; i < argc; i++) {
		std::vector<BITMAP *> frames = frames_of(argv[i]);
		double first = 1e9, all = 1e9;
		uint64_t first_misses = 0, all_misses = 0;
		for (int run = 0; run < runs; run++) {
			double t = classify(frames, 1, preview, &first_misses);
			first = t < first ? t : first;
			t = classify(frames, frames.size(), preview, &all_misses);
			all = t < all ? t : all;
		}
		double px = double(frame_bytes), all_px = px * frames.size();
		const char *name = strrchr(argv[i], '/') ? strrchr(argv[i], '/') + 1 : argv[i];
		printf("%-28s %7zu %14.2f %8.2f%% %14.2f %8.2f%%\n", name, frames.size(), first / px * 1e9,
		       100 * first_misses / px, all / all_px * 1e9, 100 * all_misses / all_px);
		for (BITMAP *b : frames)
			destroy_bitmap(b);
	}
	return 0;
}
