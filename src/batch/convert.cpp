/*
 * One input, in a worker: its reader fills the 160 x 96 frame, the window's
 * classifier (dithered when asked) turns it into codes and preview colours,
 * and the outputs are put in place.  The answer is "" or the one reason the input failed.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "batch.h"
#include "converter.h"
#include "look.h"

/* Fill frame from the still image src: "" or why not. */
static std::string read_still(const std::string &src, BITMAP *frame)
{
	FILE *f = fopen(src.c_str(), "rb");
	if (!f)
		return std::string("cannot open it: ") + strerror(errno);
	int sampled = is_png(src) ? sample_plain_png(f, frame) : -1;
	fclose(f);
	if (sampled == 0 || (sampled < 0 && !load_frame(src.c_str(), frame)))
		return "cannot decode it (damaged, too large, or not BMP, PCX, TGA, LBM or PNG)";
	return "";
}

/* The frame file and, when asked for, the preview: "" or why not. */
static std::string write_outputs(const std::string &out, const unsigned char *codes, BITMAP *preview,
				 const options &o)
{
	errno = 0;
	if (!write_frame_file((out + ".pgf").c_str(), codes))
		return "cannot write " + out + ".pgf" + (errno ? std::string(": ") + strerror(errno) : "");
	if (o.preview && !write_preview(out + ".png", preview))
		return "cannot write " + out + ".png";
	return "";
}

std::string convert_one(const std::string &src, const options &o)
{
	BITMAP *frame = create_bitmap(frame_width, frame_height);
	BITMAP *preview = create_bitmap(frame_width, frame_height);
	unsigned char codes[frame_bytes];
	std::string why = frame && preview ? read_still(src, frame) : "out of memory";
	if (why.empty()) {
		start_look(); /* a still holds nothing from the one before */
		classify_look(frame, preview, codes);
		why = write_outputs(o.outdir + "/" + stem_of(src), codes, preview, o);
	}
	destroy_bitmap(frame);
	destroy_bitmap(preview);
	return why;
}
