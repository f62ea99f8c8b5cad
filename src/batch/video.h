/*
 * The video reader's side of the batch converter (video.cpp), and the boundary its
 * frames cross on their way out.  Per frame of a video the run has three places:
 *
 *   (a) a video_frame's source and time are known     (video.cpp, the sampler)
 *   (b) the frame is classified: codes and preview    (classify_video_frame)
 *   (c) the outputs are written                       (the video_sink's frame())
 *
 * and at the end of a video the sink's finish().  (a) runs in the decoding thread;
 * (b) and (c) run in order, one frame at a time, in the thread that called
 * read_video(), so they may keep state across frames and use the classifier's
 * globals.
 */
#ifndef BATCH_VIDEO_H
#define BATCH_VIDEO_H

#include <csignal>
#include <cstdint>
#include <string>

#include "converter.h"

struct BITMAP;

extern volatile sig_atomic_t stop_signal; /* SIGINT/SIGTERM caught (its number), or 0 */

/* which frames of a video are taken (the --fps, --start, --duration, --filter flags) */
struct video_choice {
	std::string fps;      /* output rate as the fps filter takes it ("12", "30000/1001"); "" = the clip's own */
	double start = 0;     /* seconds skipped at the start; 0 = from the first frame */
	double duration = -1; /* seconds taken; < 0 = to the end */
	std::string filter;   /* an FFmpeg filter graph run before sampling; "" = none */
};

/* one frame of a video on its way out */
struct video_frame {
	uint32_t source[frame_bytes];     /* (a) the sampled 160 x 96 picture, makecol32 pixels, row by row */
	double time;                      /* (a) seconds from the first frame taken */
	int64_t number;                   /* 1 for the first frame taken, then 2, 3, ... */
	unsigned char codes[frame_bytes]; /* (b) the frame file's bytes */
	BITMAP *preview;                  /* (b) the frame in the preview colours (160 x 96, 32-bit) */
};

/* What a video's frames go to.  A non-empty string from either call stops the
 * video with that reason. */
struct video_sink {
	virtual ~video_sink() = default;
	virtual std::string frame(const video_frame &f) = 0;     /* (c), for each frame in order */
	virtual std::string finish(int64_t frames) = 0;          /* after the last frame of a complete video */
	virtual void progress(int64_t done, int64_t expected) {} /* expected: 0 when not known */
};

/* How a video went: why not (empty when complete) and how many frames the sink took. */
struct video_result {
	std::string why;
	int64_t frames = 0;
	bool damaged = false; /* the frames before the damage were taken; the rest not */
};

/* (b): the classifier over f.source into f.codes and f.preview */
void classify_video_frame(video_frame &f, BITMAP *scratch);

/* Whether the name says it is a still image (read by the still readers), else a
 * video is probed. */
bool is_still_name(const std::string &path);

/* Reads path's frames chosen by c into sink, in order; the caller's thread runs (b)
 * and (c).  Stops early, with why set, when stop_signal is raised. */
video_result read_video(const std::string &path, const video_choice &c, video_sink &sink);

#endif
