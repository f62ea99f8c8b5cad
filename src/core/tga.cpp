/*
 * TGA: the checks of a file's bytes as the library's reader will consume them,
 * the files it misreads rewritten for it, and the checked bytes decoded.
 */
#include <allegro.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "source_bytes.h"

/* What a TGA header says.  The library's reader takes the colour map's entries
 * as indices from 0 whatever the map's first index, ignores the right-to-left
 * bit and reads no 16-bit grey: those files are rewritten (tga_copy) or mended
 * after it (decode_tga). */
struct tga_info {
	int id, map, kind, first, colours, entry, w, h, bpp, bytes;
	bool rle;
	uint64_t map_at, start; /* the colour map, the pixels */
};

/* A TGA's header against the file: the fault, if any. */
static fault tga_header(const unsigned char *d, size_t n, tga_info &t)
{
	if (n < 18)
		return damage();
	t.id = d[0], t.map = d[1];
	int type = d[2];
	t.first = le16(d + 3), t.colours = le16(d + 5), t.entry = d[7];
	t.w = le16(d + 12), t.h = le16(d + 14), t.bpp = d[16];
	t.rle = type & 8;
	t.kind = type & 7;
	if (type == 0 || type == 32 || type == 33) /* no picture; Huffman-coded */
		return unsupported("TGA image type " + std::to_string(type));
	if (type != t.kind + (t.rle ? 8 : 0) || t.kind < 1 || t.kind > 3)
		return damage();
	if (!sized(t.w, t.h) || (t.map != 0 && t.map != 1))
		return damage();
	if (t.kind == 1 && t.map == 1 && t.bpp == 8)
		t.bytes = 1;
	else if (t.kind == 2 && (t.bpp == 15 || t.bpp == 16 || t.bpp == 24 || t.bpp == 32))
		t.bytes = (t.bpp + 7) / 8;
	else if (t.kind == 3 && (t.bpp == 8 || t.bpp == 16)) /* 16: grey and alpha */
		t.bytes = t.bpp / 8;
	else if (t.kind == 1)
		return t.map == 1 ? unsupported("a colour-mapped TGA of " + std::to_string(t.bpp) + " bits a pixel") : damage();
	else
		return unsupported("a " + std::string(t.kind == 2 ? "true-colour" : "grey") + " TGA of " +
		       std::to_string(t.bpp) + " bits a pixel");
	t.map_at = 18 + t.id;
	t.start = t.map_at;
	if (t.map == 1 && t.kind != 1) { /* a map the pixels do not use: skipped */
		t.start += static_cast<uint64_t>(t.colours) * ((t.entry + 7) / 8);
	} else if (t.map == 1) { /* the reader keeps at most 256 entries, on its stack */
		if (t.entry != 16 && t.entry != 24 && t.entry != 32)
			return unsupported("a TGA colour map of " + std::to_string(t.entry) + "-bit entries");
		if (t.first + t.colours > 256)
			return damage();
		t.start += static_cast<uint64_t>(t.colours) * (t.entry / 8);
	}
	return t.start > n ? damage() : fault();
}

/* Every pixel of the stream, raw or run-length, to pixel(p, count): a stored
 * pixel and how many times it stands.  The fault, if any. */
template <class F> static fault tga_walk(const unsigned char *d, size_t n, const tga_info &t, F pixel)
{
	cursor c = {d, n, static_cast<size_t>(t.start)};
	if (!t.rle) {
		if (!c.has(static_cast<uint64_t>(t.w) * t.h * t.bytes))
			return damage();
		for (uint64_t i = 0, all = static_cast<uint64_t>(t.w) * t.h; i < all; i++)
			if (!pixel(d + t.start + i * t.bytes, 1))
				return damage();
		return fault();
	}
	for (int y = 0; y < t.h; y++)
		for (int x = 0; x < t.w;) {
			int packet = c.get();
			if (packet < 0)
				return damage();
			int count = (packet & 0x7f) + 1;
			const unsigned char *p = c.p + c.pos;
			if (x + count > t.w || !c.skip(static_cast<uint64_t>(packet & 0x80 ? 1 : count) * t.bytes))
				return damage(); /* a packet across rows, or past the file */
			for (int k = 0; k < (packet & 0x80 ? 1 : count); k++)
				if (!pixel(p + k * t.bytes, packet & 0x80 ? count : 1))
					return damage();
			x += count;
		}
	return fault();
}

