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
	std::string path = preview_path(o, src), tmp;
	why = begin_output(path, tmp);
	return why.empty() ? end_output(tmp, path, fill_png(tmp, picture, 1)) : why;
}

/* A stream's frames into the clip (when open) and the sheet (with --sheet). */
static std::string draw_frames(int fd, int64_t frames, const options &o, BITMAP *picture, double rate)
{
	unsigned char codes[frame_bytes];
	for (int64_t k = 0; k < frames; k++) {
		if (stop_signal)
			return "stopped";
		std::string why = read_pgf_frame(fd, k, codes);
		if (!why.empty())
			return why;
		paint_codes(codes, picture);
		add_flicker_frame(codes, k / rate);
		if (o.sheet)
			add_sheet_frame(picture, picture, k + 1, k / rate);
		if (o.preview && !(why = add_clip_frame(picture, picture)).empty())
			return why;
	}
	return "";
}

static std::string draw_stream(int fd, int64_t frames, const std::string &src, const options &o, BITMAP *picture)
{
	int num = 25, den = 1;
	if (!o.video.fps.empty())
		parse_rate(o.video.fps, &num, &den);
	std::string clip = clip_path(o, src), clip_tmp, why;
	start_flicker(nullptr, src);
	start_sheet();
	if (o.preview && (why = begin_output(clip, clip_tmp)).empty())
		why = open_clip(clip_tmp, o.side, num, den);
	if (why.empty())
		why = draw_frames(fd, frames, o, picture, double(num) / den);
	if (o.preview && !clip_tmp.empty()) {
		if (why.empty())
			why = close_clip();
		else
			abandon_clip();
		why = end_output(clip_tmp, clip, why);
	}
	if (why.empty() && o.sheet) {
		std::string tmp;
		why = begin_output(sheet_path(o, src), tmp);
		if (why.empty())
			why = end_output(tmp, sheet_path(o, src), write_sheet(tmp));
	}
	if (why.empty())
		report_note(flicker_line(flicker_result()));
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
