/*
 * The look of a converted video and its steadiness from frame to frame: ordered
 * dithering and held codes in the classification step (steady.cpp), the flicker
 * figure and its per-frame report (flicker.cpp); the preview clip (video.h) and
 * the contact sheet (the batch's sheet.cpp) take the frames this makes.
 *
 * Each keeps what it carries from frame to frame in a state of its own, which
 * its start function returns and its other functions take.  A video runs them,
 * in the worker that converts it, as:
 *
 *   look_state look = start_look();              no pixel holds a code yet
 *   flicker_state flicker = start_flicker(report, video);
 *   per frame: classify_look(look, source, preview, codes)   instead of classify_frame
 *              add_flicker_frame(flicker, codes, seconds)
 *              add_clip_frame(clip, source, preview)     when a clip is open
 *              add_sheet_frame(sheet, source, preview, n, seconds)
 *   end:       flicker_line(flicker_result(flicker)), write_sheet(sheet, ...), close_clip(clip)
 *
 * Every writer returns "" when done, else why not; nothing here prints.
 */
#ifndef LOOK_H
#define LOOK_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "converter.h"

/* settings (steady.cpp), ranges and starts in setting_rules; both 0 (off)
 * classify every frame exactly as the window does */
extern int dither_amount; /* --dither: spread of the 4 x 4 pattern in channel levels */
extern int steady_range;  /* --steady: how far a pixel's colour may wander and keep its code */

/* dithering and held codes (steady.cpp) */
int dither_offset(int x, int y, int amount); /* added to each channel of pixel (x, y) */
struct held_code {  /* what one pixel holds between frames */
	float mean[3];  /* average colour since the entry was chosen */
	uint32_t count; /* frames in that average; 0 when nothing is held */
	int entry;      /* palette index */
};
struct look_state {
	std::vector<held_code> held; /* frame_bytes of them, row order; empty until --steady holds a code */
};
look_state start_look(); /* a new video: no pixel holds a code (nothing is allocated) */
/* classify_frame, dithered and held; through classes when given, else current_classes() */
void classify_look(look_state &look, BITMAP *frame, BITMAP *preview, unsigned char *codes,
		   class_cache *classes = nullptr);

/* the flicker figure (flicker.cpp) */
struct flicker_figure {
	int64_t frames;  /* frames seen */
	int64_t counted; /* frame-to-frame changes counted: frames - 1 - cuts */
	int64_t cuts;    /* scene cuts (is_cut) */
	double mean;     /* mean share of pixels whose code changed, 0..1, cuts left out */
	double p95;      /* 95th percentile of that share */
};
/* A scene cut: a frame changing more than half of its pixels, and at least
 * cut_lead times the median change of the cut_reach frames on each side (fewer
 * at the ends of the video). */
constexpr double cut_share = 0.5;
constexpr double cut_lead = 2;
constexpr int cut_reach = 2;
bool is_cut(int changed, const int *around, int n); /* changed pixels of the frame, of n frames around it */
/* what the figure carries from frame to frame */
struct flicker_change {
	int64_t frame;
	double seconds;
	int changed; /* pixels */
	std::string extra; /* the report's last columns: colour error, its 95th percentile, settings */
};
struct flicker_state {
	std::vector<int64_t> histogram = std::vector<int64_t>(frame_bytes + 1); /* frames by changed pixels */
	std::vector<unsigned char> last = std::vector<unsigned char>(frame_bytes); /* the last frame's codes */
	int64_t frames = 0, cuts = 0;
	FILE *report = nullptr;            /* the per-frame report, or null */
	std::string row_start;             /* each row's first column, the video's name */
	std::deque<flicker_change> recent; /* up to cut_reach decided, then those waiting for the ones after them */
	size_t waiting = 0;
};
flicker_state start_flicker(FILE *report, const std::string &video); /* report (or null): a CSV row a frame */
/* extra: the row's colour error columns and settings, "11.42,27.01,--color-mode ...";
 * "" leaves them empty */
void add_flicker_frame(flicker_state &f, const unsigned char *codes, double seconds, const std::string &extra = "");
flicker_figure flicker_result(flicker_state &f); /* also writes the last rows */
std::string flicker_line(const flicker_figure &f); /* "flicker 1.20% of pixels a frame (95th percentile 3.40%), 0 cuts, 250 frames" */
extern const char flicker_header[];                /* the report's first line */
extern const char old_flicker_header[];            /* that of the reports before the colour error */

#endif
