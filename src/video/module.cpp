/*
 * The loadable form of the video floor: the reader, its inputs and the preview
 * clip linked with the FFmpeg libraries into quillmoss-video.so, which exports
 * nothing but this table.  It keeps a private copy of the core's code for the
 * sampler's arithmetic; the classifier's settings it never reads, so its copy
 * of them stays unused.  stop_signal (stop.h) is the program's own, exported
 * by it.
 */
#include "calls.h"

#define VIDEO_ENTRY(result, name, parameters, passed, loads, without) name,
static const video_calls calls = {VIDEO_CALLS(VIDEO_ENTRY)};
#undef VIDEO_ENTRY

extern "C" __attribute__((visibility("default"))) const video_calls *quillmoss_video_calls()
{
	return &calls;
}

extern "C" __attribute__((visibility("default"))) const char quillmoss_video_stamp[] = VIDEO_STAMP;
