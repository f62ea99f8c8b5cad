/*
 * Reading a source's bytes, for the checks in source.cpp and bmp.cpp: a bounded
 * read position, little-endian numbers, the size every reader must keep to and
 * what a check finds.
 */
#ifndef SOURCE_BYTES_H
#define SOURCE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "converter.h"

/* A read position in the file's bytes.  get() is -1 past the end, as the
 * library's reads are; skip() refuses to pass the end. */
struct cursor {
	const unsigned char *p;
	size_t n, pos;

	int get() { return pos < n ? p[pos++] : -1; }
	bool skip(uint64_t k)
	{
		if (k > n - pos)
			return false;
		pos += k;
		return true;
	}
	bool has(uint64_t k) const { return k <= n - pos; }
};

/* What a check of a file's bytes found: nothing (false), damage and what is
 * wrong when that is known, or a kind the readers do not read, named. */
struct fault {
	enum { none, damaged, unsupported } kind = none;
	std::string what; /* "colour index 210 is outside ...", "BMP with JPEG inside"; may be "" for damage */
	explicit operator bool() const { return kind != none; }
};
inline fault damage(const std::string &what = "") { return {fault::damaged, what}; }
inline fault unsupported(const std::string &what) { return {fault::unsupported, what}; }

/* BMP (bmp.cpp): the fault that keeps the file from the reader, if any */
fault bmp_fault(const unsigned char *data, size_t size);

inline uint32_t le16(const unsigned char *p) { return p[0] | p[1] << 8; }
inline uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

inline bool sized(int64_t w, int64_t h)
{
	return w >= 1 && h >= 1 && w <= max_source_pixels && h <= max_source_pixels &&
	       w * h <= max_source_pixels;
}

#endif
