/*
 * Frame files given as inputs: drawn as they stand, no settings applied.  A frame
 * file (15,360 bytes) gives OUTDIR/<stem>.preview.png with --preview; a stream of
 * them gives, like a video, its preview clip with --preview, its contact sheet
 * with --sheet, and its flicker line.  Every byte is checked to be a palette code
 * before it is drawn; the outputs are put in place only when whole.
 */
#include <allegro.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "converter.h"
#include "look.h"
#include "video.h"

/* the frame file's preview, OUTDIR/<stem>.preview.png */
static std::string draw_frame_file(int fd, const std::string &src, const options &o, BITMAP *picture)
{
	unsigned char codes[frame_bytes];
	std::string why = read_pgf_frame(fd, 0, codes);
	if (!why.empty())
		return why;
	paint_codes(codes, picture);
	frames_stamp = add_stamp_frame(stamp_start, codes);
	output look;
	look.path = preview_path(o, src);
	int out = create_output(look);
	why = out < 0 ? cannot_create(look) : write_png(out, look.path, picture, 1, frames_stamp);
	if (why.empty())
		why = put_in_place({&look});
	drop_output(look);
	return why;
}

/* what a stream's frames go to besides the frame files */
struct stream_look {
	flicker_state flicker;
	contact_sheet kept;
	preview_clip *clip = nullptr; /* with --preview */
};

/* A stream's frames into the clip (when open) and the sheet (with --sheet). */
static std::string draw_frames(int fd, int64_t frames, const options &o, BITMAP *picture, double rate,
			       const output &clip, stream_look &look)
{
	unsigned char codes[frame_bytes];
	for (int64_t k = 0; k < frames; k++) {
		if (stop_signal)
			return "stopped";
		std::string why = read_pgf_frame(fd, k, codes);
		if (!why.empty())
			return why;
		paint_codes(codes, picture);
		frames_stamp = add_stamp_frame(frames_stamp, codes);
		add_flicker_frame(look.flicker, codes, k / rate);
		if (o.sheet)
			add_sheet_frame(look.kept, picture, picture, k + 1, k / rate);
		if (o.preview && !(why = add_clip_frame(look.clip, picture, picture)).empty())
			return told_of_path(clip, why);
	}
	return "";
}

/* The clip (made by name: the muxer opens it) and the sheet, whole, then put in place together. */
static std::string draw_stream(int fd, int64_t frames, const std::string &src, const options &o, BITMAP *picture)
{
	int num = 25, den = 1;
	if (!o.video.fps.empty())
		parse_rate(o.video.fps, &num, &den);
	output clip, sheet;
	clip.path = clip_path(o, src);
	sheet.path = sheet_path(o, src);
	std::vector<output *> outs;
	std::string why;
	stream_look look{start_flicker(nullptr, src), start_sheet()};
	if (o.preview) {
		why = begin_clip_output(clip, o.side, num, den, &look.clip);
		outs.push_back(&clip);
	}
	if (why.empty())
		why = draw_frames(fd, frames, o, picture, double(num) / den, clip, look);
	if (o.preview && why.empty())
		why = end_clip_output(clip, &look.clip, frames_stamp);
	if (why.empty() && o.sheet) {
		why = write_sheet_output(sheet, look.kept, frames_stamp);
		outs.push_back(&sheet);
	}
	if (why.empty())
		why = put_in_place(outs);
	abandon_clip(look.clip); /* whatever is left of it */
	drop_output(clip);
	drop_output(sheet);
	if (why.empty())
		report_note(flicker_line(flicker_result(look.flicker)));
	return why;
}

std::string convert_pgf(const std::string &src, const options &o)
{
	int64_t frames;
	std::string why;
	int fd = open_pgf(src.c_str(), &frames, &why);
	if (fd < 0)
		return why;
	BITMAP *picture = create_bitmap_ex(32, frame_width, frame_height);
	if (!picture)
		why = "out of memory";
	else if (frames == 1 && !o.preview)
		why = "a frame file is only drawn again: give --preview";
	else if (frames > 1 && !o.preview && !o.sheet)
		why = "a stream of frames is only drawn again: give --preview or --sheet";
	else
		why = frames == 1 ? draw_frame_file(fd, src, o, picture) : draw_stream(fd, frames, src, o, picture);
	destroy_bitmap(picture);
	close(fd);
	return why;
}
