/*
 * The look of a converted video and its steadiness from frame to frame: ordered
 * dithering and held codes in the classification step (steady.cpp), the flicker
 * figure and its per-frame report (flicker.cpp); the preview clip (video.h) and
 * the contact sheet (the batch's sheet.cpp) take the frames this makes.
 *
 * A video runs them in this order, in the worker that converts it:
 *
 *   start_look()                                  a new video: forget the last one
 *   per frame: classify_look(source, preview, codes)   instead of classify_frame
 *              add_flicker_frame(codes, seconds)
 *              add_clip_frame(source, preview)        when a clip is open
 *              add_sheet_frame(source, preview, n, seconds)
 *   end:       flicker_line(), write_sheet(), close_clip()
 *
 * Every writer returns "" when done, else why not; nothing here prints.
 */
#ifndef LOOK_H
#define LOOK_H

#include <cstdint>
#include <cstdio>
#include <string>

struct BITMAP;

/* settings (steady.cpp); both 0 classify every frame exactly as the window does */
extern int dither_amount; /* --dither: spread of the 4 x 4 pattern in channel levels, 0..64; default 0 (off) */
extern int steady_range;  /* --steady: how far a pixel's colour may wander and keep its code, 0..255; default 0 (off) */

/* dithering and held codes (steady.cpp) */
int dither_offset(int x, int y, int amount); /* added to each channel of pixel (x, y) */
void start_look();                           /* a new video: no pixel holds a code */
void classify_look(BITMAP *frame, BITMAP *preview, unsigned char *codes); /* classify_frame, dithered and held */
/* The held codes put aside while other frames are classified, then put back (the
 * tuner's flicker of the frames around the one shown). */
struct look_memory;
look_memory *keep_look();
void restore_look(look_memory *m); /* the codes held when m was kept; m is freed */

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
void start_flicker(FILE *report, const std::string &video); /* report (or null): a CSV row a frame */
void add_flicker_frame(const unsigned char *codes, double seconds);
flicker_figure flicker_result(); /* also writes the last rows */
std::string flicker_line(const flicker_figure &f); /* "flicker 1.2% (95th percentile 3.4%), 0 cuts in 250 frames" */
extern const char flicker_header[];                /* the report's first line */

#endif
