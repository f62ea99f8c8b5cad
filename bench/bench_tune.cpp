/*
 * What the tuner's moves cost on a clip, through its own units (the reader, the
 * frames kept at hand, the classification and the status line's flicker), as
 * main.cpp drives them, without the copy to the window:
 *   a step forward from a paused frame (the reader has read ahead meanwhile);
 *   a jump to where nothing is kept, and one frame back (,) at once after it;
 *   a one-second jump forward (PGDN: reads on), back to kept frames (PGUP), and
 *     back to frames not kept, which reopens the reader at the frame's time;
 *   play at the clip's rate for a while, every frame classified: frames shown a
 *     second, and how many came late;
 * then the peak resident memory.  Positions spread over the clip, medians and
 * worst cases printed.
 *
 *   bench_tune CLIP [SECONDS_OF_PLAY]
 */
#include <allegro.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tune.h"

BITMAP *screen_buffer = nullptr;

void die_horribly(int code)
{
	fprintf(stderr, "bench_tune: stopped with code %d\n", code);
	exit(1);
}

static uint32_t source[frame_bytes];
static unsigned char codes[frame_bytes];

/* One move as the tuner makes it: fetch, classify, the status line, the previews composed. */
static double move_to(int64_t n)
{
	double t0 = seconds_now();
	bool read_on;
	std::string why = fetch_frame(&n, source, codes, &read_on);
	if (!why.empty()) {
		fprintf(stderr, "bench_tune: frame %" PRId64 ": %s\n", n, why.c_str());
		exit(1);
	}
	static look_state look;
	if (!read_on)
		look = start_look();
	for (int y = 0; y < frame_height; y++)
		memcpy(this_frame->line[y], source + y * frame_width, frame_width * sizeof source[0]);
	classify_look(look, this_frame, that_frame, nullptr);
	std::string line = frame_line(n) + flicker_around(n);
	scale_bitmap(this_frame, screen_buffer, 25, 50, 240, 144);
	scale_bitmap(that_frame, screen_buffer, 325, 50, 240, 144);
	draw_options();
	return seconds_now() - t0;
}

/* A pause as a person makes one: the reader reads ahead meanwhile, as the tuner's idle loop lets it. */
static void pause_at(int64_t n)
{
	double until = seconds_now() + 0.3;
	while (seconds_now() < until)
		if (!read_ahead(n + 12))
			usleep(1000);
}

static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

static double worst(const std::vector<double> &v)
{
	return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

static long peak_kb()
{
	std::ifstream in("/proc/self/status");
	for (std::string line; std::getline(in, line);)
		if (line.rfind("VmHWM:", 0) == 0)
			return atol(line.c_str() + 6);
	return 0;
}

static void print(const char *what, const std::vector<double> &v)
{
	printf("%-48s median %6.1f ms, worst %6.1f ms (%zu times)\n", what, 1e3 * median(v), 1e3 * worst(v), v.size());
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: bench_tune CLIP [SECONDS_OF_PLAY]\n");
		return 2;
	}
	double play_seconds = argc > 2 ? atof(argv[2]) : 10;
	default_settings();
	char *args[] = {argv[0], argv[1], nullptr};
	command_line c = parse_args(2, args);
	if (c.what != to_tune) {
		fprintf(stderr, "bench_tune: %s\n", c.why.c_str());
		return 2;
	}
	install_allegro(SYSTEM_NONE, &errno, atexit);
	set_color_depth(32);
	setup_prop_colors();
	this_frame = create_bitmap(frame_width, frame_height);
	that_frame = create_bitmap(frame_width, frame_height);
	screen_buffer = create_bitmap(640, 480);
	std::string why = open_sequence();
	if (!why.empty()) {
		fprintf(stderr, "bench_tune: %s\n", why.c_str());
		return 1;
	}
	int64_t second = llround(frame_rate), total = frame_count;
	printf("%s: about %" PRId64 " frames at %.3f frames a second (one frame: %.1f ms)\n", argv[1], total,
	       frame_rate, 1e3 / frame_rate);

	std::vector<double> steps, ahead, back_kept, back_reopened, jumps, back_one;
	const int places = 6; /* spread over the clip, far enough apart that each is a jump */
	for (int k = 0; k < places; k++) {
		int64_t at = 1 + (total - 3 * second - 30) * k / places + second;
		jumps.push_back(move_to(at));         /* a jump here: reopened */
		back_one.push_back(move_to(at - 1));  /* , at once after it */
		pause_at(at - 1);
		back_reopened.push_back(move_to(at - second)); /* PGUP: nothing kept before the jump */
		pause_at(at - second);
		for (int s = 0; s < 5; s++) {
			steps.push_back(move_to(at - second + 1 + s));
			pause_at(at - second + 1 + s);
		}
		move_to(at + 5);                      /* PGDN: kept since the jump */
		pause_at(at + 5);
		ahead.push_back(move_to(at + 5 + second)); /* PGDN past what was read ahead: reads on */
		pause_at(at + 5 + second);
		back_kept.push_back(move_to(at + 5)); /* PGUP: all kept */
		pause_at(at + 5);
	}
	print("a jump to where nothing is kept", jumps);
	print("one frame back (,) at once after a jump", back_one);
	print("step forward (.) from a paused frame", steps);
	print("one second forward (PGDN), reading on", ahead);
	print("one second back (PGUP) to kept frames", back_kept);
	print("one second back (PGUP) by reopening the clip", back_reopened);

	/* play from the start at the clip's rate: every frame fetched and classified when due */
	move_to(1);
	pause_at(1);
	int64_t shown = 1;
	std::vector<double> lateness, work;
	double start = seconds_now(), due = start + 1 / frame_rate, last = start;
	while (seconds_now() - start < play_seconds && shown < total) {
		double t = seconds_now();
		if (t < due) {
			usleep(500);
			continue;
		}
		lateness.push_back(t - due);
		work.push_back(move_to(++shown));
		last = seconds_now();
		due += 1 / frame_rate;
	}
	printf("play: %" PRId64 " frames shown in %.2f s, %.2f frames a second (the clip's: %.2f)\n", shown - 1,
	       last - start, (shown - 1) / (last - start), frame_rate);
	print("  a frame shown after it was due", lateness);
	print("  the work of a frame (fetch, classify, status)", work);
	close_sequence();
	printf("peak resident memory: %.0f MB\n", peak_kb() / 1024.0);
	return 0;
}
