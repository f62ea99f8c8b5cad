// What one fuzz input goes through: the source check, and for what passes, the
// library's decode, the sampler and the classifier, as in the window; a PNG
// through the batch's reader (harness.cpp).  A video through the video reader
// (video_harness.cpp, the same two calls).
#ifndef HARNESS_H
#define HARNESS_H

#include <cstddef>
#include <cstdint>

void harness_init();
void harness_run(const char *ext, const uint8_t *data, size_t size);

#endif
