// What one video fuzz input goes through: written to a file, then read by the
// video reader as the batch reads a video, the frames sampled and classified.
// What one input may cost is held down (the first frames, a few seconds), so
// that a long valid clip is not taken for a hang.
#include "harness.h"

extern "C" {
#include <libavutil/cpu.h>
}
#include <allegro.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "converter.h"
#include "video.h"

static const int most_frames = 12;
static const std::chrono::seconds most_time{3};

/* takes frames until it has enough or the input's time is up */
struct capped_sink : video_sink {
	std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + most_time;
	int64_t frames = 0;
	std::string begin(int, int) override { return ""; }
	std::string frame(const video_frame &) override
	{
		return ++frames >= most_frames || std::chrono::steady_clock::now() > until ? "enough" : "";
	}
	std::string finish(int64_t) override { return ""; }
};

void harness_init()
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		abort();
	set_color_depth(32);
	setup_prop_colors();
	av_cpu_force_count(1); /* one decoding thread: runs alike, and the machine is shared */
}

void harness_run(const char *ext, const uint8_t *data, size_t size)
{
	const char *dir = getenv("TMPDIR");
	std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quillmoss-fuzz-" + std::to_string(getpid()) + "." + ext;
	FILE *f = fopen(path.c_str(), "wb");
	if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
		abort();
	capped_sink sink;
	read_video(path, video_choice(), sink);
	unlink(path.c_str());
}
