/*
 * PCX: the checks of a file's bytes as the library's reader will consume them
 * (8 bits a pixel, one plane and a palette at the end, or three planes), and
 * the checked bytes decoded.
 */
#include <allegro.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "source_bytes.h"

constexpr size_t pcx_palette = 769; /* 12, then 256 entries of three bytes: the last bytes of the file */

/* The fault, if any; *end where the pixels end. */
static fault pcx_scan(const unsigned char *d, size_t n, size_t *end)
{
	if (n < 128 || d[0] != 10)
		return damage();
	int64_t w = static_cast<int64_t>(le16(d + 8)) - le16(d + 4) + 1;
	int64_t h = static_cast<int64_t>(le16(d + 10)) - le16(d + 6) + 1;
	int planes = d[65];
	if (d[3] != 8 || (planes != 1 && planes != 3))
		return unsupported("a PCX of " + std::to_string(planes) + (planes == 1 ? " plane" : " planes") + " of " +
		       std::to_string(d[3]) + (d[3] == 1 ? " bit" : " bits"));
	int64_t bpl = le16(d + 66), row = bpl * planes;
	if (!sized(w, h) || bpl < w) /* shorter rows leave pixels unset */
		return damage();
	cursor c = {d, n, 128};
	for (int64_t y = 0; y < h; y++)
		for (int64_t x = 0; x < row;) {
			int ch = c.get(), count = 1;
			if (ch >= 0xc0) {
				count = ch & 0x3f;
				ch = c.get();
			}
			if (ch < 0 || x + count > row) /* outran the file, or left the row */
				return damage();
			x += count;
		}
	*end = c.pos;
	if (planes == 1 && (n - c.pos < pcx_palette || d[n - pcx_palette] != 12))
		return damage("no 256-colour palette at its end");
	return fault();
}

/* Checked bytes into a bitmap.  The reader takes its palette after the first
 * byte 12 that follows the pixels: where others come between, it is given the
 * pixels and the palette alone. */
BITMAP *decode_pcx(const unsigned char *d, size_t n)
{
	size_t end;
	if (pcx_scan(d, n, &end))
		return nullptr;
	if (d[65] != 1 || end == n - pcx_palette)
		return read_memory(load_pcx_pf, d, n);
	std::vector<unsigned char> copy(d, d + end);
	copy.insert(copy.end(), d + n - pcx_palette, d + n);
	return read_memory(load_pcx_pf, copy.data(), copy.size());
}

fault pcx_fault(const unsigned char *d, size_t n)
{
	size_t end;
	return pcx_scan(d, n, &end);
}
