/*
 * LBM (IFF ILBM and PBM): the checks of a file's chunks and lines as the
 * library's reader will consume them, the checked picture rewritten as the
 * reader reads it, and 24- and 32-plane ILBMs, which it does not read, decoded
 * here.
 */
#include <allegro.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "source_bytes.h"
#include "toolbox.h"

/* One ByteRun1 line of bpl bytes into line, or false if a run leaves it. */
static bool byterun_line(cursor &c, bool packed, std::vector<unsigned char> &line)
{
	size_t bpl = line.size();
	if (!packed) {
		if (!c.has(bpl))
			return false;
		memcpy(line.data(), c.p + c.pos, bpl);
		c.pos += bpl;
		return true;
	}
	for (size_t i = 0; i < bpl;) {
		int op = c.get();
		if (op < 0)
			return false;
		if (op < 128) {
			size_t k = op + 1;
			if (i + k > bpl || !c.has(k))
				return false;
			memcpy(&line[i], c.p + c.pos, k);
			c.pos += k;
			i += k;
		} else if (op > 128) {
			size_t k = 257 - op;
			int v = c.get();
			if (i + k > bpl || v < 0)
				return false;
			memset(&line[i], v, k);
			i += k;
		}
	}
	return true;
}

/* The reader ORs each set bit of a plane line into the pixel it stands for,
 * including the padding bits past the width: those must be clear. */
static bool ilbm_padding_clear(const std::vector<unsigned char> &line, int w)
{
	int bpl = line.size(), tail = w & 7;
	for (int x = 0; x < bpl; x++)
		for (int k = 0; k < 8; k++) {
			bool written = !(tail && x == bpl - 1) || k < tail;
			if (written && x * 8 + k >= w && (line[x] & (0x80 >> k)))
				return false;
		}
	return true;
}

/* An LBM's chunks as IFF lays them out, each padded to an even length (the last
 * may lack its pad byte), and the lines of its BODY as far as they were checked. */
struct lbm_info {
	int w, h, depth, packed, masking;
	bool pbm;
	size_t cmap, colours; /* the CMAP's entries, three bytes each */
	size_t body, used;    /* the BODY's first byte, and the bytes its lines take */
	bool half_bright;     /* CAMG's extra half-brite: indices 32 to 63 are 0 to 31 at half */
};

static constexpr uint32_t camg_ham = 0x800, camg_half_bright = 0x80; /* Amiga display modes */

static constexpr int mask_plane = 1; /* BMHD masking: a plane of its own after each row's */

/* The fault, if any; deep allows 24 and 32 planes, which the
 * library's reader does not read. */
static fault lbm_scan(const unsigned char *d, size_t n, lbm_info &l, bool deep)
{
	if (n < 40 || memcmp(d, "FORM", 4) != 0 || memcmp(d + 12, "BMHD", 4) != 0 || be32(d + 16) != 20)
		return damage();
	l.pbm = memcmp(d + 8, "PBM ", 4) == 0;
	if (!l.pbm && memcmp(d + 8, "ILBM", 4) != 0)
		return damage();
	l.w = be16(d + 20), l.h = be16(d + 22), l.depth = d[28], l.masking = d[29], l.packed = d[30];
	bool wide = !l.pbm && (l.depth == 24 || l.depth == 32);
	if (!sized(l.w, l.h) || l.depth < 1 || (l.depth > 8 && !wide) || l.packed > 1)
		return damage();
	if (!l.pbm && l.masking == mask_plane)
		return unsupported("a " + std::to_string(l.depth) + "-plane ILBM with masking");
	if (wide && !deep)
		return unsupported("a " + std::to_string(l.depth) + "-plane ILBM");
	if (l.pbm && l.w == 65535) /* an odd PBM is read one pixel wider (lbm_copy) */
		return damage();

	size_t bpl = l.pbm ? l.w : (l.w + 7) / 8;
	bpl += bpl & 1;
	std::vector<unsigned char> line(bpl);
	cursor c = {d, n, 40};
	bool cmap = false, body = false;
	l.half_bright = false;
	l.cmap = l.colours = 0;
	while (!(body && (cmap || wide)) && c.pos < n) {
		if (!c.has(8))
			return damage();
		const unsigned char *id = c.p + c.pos;
		uint64_t len = be32(id + 4);
		c.pos += 8;
		size_t at = c.pos;
		bool is_body = memcmp(id, "BODY", 4) == 0;
		if (!is_body && !c.skip(len))
			return damage();
		if (memcmp(id, "CAMG", 4) == 0 && len >= 4 && !l.pbm) {
			uint32_t mode = be32(d + at);
			if (mode & camg_ham)
				return unsupported("a HAM ILBM");
			l.half_bright = (mode & camg_half_bright) && l.depth == 6;
		} else if (memcmp(id, "CMAP", 4) == 0) {
			if (len / 3 > 256)
				return damage();
			l.cmap = at, l.colours = len / 3, cmap = true;
		} else if (is_body) {
			cursor lines = {d, n, at};
			for (int y = 0; y < l.h; y++)
				for (int plane = 0; plane < (l.pbm ? 1 : l.depth); plane++)
					if (!byterun_line(lines, l.packed, line) ||
					    (!l.pbm && !wide && !ilbm_padding_clear(line, l.w)))
						return damage();
			l.body = at, l.used = lines.pos - at, body = true;
			if (l.used > len)
				return damage("its lines take " + std::to_string(l.used) + " bytes, more than its BODY's " +
				       std::to_string(len));
			c.pos = std::min<uint64_t>(std::max<uint64_t>(at + len, lines.pos), n);
		}
		c.skip(len & 1);
	}
	return body && (cmap || wide) ? fault() : damage();
}

