/*
 * What the still readers share among themselves (source.cpp, bmp.cpp,
 * pcx.cpp, tga.cpp, lbm.cpp, png.cpp), and no unit outside them: a bounded read
 * position, numbers in either byte order, the size every reader must keep to,
 * what a check finds, each format's check and decode, and the library's
 * readers fed from memory.
 */
#ifndef SOURCE_BYTES_H
#define SOURCE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "stills.h"

struct PACKFILE;
struct RGB;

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

inline uint32_t le16(const unsigned char *p) { return p[0] | p[1] << 8; }
inline uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
inline uint32_t be16(const unsigned char *p) { return p[0] << 8 | p[1]; }
inline uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

inline bool sized(int64_t w, int64_t h)
{
	return w >= 1 && h >= 1 && w <= max_source_pixels && h <= max_source_pixels &&
	       w * h <= max_source_pixels;
}

/* Each format: the fault that keeps the file from its reader, if any, and the
 * checked bytes decoded (32-bit or null); the decode checks again. */
fault bmp_fault(const unsigned char *data, size_t size); /* bmp.cpp */
fault pcx_fault(const unsigned char *data, size_t size); /* pcx.cpp */
BITMAP *decode_pcx(const unsigned char *data, size_t size);
fault tga_fault(const unsigned char *data, size_t size); /* tga.cpp */
BITMAP *decode_tga(const unsigned char *data, size_t size);
/* whether a TGA whose header (18 bytes) is h is rewritten for the library, a copy made */
bool tga_rewritten(const unsigned char *h);
/* deep: 24- and 32-plane ILBMs too, which the library does not read (lbm.cpp) */
fault lbm_fault(const unsigned char *data, size_t size, bool deep);
BITMAP *decode_lbm(const unsigned char *data, size_t size, bool deep);

/* What a BMP's header claims (bmp.cpp, the one parser of it), from the first
 * have bytes: false when they hold none. */
struct bmp_claim {
	int64_t w, h; /* h > 0 */
	uint32_t bits, compression;
};
bool bmp_claims(const unsigned char *head, size_t have, bmp_claim &c);

/* The library's reader run over bytes in memory (source.cpp), so it sees what was checked */
BITMAP *read_memory(BITMAP *(*reader)(PACKFILE *, RGB *), const unsigned char *data, size_t size);

/* PNG: what libpng may take for any one ancillary chunk, decompressed, and
 * for itself beside the rows; its two row buffers for a width and bit depth
 * (RGBA at that depth, the widest a row gets).  png.cpp caps a read at what
 * decode_cost reckons with these. */
constexpr uint64_t png_chunk_limit = 8 * 1024 * 1024;
constexpr uint64_t png_fixed_bytes = png_chunk_limit + (1 << 20);
constexpr uint64_t png_row_bytes(uint64_t w, int depth) { return 2 * ((w + 8) * (depth > 8 ? 8 : 4) + 64); }

#endif
