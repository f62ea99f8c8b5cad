/*
 * The video floor as the batch converter loads it (load.cpp, module.cpp): one
 * table of the reader's and the preview clip's calls, got from the module by
 * the one name it exports.  The FFmpeg libraries come into a batch process
 * with that module, and only when its first video does.
 */
#ifndef CALLS_H
#define CALLS_H

#include "video.h"

/* every call of VIDEO_CALLS (video.h), in its order */
#define VIDEO_MEMBER(result, name, parameters, passed, loads, without) result(*name) parameters;
struct video_calls {
	VIDEO_CALLS(VIDEO_MEMBER)
};
#undef VIDEO_MEMBER

#define VIDEO_CALLS_NAME "quillmoss_video_calls"
extern "C" const video_calls *quillmoss_video_calls();

/* The module's stamp, which the program checks before it takes the table: the
 * version and a digest of this header and video.h as compiled (QM_VIDEO_STAMP,
 * from the build), so a module of another build or interface is refused. */
#define VIDEO_STAMP_NAME "quillmoss_video_stamp"
#define VIDEO_STAMP QM_VIDEO_STAMP
extern "C" const char quillmoss_video_stamp[];

#endif
