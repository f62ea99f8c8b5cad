/*
 * The loadable form of the video floor: the reader, its inputs and the preview
 * clip linked with the FFmpeg libraries into quillmoss-video.so, which exports
 * nothing but this table.  It keeps a private copy of the core's code for the
 * sampler's arithmetic; the classifier's settings it never reads, so its copy
 * of them stays unused.  stop_signal is the program's own (exported by it).
 */
#include "calls.h"

static const video_calls calls = {
	is_video_name,    video_decode_cost, open_video,         video_info_of,
	next_video_frame, close_video,       decoding_errors_of, timestamp_jump_of,
	refuse_opening_filters,
	open_clip,        add_clip_frame,    close_clip,         abandon_clip,
};

extern "C" __attribute__((visibility("default"))) const video_calls *quillmoss_video_calls()
{
	return &calls;
}

extern "C" __attribute__((visibility("default"))) const char quillmoss_video_stamp[] = VIDEO_STAMP;
