/*
 * A frame rate as --fps takes it, read without the video module: "12", "29.97",
 * "30000/1001", "30000:1001", "ntsc", and arithmetic of numbers (+ - * / and
 * parentheses), made a fraction as the FFmpeg libraries make one (terms of at
 * most 1001000), so that the rate the batch writes is the one the fps filter
 * keeps.
 */
#ifndef FRAME_RATE_H
#define FRAME_RATE_H

#include <string>

/* false if text is no rate above 0 */
bool parse_rate(const std::string &text, int *num, int *den);

#endif
