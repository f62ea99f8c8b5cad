#include "harness.h"

#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "converter.h"
#include "stills.h"

static BITMAP *frame, *preview;

void harness_init()
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		abort();
	set_color_depth(32);
	setup_prop_colors();
	frame = create_bitmap(frame_width, frame_height);
	preview = create_bitmap(frame_width, frame_height);
}

/* BMP frames may also be sampled straight from the file, and PNGs are read from
 * one only: through a file, then; true when the frame was filled */
static bool run_from_file(const char *ext, const uint8_t *data, size_t size)
{
	const char *dir = getenv("TMPDIR");
	std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quillmoss-fuzz-" + std::to_string(getpid()) + "." + ext;
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		abort();
	if (size)
		fwrite(data, 1, size, f);
	fclose(f);
	bool filled;
	if (std::string(ext) == "png") {
		int fd = open(path.c_str(), O_RDONLY);
		if (fd < 0)
			abort();
		filled = read_png(fd, frame).empty();
		close(fd);
	} else {
		filled = load_frame(path.c_str(), frame);
	}
	unlink(path.c_str());
	return filled;
}

void harness_run(const char *ext, const uint8_t *data, size_t size)
{
	std::string name = std::string("input.") + ext;
	unsigned char codes[frame_bytes];
	if (name == "input.png") {
		if (run_from_file(ext, data, size))
			classify_frame(frame, preview, codes); /* as the batch: only a frame read whole */
		return;
	}
	if (name == "input.bmp")
		run_from_file(ext, data, size);
	BITMAP *src = decode_source(name.c_str(), data, size);
	if (!src)
		return;
	scale_bitmap(src, frame, 0, 0, frame_width, frame_height);
	destroy_bitmap(src);
	classify_frame(frame, preview, codes);
}
