/*
 * One input, in a worker: its reader fills the 160 x 96 frame, the window's
 * classifier (dithered when asked) turns it into codes and preview colours,
 * and the outputs are put in place; a file that is no still image by its name
 * is read as a video (frames.cpp).  The answer is "" or the one reason the
 * input failed.
 */
#include <allegro.h>

#include <cstdio>
#include <string>

#include "batch.h"
#include "converter.h"
#include "look.h"

static std::string convert_still(const std::string &src, const options &o)
{
	BITMAP *frame = create_bitmap(frame_width, frame_height);
	BITMAP *preview = o.preview ? create_bitmap(frame_width, frame_height) : nullptr;
	unsigned char codes[frame_bytes];
	std::string why = !frame || (o.preview && !preview) ? "out of memory"
			  : !wait_for_memory(src) ? "stopped" : read_still(src, frame);
	if (why.empty() && !stop_signal) {
		look_state look = start_look(); /* a still holds nothing from the one before */
		classify_look(look, frame, preview, codes);
		frames_stamp = add_stamp_frame(stamp_start, codes);
		why = write_still(frame_path(o, src), codes, o.preview ? preview_path(o, src) : "", preview);
	}
	destroy_bitmap(frame);
	destroy_bitmap(preview);
	return why;
}

/* Its outputs, and the stamp of its frames in frames_stamp. */
std::string convert_one(const std::string &src, const options &o)
{
	frames_stamp = stamp_start;
	if (is_pgf_name(src))
		return convert_pgf(src, o);
	return is_still_name(src) ? convert_still(src, o) : convert_video(src, o);
}