/* The same picture as the library's reader reads it: BMHD, a CMAP without its
 * pad byte (the reader reads none there), the BODY's lines; nothing else.  An
 * extra half-brite picture gets its 32 halves in the CMAP, as the reader knows
 * no display modes.  An odd PBM row is read one byte too wide: the picture is
 * made one pixel wider, which its rows already hold, and cut again after. */
static std::vector<unsigned char> lbm_copy(const unsigned char *d, const lbm_info &l)
{
	std::vector<unsigned char> v(d, d + 40);
	auto put32be = [&](size_t at, uint32_t k) {
		for (int i = 0; i < 4; i++)
			v[at + i] = k >> (24 - 8 * i) & 255;
	};
	if (l.pbm && (l.w & 1))
		v[20] = (l.w + 1) >> 8, v[21] = (l.w + 1) & 255;
	v.insert(v.end(), {'C', 'M', 'A', 'P', 0, 0, 0, 0});
	size_t colours = l.half_bright ? std::max<size_t>(l.colours, 64) : l.colours;
	put32be(v.size() - 4, colours * 3);
	v.insert(v.end(), d + l.cmap, d + l.cmap + l.colours * 3);
	if (l.half_bright && l.colours < 64) {
		v.resize(v.size() + (64 - l.colours) * 3, 0);
		unsigned char *map = &v[v.size() - 64 * 3];
		for (size_t k = std::max<size_t>(32 * 3, l.colours * 3); k < 64 * 3; k++)
			map[k] = map[k - 32 * 3] >> 1;
	}
	v.insert(v.end(), {'B', 'O', 'D', 'Y', 0, 0, 0, 0});
	put32be(v.size() - 4, l.used);
	v.insert(v.end(), d + l.body, d + l.body + l.used);
	if (l.used & 1)
		v.push_back(0);
	put32be(4, v.size() - 8);
	return v;
}

/* A 24- or 32-plane ILBM: each row's planes are red's bits from the lowest, then
 * green's, blue's and (ignored) alpha's. */
static BITMAP *decode_deep_ilbm(const unsigned char *d, size_t n, const lbm_info &l)
{
	BITMAP *bmp = create_bitmap_ex(32, l.w, l.h);
	if (!bmp)
		return nullptr;
	size_t bpl = (l.w + 7) / 8;
	bpl += bpl & 1;
	std::vector<unsigned char> line(bpl);
	std::vector<uint32_t> rgb(l.w);
	cursor c = {d, n, l.body};
	for (int y = 0; y < l.h; y++) {
		std::fill(rgb.begin(), rgb.end(), 0);
		for (int plane = 0; plane < l.depth; plane++) {
			byterun_line(c, l.packed, line); /* checked by lbm_scan */
			if (plane < 24)
				for (int x = 0; x < l.w; x++)
					rgb[x] |= static_cast<uint32_t>(line[x / 8] >> (7 - x % 8) & 1) << plane;
		}
		uint32_t *out = reinterpret_cast<uint32_t *>(bmp->line[y]);
		for (int x = 0; x < l.w; x++)
			out[x] = makecol32(rgb[x] & 255, rgb[x] >> 8 & 255, rgb[x] >> 16 & 255);
	}
	return bmp;
}




/* The LBM reader takes only a file name: give it the checked picture (lbm_copy)
 * in an anonymous memory file, named through /proc, so nothing is left on any
 * disk and no folder need be writable.  An odd PBM's extra column is cut off
 * again. */
BITMAP *decode_lbm(const unsigned char *d, size_t n, bool deep)
{
	lbm_info l;
	if (lbm_scan(d, n, l, deep))
		return nullptr;
	if (l.depth > 8)
		return decode_deep_ilbm(d, n, l);
	int fd = memfd_create("quillmoss-lbm", MFD_CLOEXEC);
	if (fd < 0)
		return nullptr;
	std::vector<unsigned char> copy = lbm_copy(d, l);
	bool written = write_all(fd, copy.data(), copy.size());
	copy = {};
	PALETTE pal = {};
	BITMAP *bmp = written ? load_lbm(("/proc/self/fd/" + std::to_string(fd)).c_str(), pal) : nullptr;
	close(fd);
	if (bmp && l.pbm && (l.w & 1)) {
		BITMAP *cut = create_bitmap_ex(bitmap_color_depth(bmp), l.w, bmp->h);
		if (cut)
			blit(bmp, cut, 0, 0, 0, 0, l.w, bmp->h);
		destroy_bitmap(bmp);
		bmp = cut;
	}
	return bmp;
}

fault lbm_fault(const unsigned char *d, size_t n, bool deep)
{
	lbm_info l;
	return lbm_scan(d, n, l, deep);
}
