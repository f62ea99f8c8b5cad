/*
 * One input, in a worker: its reader fills the 160 x 96 frame, the window's
 * classifier (dithered when asked) turns it into codes and preview colours,
 * and the outputs are put in place; a file that is no still image by its name
 * is read as a video (frames.cpp).  The answer is "" or the one reason the
 * input failed.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "converter.h"
#include "look.h"

/* A PNG, decoded here; refused first when its header claims too much. */
static std::string read_png_file(const std::string &src, BITMAP *frame)
{
	struct stat st;
	std::string why;
	int fd = open_source(src.c_str(), &st, &why);
	if (fd < 0)
		return why;
	unsigned char head[source_head_bytes];
	ssize_t have = pread(fd, head, sizeof head, 0);
	why = have < 0 ? std::string("cannot read it: ") + strerror(errno)
		       : refuse_claim(src.c_str(), head, have, st.st_size);
	if (why.empty())
		why = read_png(fd, frame);
	close(fd);
	return why;
}

/* Fill frame from the still image src: "" or why not. */
static std::string read_still(const std::string &src, BITMAP *frame)
{
	if (is_png(src))
		return read_png_file(src, frame);
	std::string why;
	return load_frame(src.c_str(), frame, &why) ? "" : why;
}

std::string convert_one(const std::string &src, const options &o)
{
	if (is_pgf_name(src))
		return convert_pgf(src, o);
	if (!is_still_name(src))
		return convert_video(src, o);
	BITMAP *frame = create_bitmap(frame_width, frame_height);
	BITMAP *preview = create_bitmap(frame_width, frame_height);
	unsigned char codes[frame_bytes];
	std::string why = frame && preview ? read_still(src, frame) : "out of memory";
	if (why.empty() && !stop_signal) {
		start_look(); /* a still holds nothing from the one before */
		classify_look(frame, preview, codes);
		why = write_still(frame_path(o, src), codes, o.preview ? preview_path(o, src) : "", preview);
	}
	destroy_bitmap(frame);
	destroy_bitmap(preview);
	return why;
}
