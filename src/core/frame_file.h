/*
 * Frame files: the 15,360 codes of a frame written whole (image.cpp) and read
 * back (pgf.cpp), one frame or a stream of them back to back.
 */
#ifndef FRAME_FILE_H
#define FRAME_FILE_H

#include <cstdint>
#include <string>

#include "converter.h"

/* the codes into path through a temporary beside it, renamed over it only when whole */
bool write_frame_file(const char *path, const unsigned char *codes);
bool is_pgf_name(const std::string &path); /* by its extension, ".pgf" in any case */
/* The file opened for reading, *frames set to its frames: its size must be a
 * multiple of frame_bytes; else -1 with why set. */
int open_pgf(const char *path, int64_t *frames, std::string *why);
/* Frame index (from 0) of fd into codes, every byte checked to be a palette code:
 * "" or why not, naming the offset of the first byte that is none. */
std::string read_pgf_frame(int fd, int64_t index, unsigned char *codes);
void paint_codes(const unsigned char *codes, BITMAP *preview); /* the codes' preview colours (32-bit) */

#endif
