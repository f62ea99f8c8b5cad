/*
 * The video floor as the batch converter loads it (load.cpp, module.cpp): one
 * table of the reader's and the preview clip's calls, got from the module by
 * the one name it exports.  The FFmpeg libraries come into a batch process
 * with that module, and only when its first video does.
 */
#ifndef CALLS_H
#define CALLS_H

#include "video.h"

struct video_calls {
	bool (*is_video_name)(const std::string &path);
	uint64_t (*video_decode_cost)(const std::string &path);
	video_reader *(*open_video)(const std::string &path, const video_choice &c, std::string &why);
	video_info (*video_info_of)(const video_reader *r);
	video_end (*next_video_frame)(video_reader *r, video_frame &f, std::string &why);
	void (*close_video)(video_reader *r);
	int64_t (*decoding_errors_of)(video_reader *r, std::string *reason, std::string *where);
	std::string (*timestamp_jump_of)(video_reader *r);
	std::string (*refuse_opening_filters)(const std::string &graph);
	preview_clip *(*open_clip)(const std::string &path, bool side, int rate_num, int rate_den, std::string &why);
	std::string (*add_clip_frame)(preview_clip *c, BITMAP *source, BITMAP *preview);
	std::string (*close_clip)(preview_clip *c);
	void (*abandon_clip)(preview_clip *c);
};

#define VIDEO_CALLS_NAME "quillmoss_video_calls"
extern "C" const video_calls *quillmoss_video_calls();

/* The module's stamp, which the program checks before it takes the table: the
 * version and a digest of this header and video.h as compiled (QM_VIDEO_STAMP,
 * from the build), so a module of another build or interface is refused. */
#define VIDEO_STAMP_NAME "quillmoss_video_stamp"
#define VIDEO_STAMP QM_VIDEO_STAMP
extern "C" const char quillmoss_video_stamp[];

#endif
