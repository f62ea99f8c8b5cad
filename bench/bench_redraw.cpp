/*
 * What one key press costs the window: the menu, the frame pipeline and the
 * composition (all but the copy to the screen), for sources from frame size to
 * photo size.  "fresh" stamps the file before every redraw, so each one decodes it
 * again, as every redraw did before the window kept its last decode; "unchanged"
 * is the ordinary case of a file that stays as it is between key presses.
 *
 *   cmake -DQM_BENCH=ON ... && make bench_redraw && ./bench/bench_redraw
 */
#include <allegro.h>
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "window.h"

BITMAP *screen_buffer = nullptr;

void die_horribly(int code)
{
	fprintf(stderr, "bench_redraw: the pipeline stopped with code %d\n", code);
	abort();
}
void get_savefilename() {}
void draw_screen() {}

/* the redraw without its copy to the screen */
static void redraw()
{
	draw_menu();
	draw_frame();
	scale_bitmap(this_frame, screen_buffer, 25, 50, 240, 144);
	scale_bitmap(that_frame, screen_buffer, 325, 50, 240, 144);
	clear_bitmap(screen_buffer);
}

/* a 24-bit BMP (read straight from the file) or PCX (decoded whole by the library) */
static std::string source_of(int w, int h, const char *ext)
{
	std::string path = "/tmp/quillmoss-bench-" + std::to_string(w) + "x" + std::to_string(h) + "." + ext;
	struct stat st;
	if (stat(path.c_str(), &st) == 0)
		return path;
	BITMAP *bmp = create_bitmap(w, h);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			putpixel(bmp, x, y, makecol(x * 255 / w, y * 255 / h, (x ^ y) & 255));
	save_bitmap(path.c_str(), bmp, nullptr);
	destroy_bitmap(bmp);
	return path;
}

static void use_source(int w, int h, int pcx)
{
	snprintf(filename, sizeof filename, "%s", source_of(w, h, pcx ? "pcx" : "bmp").c_str());
	usleep(200 * 1000); /* old enough that the window trusts its stamps */
}

static void BM_redraw_unchanged(benchmark::State &state)
{
	use_source(state.range(0), state.range(1), state.range(2));
	redraw();
	for (auto _ : state)
		redraw();
}

static void BM_redraw_fresh(benchmark::State &state)
{
	use_source(state.range(0), state.range(1), state.range(2));
	for (auto _ : state) {
		utimensat(AT_FDCWD, filename, nullptr, 0); /* now: the file has changed */
		redraw();
	}
}

static void BM_classify_frame(benchmark::State &state)
{
	use_source(640, 480, 0);
	draw_frame();
	unsigned char codes[frame_bytes];
	uint64_t misses = class_cache_misses;
	for (auto _ : state) {
		classify_frame(this_frame, that_frame, codes);
		benchmark::DoNotOptimize(codes);
	}
	/* the share of a frame's pixels whose colour the cache of colours did not hold */
	state.counters["misses%"] = 100.0 * double(class_cache_misses - misses) / state.iterations() / frame_bytes;
}

/* width, height, and 0 for BMP or 1 for PCX */
static void sizes(benchmark::internal::Benchmark *b)
{
	static const int wh[][2] = {{160, 96}, {640, 480}, {1920, 1080}, {4000, 3000}};
	for (int pcx : {0, 1})
		for (const auto &s : wh)
			b->Args({s[0], s[1], pcx});
	b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_redraw_unchanged)->Apply(sizes);
BENCHMARK(BM_redraw_fresh)->Apply(sizes);
BENCHMARK(BM_classify_frame)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	set_color_depth(32);
	setup_prop_colors();
	this_frame = create_bitmap(frame_width, frame_height);
	that_frame = create_bitmap(frame_width, frame_height);
	screen_buffer = create_bitmap(640, 480);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	return 0;
}
