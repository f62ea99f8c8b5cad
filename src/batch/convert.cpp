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
#include <vector>

#include "batch.h"
#include "converter.h"
#include "fit.h"
#include "look.h"

/* The still classified, with --auto under the settings fitted to it; with
 * --report or --auto the line that gives its colour error (and the settings). */
static std::string classify_still(const options &o, look_state &look, BITMAP *frame, BITMAP *preview,
				  unsigned char *codes)
{
	bool measured = o.fit || !o.report.empty(); /* else the source's colours are not needed */
	std::vector<uint32_t> source(measured ? frame_bytes : 0);
	for (int y = 0; measured && y < frame_height; y++)
		pixels_to_rgb(reinterpret_cast<const uint32_t *>(frame->line[y]), &source[y * frame_width], frame_width);
	classifier_settings given = settings_now(), chosen = given;
	if (o.fit) {
		chosen = fit_settings({source.data()}, given, dither_amount).chosen;
		set_settings(chosen);
	}
	classify_look(look, frame, preview, codes);
	set_settings(given);
	if (!o.fit && o.report.empty())
		return "";
	error_tally t;
	error_cache cache;
	add_frame_error(t, cache, source.data(), codes);
	return error_words(t) + (o.fit ? "; --auto " + settings_flags(chosen) : "");
}

bool still_stamp_made(const options &o, const std::string &src)
{
	return o.preview || o.there.count(preview_path(o, src).substr(o.outdir.size() + 1));
}

/* Its outputs, and the stamp of its frames in frames_stamp (see still_stamp_made). */
std::string convert_one(const std::string &src, const options &o)
{
	frames_stamp = stamp_start;
	if (is_pgf_name(src))
		return convert_pgf(src, o);
	if (!is_still_name(src))
		return convert_video(src, o);
	BITMAP *frame = create_bitmap(frame_width, frame_height);
	BITMAP *preview = o.preview ? create_bitmap(frame_width, frame_height) : nullptr;
	unsigned char codes[frame_bytes];
	still_gate gate = memory_gate();
	std::string why = !frame || (o.preview && !preview) ? "out of memory"
			  : !is_jpeg_name(src)    ? read_still(src, frame, &gate)
			  : !wait_for_memory(src) ? "stopped" : read_picture(src, frame);
	if (why.empty() && !stop_signal) {
		look_state look = start_look(); /* a still holds nothing from the one before */
		std::string line = classify_still(o, look, frame, preview, codes);
		if (still_stamp_made(o, src))
			frames_stamp = add_stamp_frame(stamp_start, codes);
		why = write_still(frame_path(o, src), codes, o.preview ? preview_path(o, src) : "", preview);
		if (why.empty() && !line.empty())
			report_note(line);
	}
	destroy_bitmap(frame);
	destroy_bitmap(preview);
	return why;
}