fault tga_fault(const unsigned char *d, size_t n)
{
	tga_info t;
	fault wrong = tga_header(d, n, t);
	if (wrong)
		return wrong;
	if (t.kind != 1 && !t.rle) /* nothing to check in the pixels but their number */
		return t.start + static_cast<uint64_t>(t.w) * t.h * t.bytes <= n ? fault() : damage();
	int past = -1; /* the first colour index the map does not hold */
	wrong = tga_walk(d, n, t, [&](const unsigned char *p, int) {
		if (t.kind == 1 && (p[0] < t.first || p[0] >= t.first + t.colours))
			past = p[0];
		return past < 0;
	});
	if (past >= 0)
		return damage("colour index " + std::to_string(past) + " is outside its colour map (" + std::to_string(t.colours) +
		       " entries from " + std::to_string(t.first) + ")");
	return wrong;
}

/* Whether a TGA whose header is h (18 bytes) is rewritten for the library: a
 * colour map not from index 0, a map the pixels do not use, a 16-bit grey. */
bool tga_rewritten(const unsigned char *h)
{
	int kind = h[2] & 7, map = h[1], first = le16(h + 3), bpp = h[16];
	return (kind == 1 && first > 0) || (kind != 1 && map == 1) || (kind == 3 && bpp == 16);
}

/* The same picture as a file the library reads alike: a colour map from
 * index 0, none where the pixels are no indices, a 16-bit grey as 8 bits (the
 * grey byte; alpha is ignored).  Empty when the file is already one. */
static std::vector<unsigned char> tga_copy(const unsigned char *d, size_t n, const tga_info &t)
{
	std::vector<unsigned char> v;
	bool grey16 = t.kind == 3 && t.bpp == 16;
	if (!tga_rewritten(d))
		return v;
	v.assign(d, d + t.map_at);
	v[3] = v[4] = 0;
	if (t.kind == 1) {
		int entry = t.entry / 8, colours = t.first + t.colours;
		v[5] = colours & 255, v[6] = colours >> 8;
		v.resize(v.size() + static_cast<size_t>(t.first) * entry, 0);
		v.insert(v.end(), d + t.map_at, d + n); /* the map's entries, then the pixels as they are */
		return v;
	}
	v[1] = v[5] = v[6] = v[7] = 0;
	if (!grey16) {
		v.insert(v.end(), d + t.start, d + n);
		return v;
	}
	v[16] = 8;
	v[17] &= ~0x0f; /* no alpha bits */
	v.reserve(t.map_at + (n - t.start) / 2 + 1);
	cursor c = {d, n, static_cast<size_t>(t.start)};
	if (!t.rle) {
		for (uint64_t i = 0, all = static_cast<uint64_t>(t.w) * t.h; i < all; i++)
			v.push_back(d[t.start + 2 * i]);
		return v;
	}
	for (uint64_t left = static_cast<uint64_t>(t.w) * t.h; left > 0;) { /* checked by tga_fault */
		int packet = c.get(), count = (packet & 0x7f) + 1, stored = packet & 0x80 ? 1 : count;
		v.push_back(packet);
		for (int k = 0; k < stored; k++, c.pos += 2)
			v.push_back(d[c.pos]);
		left -= count;
	}
	return v;
}

/* Checked bytes into a bitmap; a right-to-left file, which the library reads
 * as if from the left, mirrored back. */
BITMAP *decode_tga(const unsigned char *d, size_t n)
{
	tga_info t;
	if (tga_header(d, n, t))
		return nullptr;
	std::vector<unsigned char> copy = tga_copy(d, n, t);
	BITMAP *bmp = copy.empty() ? read_memory(load_tga_pf, d, n) : read_memory(load_tga_pf, copy.data(), copy.size());
	if (bmp && (d[17] & 0x10) && bitmap_color_depth(bmp) == 32)
		for (int y = 0; y < bmp->h; y++) {
			uint32_t *row = reinterpret_cast<uint32_t *>(bmp->line[y]);
			std::reverse(row, row + bmp->w);
		}
	return bmp;
}
