/*
 * How far a converted frame is from its source, and the classifier's settings
 * fitted to make that least.
 *
 * The colour error of a pixel is CIEDE2000 between the sampled source pixel
 * (sRGB, D65) and the preview colour of the code it gets (colour.cpp).  It is
 * kept in hundredths, as whole numbers, so that every sum, mean and percentile
 * is exact and the same whatever order the pixels came in.
 *
 * fit_settings (fit.cpp) searches the seven classifier settings for a scene: a
 * fixed subsample of its frames' pixels, classified by a fast copy of the
 * classifier, each (pixel, palette index) pair's error worked out once.  Pure
 * functions of their arguments: nothing here reads or sets the globals.
 */
#ifndef FIT_H
#define FIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "converter.h"

/* ---- colour science (colour.cpp) ---- */
void srgb_to_lab(int r, int g, int b, double lab[3]); /* 0..255 channels, D65 white */
double ciede2000(const double lab1[3], const double lab2[3]);
/* the colour error of source colour (r, g, b) shown as palette index e, in hundredths */
int colour_error(int r, int g, int b, int e);
int lab_error(const double lab[3], int e); /* the same from the source's Lab */
int quick_lab_error(const double lab[3], int e); /* the same, faster */
/* index of each frame-file code (the greys 5, 6 and 7 share code 7 and colour: 5); -1 for none */
int index_of_code(int code);

/* Errors counted by hundredths; the top bin takes every error at or above it. */
constexpr int error_bins = 20001;
struct error_tally {
	std::vector<int64_t> bins = std::vector<int64_t>(error_bins);
	int64_t pixels = 0, sum = 0; /* sum in hundredths */
	void add(int hundredths, int64_t n = 1);
	void add(const error_tally &t);
	double mean() const; /* 0 with no pixel */
	double p95() const;  /* the smallest error that at least 95% of the pixels stay at or below */
};
/* Errors of colours already met, by colour and index, in 2^bits slots: a frame
 * of a video mostly repeats the colours of the one before. */
struct error_cache {
	explicit error_cache(int bits = 16); /* 16 to 24 */
	int bits;
	std::vector<uint32_t> slots; /* the key's bits the slot's place does not give, then the error */
};
constexpr int video_error_cache_bits = 20; /* 4 MiB: the colours of some seconds of a many-coloured video */
/* The error of each pixel of a frame (0xRRGGBB pixels, as makecol32 packs them
 * in memory bitmaps; row order) and its codes, into t. */
void add_frame_error(error_tally &t, error_cache &c, const uint32_t *source, const unsigned char *codes);
/* the same, and the frame's own figures as the report's columns, "11.42,27.01" */
std::string add_frame_error_row(error_tally &t, error_cache &c, const uint32_t *source, const unsigned char *codes);
std::string error_words(const error_tally &t); /* "colour error 11.42 (95th percentile 27.01)" */

/* ---- fitting the classifier (fit.cpp) ---- */
constexpr int fit_settings_count = 7; /* colour mode, hue, brightness, saturation, and the three thresholds */
struct classifier_settings {
	int v[fit_settings_count]; /* in the order of the menu */
	bool operator==(const classifier_settings &o) const;
};
classifier_settings settings_now();                 /* the globals' */
void set_settings(const classifier_settings &s);    /* into the globals */
std::string settings_flags(const classifier_settings &s); /* "--color-mode color --hue 15 ..." */

constexpr int fit_pixels = 10000;   /* the subsample a scene's settings are fitted on */
constexpr int fit_pairs = 81920;    /* pixels and themselves a frame on, spread over all its frames, give its flicker */
constexpr int flicker_margin = 10;  /* per cent more flicker than the given settings give, at most */
constexpr int fit_kicks = 16;       /* searches again from the best found, two settings moved far */
/* One scene: its frames' sources (makecol32, row order, frame_bytes each),
 * dithered by dither before classification as the batch dithers them. */
struct fit_result {
	classifier_settings chosen;
	int64_t error_given, error_chosen; /* summed over the subsample, in hundredths */
	int64_t flicker_given, flicker_chosen; /* codes changing between the subsample's pairs of frames */
	int pixels;                        /* in the subsample */
};
int fitted_class(int r, int g, int b, const classifier_settings &s); /* the search's classifier: classify_pixel's index */
/* also: further starts (the previous scene's settings), tried after the given ones' */
fit_result fit_settings(const std::vector<const uint32_t *> &frames, const classifier_settings &given, int dither,
			const std::vector<classifier_settings> &also = {});

#endif
