/*
 * The still readers: "fill this 160 x 96 frame from that source, or say why
 * not".  BMP, PCX, TGA and LBM go through checks of their own (one unit a
 * format: bmp.cpp, pcx.cpp, tga.cpp, lbm.cpp) before the library's reader sees
 * a byte; PNG has a reader of its own (png.cpp); source.cpp picks the reader by
 * the name's extension, opens and reads the file, and reckons what a decode costs.
 */
#ifndef STILLS_H
#define STILLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "converter.h"

struct stat;

/* the sources read (source.cpp); name picks the reader by its extension */
constexpr long max_source_pixels = 64L * 1024 * 1024;  /* keeps w * h * 4 far below 2^31 */
constexpr long max_source_bytes = 512L * 1024 * 1024; /* the file is read whole */
bool is_still_name(const std::string &path); /* BMP, PCX, TGA, LBM, PNG, JPEG by extension: the batch's stills */
bool is_jpeg_name(const std::string &path);  /* .jpg, .jpeg: a still read through the video reader (read_picture) */
BITMAP *decode_source(const char *name, const unsigned char *data, size_t size); /* 32-bit or null */
/* The loads say why they failed in *why when given: one line without the path,
 * e.g. "cannot open it: No such file or directory" or "damaged or not a PCX file". */
BITMAP *load_source(const char *path, std::string *why = nullptr); /* 32-bit or null */
bool load_frame(const char *path, BITMAP *frame, std::string *why = nullptr); /* the whole source sampled onto frame */
/* A gate before a still's decode: a decode that may take more than room bytes
 * waits for ask(path) first, "" or why it does not go on. */
struct still_gate {
	uint64_t room;
	std::string (*ask)(const std::string &path);
};
/* load_frame, or read_png for a PNG: "" or why not; through the gate when given
 * (a BMP that is sampled costs a row of it) */
std::string read_still(const std::string &path, BITMAP *frame, const still_gate *gate = nullptr);
/* The file opened for reading without blocking on a FIFO or device: a regular
 * file of at most max_source_bytes, or -1 with why set. */
int open_source(const char *path, struct stat *st, std::string *why);

/* Memory: what decoding a source costs at most, estimated from its first
 * source_head_bytes (or all of a shorter file) and its size; a decode that would
 * cost more than max_decode_bytes is refused, and so is a BMP whose run stream
 * is far too short for the size it claims (refuse_claim: "" or why). */
constexpr size_t source_head_bytes = 64;
constexpr uint64_t max_decode_bytes = 1024ULL * 1024 * 1024 - 64ULL * 1024 * 1024; /* a worker stays under 1 GiB */
uint64_t decode_cost(const char *name, const unsigned char *head, size_t have, uint64_t size);
std::string refuse_claim(const char *name, const unsigned char *head, size_t have, uint64_t size);

/* PNG (png.cpp): read from the open file straight into the frame */
bool is_png(const std::string &path);
std::string read_png(int fd, BITMAP *frame); /* "" or why not */

/* BMP (bmp.cpp): decoded from the checked bytes; sample_bmp fills the frame
 * straight from the file: 1, 0 when unreadable, -1 when the file is not of a
 * kind it samples, -2 when a row of it is more than room bytes */
BITMAP *decode_bmp(const unsigned char *data, size_t size); /* 32-bit or null */
int sample_bmp(const char *path, BITMAP *frame, uint64_t room = UINT64_MAX);

#endif
