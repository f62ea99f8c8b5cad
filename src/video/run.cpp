/*
 * A whole video into a sink, on top of the reader's frames one at a time: the
 * classification and the outputs of each frame in order, and the end of the
 * video told as the reader tells it.  Nothing here needs the FFmpeg libraries,
 * so it sits beside the reader in whichever form the program has it: linked in
 * (the tuner, the tests) or loaded when the first video comes (the batch, see
 * load.cpp).
 */
#include <allegro.h>

#include <cstring>
#include <memory>
#include <string>

#include "converter.h"
#include "look.h"
#include "stop.h"
#include "stopped.h"
#include "video.h"

/* the frames read_video is handed at once: it takes them all, one after another */
static const int frames_at_once = 4;

/* (b): f.source into f.codes and f.preview, through scratch */
static void classify_video_frame(video_frame &f, BITMAP *scratch, look_state &look)
{
	for (int y = 0; y < frame_height; y++)
		memcpy(scratch->line[y], f.source + y * frame_width, frame_width * sizeof f.source[0]);
	classify_look(look, scratch, f.preview, f.codes);
	f.sampled = scratch;
}

std::string read_picture(const std::string &path, BITMAP *frame)
{
	std::string why;
	video_reader *r = open_video(path, video_choice(), why);
	if (!r)
		return why;
	auto f = std::make_unique<video_frame>();
	bool got = next_video_frame(r, *f, why) == video_end::frame;
	close_video(r);
	if (!got)
		return why.empty() ? "it holds no picture" : why;
	for (int y = 0; y < frame_height; y++)
		memcpy(frame->line[y], f->source + y * frame_width, frame_width * sizeof f->source[0]);
	return "";
}

video_result read_video(const std::string &path, const video_choice &c, video_sink &sink)
{
	video_result r;
	video_choice taken = c;
	taken.batch = frames_at_once;
	video_reader *v = open_video(path, taken, r.why);
	if (!v) {
		r.end = video_end::failed;
		return r;
	}
	video_info info = video_info_of(v);
	r.why = sink.begin(info.rate_num, info.rate_den);
	if (!r.why.empty()) {
		close_video(v);
		r.end = video_end::failed;
		return r;
	}
	look_state look = start_look();
	sink.progress(0, info.expected);
	auto f = std::make_unique<video_frame>();
	BITMAP *scratch = create_bitmap_ex(32, frame_width, frame_height);
	BITMAP *preview = create_bitmap_ex(32, frame_width, frame_height);
	std::string ended;
	video_end end = video_end::complete;
	if (!scratch || !preview)
		r.why = "out of memory";
	while (r.why.empty() && (end = next_video_frame(v, *f, ended)) == video_end::frame) {
		f->preview = preview;
		classify_video_frame(*f, scratch, look);
		r.why = sink.frame(*f);
		if (r.why.empty()) {
			r.frames++;
			sink.progress(r.frames, info.expected >= r.frames ? info.expected : 0); /* else: not known */
		}
	}
	if (r.why.empty()) { /* the reader has ended: its count is whole */
		std::string reason, where;
		r.decoding_errors = decoding_errors_of(v, &reason, &where);
		r.first_error = where + ": " + reason;
	}
	r.jump = timestamp_jump_of(v);
	close_video(v);
	destroy_bitmap(scratch);
	destroy_bitmap(preview);

	if (stop_signal)
		r.why = stopped_by(stop_signal), r.end = video_end::stopped;
	else if (!r.why.empty())
		r.end = video_end::failed;
	else if (!ended.empty())
		r.why = ended, r.end = end;
	else if (r.frames == 0)
		r.why = "no frames in the chosen part", r.end = video_end::no_frames;
	else if (!(r.why = sink.finish(r.frames)).empty())
		r.end = video_end::failed;
	return r;
}
