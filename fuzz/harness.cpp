#include "harness.h"

#include <allegro.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "converter.h"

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

void harness_run(const char *ext, const uint8_t *data, size_t size)
{
	std::string name = std::string("input.") + ext;
	BITMAP *src = decode_source(name.c_str(), data, size);
	if (!src)
		return;
	scale_bitmap(src, frame, 0, 0, frame_width, frame_height);
	destroy_bitmap(src);
	unsigned char codes[frame_bytes];
	classify_frame(frame, preview, codes);
}
