/*
 * Decoding a source image safely, and a still read into the 160 x 96 frame
 * (load_frame, read_still).
 *
 * The library's readers (BMP, LBM, PCX, TGA, chosen by extension) trust what a file
 * says: a run that leaves its row, a colour map larger than their buffer or a size
 * whose byte count overflows writes out of bounds.  So the whole file is read into
 * memory once, checked the way each reader will consume it, and only then handed
 * to the reader, which decodes those same bytes.  Files that fail a check are
 * treated like files the reader rejects.
 */
#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "converter.h"
#include "source_bytes.h"

namespace {

uint32_t be16(const unsigned char *p) { return p[0] << 8 | p[1]; }
uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

/* ---- PCX ---------------------------------------------------------------- */

constexpr size_t pcx_palette = 769; /* 12, then 256 entries of three bytes: the last bytes of the file */

/* The fault, if any; *end where the pixels end. */
fault pcx_fault(const unsigned char *d, size_t n, size_t *end)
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
	if (pcx_fault(d, n, &end))
		return nullptr;
	if (d[65] != 1 || end == n - pcx_palette)
		return read_memory(load_pcx_pf, d, n);
	std::vector<unsigned char> copy(d, d + end);
	copy.insert(copy.end(), d + n - pcx_palette, d + n);
	return read_memory(load_pcx_pf, copy.data(), copy.size());
}

/* ---- TGA ---------------------------------------------------------------- */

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
fault tga_header(const unsigned char *d, size_t n, tga_info &t)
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
template <class F> fault tga_walk(const unsigned char *d, size_t n, const tga_info &t, F pixel)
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

fault tga_fits(const unsigned char *d, size_t n)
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
static bool tga_rewritten(const unsigned char *h)
{
	int kind = h[2] & 7, map = h[1], first = le16(h + 3), bpp = h[16];
	return (kind == 1 && first > 0) || (kind != 1 && map == 1) || (kind == 3 && bpp == 16);
}

/* The same picture as a file the library reads alike: a colour map from
 * index 0, none where the pixels are no indices, a 16-bit grey as 8 bits (the
 * grey byte; alpha is ignored).  Empty when the file is already one. */
std::vector<unsigned char> tga_copy(const unsigned char *d, size_t n, const tga_info &t)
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
	for (uint64_t left = static_cast<uint64_t>(t.w) * t.h; left > 0;) { /* checked by tga_fits */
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

/* ---- LBM (ILBM and PBM) --------------------------------------------------- */

/* One ByteRun1 line of bpl bytes into line, or false if a run leaves it. */
bool byterun_line(cursor &c, bool packed, std::vector<unsigned char> &line)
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
bool ilbm_padding_clear(const std::vector<unsigned char> &line, int w)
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

constexpr uint32_t camg_ham = 0x800, camg_half_bright = 0x80; /* Amiga display modes */

constexpr int mask_plane = 1; /* BMHD masking: a plane of its own after each row's */

/* The fault, if any; deep allows 24 and 32 planes, which the
 * library's reader does not read. */
fault lbm_scan(const unsigned char *d, size_t n, lbm_info &l, bool deep)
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
std::vector<unsigned char> lbm_copy(const unsigned char *d, const lbm_info &l)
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
BITMAP *decode_deep_ilbm(const unsigned char *d, size_t n, const lbm_info &l)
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

/* ---- the readers ------------------------------------------------------- */

enum reader { no_reader, bmp_reader, lbm_reader, pcx_reader, tga_reader, png_reader };

/* By extension, regardless of case, as the library chooses.  A PNG is no
 * library reader's: the frame's own reader takes it (png.cpp, read_still). */
reader reader_for(const char *name)
{
	static const struct { const char *ext; reader r; } readers[] = {
		{"bmp", bmp_reader}, {"lbm", lbm_reader}, {"pcx", pcx_reader}, {"tga", tga_reader},
	};
	for (const auto &e : readers)
		if (has_extension(name, e.ext))
			return e.r;
	return no_reader;
}

/* a read-only packfile over bytes in memory, so the reader sees what was checked */
struct memory_file {
	const unsigned char *p;
	size_t n, pos;
};

int mem_fclose(void *) { return 0; }
int mem_getc(void *u)
{
	memory_file *m = static_cast<memory_file *>(u);
	return m->pos < m->n ? m->p[m->pos++] : EOF;
}
int mem_ungetc(int c, void *u)
{
	memory_file *m = static_cast<memory_file *>(u);
	if (m->pos == 0)
		return EOF;
	m->pos--;
	return c;
}
long mem_fread(void *out, long k, void *u)
{
	memory_file *m = static_cast<memory_file *>(u);
	size_t take = k < 0 ? 0 : static_cast<size_t>(k) < m->n - m->pos ? k : m->n - m->pos;
	memcpy(out, m->p + m->pos, take);
	m->pos += take;
	return take;
}
int mem_putc(int, void *) { return EOF; }
long mem_fwrite(const void *, long, void *) { return 0; }
int mem_fseek(void *u, int offset)
{
	memory_file *m = static_cast<memory_file *>(u);
	if (offset < 0 || static_cast<size_t>(offset) > m->n - m->pos)
		return -1;
	m->pos += offset;
	return 0;
}
int mem_feof(void *u)
{
	memory_file *m = static_cast<memory_file *>(u);
	return m->pos >= m->n;
}
int mem_ferror(void *) { return 0; }

bool write_all(int fd, const unsigned char *p, size_t n)
{
	while (n > 0) {
		ssize_t k = write(fd, p, n);
		if (k <= 0)
			return false;
		p += k;
		n -= k;
	}
	return true;
}

const PACKFILE_VTABLE memory_vtable = {mem_fclose, mem_getc,  mem_ungetc, mem_fread, mem_putc,
				       mem_fwrite, mem_fseek, mem_feof,   mem_ferror};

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

} // namespace

BITMAP *read_memory(BITMAP *(*reader)(PACKFILE *, RGB *), const unsigned char *data, size_t size)
{
	memory_file m = {data, size, 0};
	PACKFILE *f = pack_fopen_vtable(&memory_vtable, &m);
	if (!f)
		return nullptr;
	/* The readers fill only the entries a file defines; left to themselves they
	 * would use an uninitialised palette for the rest. */
	PALETTE pal = {};
	BITMAP *bmp = reader(f, pal);
	pack_fclose(f);
	return bmp;
}

/* What keeps the reader for r from these bytes, if anything.  deep: a 24- or
 * 32-plane ILBM is read, as the batch and the tuner read it. */
static fault fault_in(reader r, const unsigned char *data, size_t size, bool deep)
{
	lbm_info l;
	size_t end;
	switch (r) {
	case bmp_reader: return bmp_fault(data, size);
	case lbm_reader: return lbm_scan(data, size, l, deep);
	case pcx_reader: return pcx_fault(data, size, &end);
	case tga_reader: return tga_fits(data, size);
	default:         return damage();
	}
}

bool check_source(const char *name, const unsigned char *data, size_t size)
{
	return !fault_in(reader_for(name), data, size, false);
}

static BITMAP *decode_as(reader r, const unsigned char *data, size_t size, bool deep)
{
	if (fault_in(r, data, size, deep))
		return nullptr;
	BITMAP *bmp;
	switch (r) {
	case bmp_reader: bmp = decode_bmp(data, size); break;
	case lbm_reader: bmp = decode_lbm(data, size, deep); break;
	case pcx_reader: bmp = decode_pcx(data, size); break;
	default:         bmp = decode_tga(data, size); break;
	}
	if (bmp && (bmp->w < 1 || bmp->h < 1 || bitmap_color_depth(bmp) != 32)) {
		destroy_bitmap(bmp);
		bmp = nullptr;
	}
	return bmp;
}

BITMAP *decode_source(const char *name, const unsigned char *data, size_t size)
{
	return decode_as(reader_for(name), data, size, false);
}

/* ---- what a decode costs ------------------------------------------------- */

namespace {

/* The size a header claims, and the bytes a pixel takes as the reader keeps it. */
struct claim {
	uint64_t w, h, native;
	bool whole;  /* decoded whole by the library (else sampled row by row) */
	bool runs;   /* a BMP run stream, which can claim any size */
	bool interlaced;
};

bool claim_of(reader r, const unsigned char *d, size_t have, claim &c)
{
	c = {0, 0, 1, true, false, false};
	if (r == bmp_reader && have >= 34 && le16(d + 14) == 12) {
		c.w = le16(d + 18), c.h = le16(d + 20), c.native = (le16(d + 24) + 7) / 8;
		c.whole = le16(d + 24) <= 8;
	} else if (r == bmp_reader && have >= 34) {
		int32_t h = static_cast<int32_t>(le16(d + 22) | le16(d + 24) << 16);
		uint32_t bits = le16(d + 28), compression = le16(d + 30) | le16(d + 32) << 16;
		c.w = le16(d + 18) | static_cast<uint64_t>(le16(d + 20)) << 16;
		c.h = h < 0 ? -static_cast<int64_t>(h) : h;
		c.whole = bits <= 8;
		c.runs = compression == 1 || compression == 2;
	} else if (r == pcx_reader && have >= 68) {
		c.w = static_cast<int64_t>(le16(d + 8)) - le16(d + 4) + 1;
		c.h = static_cast<int64_t>(le16(d + 10)) - le16(d + 6) + 1;
		c.native = d[65];
	} else if (r == tga_reader && have >= 18) {
		c.w = le16(d + 12), c.h = le16(d + 14), c.native = (d[16] + 7) / 8;
	} else if (r == lbm_reader && have >= 24) {
		c.w = be16(d + 20), c.h = be16(d + 22);
	} else if (r == png_reader && have >= 29) {
		static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
		c.w = be32(d + 16), c.h = be32(d + 20);
		c.native = (channels[d[25] % 7] * d[24] + 7) / 8;
		c.whole = false;
		c.interlaced = d[28] != 0;
	} else {
		return false;
	}
	return sized(c.w, c.h);
}

/* As reader_for, and PNG. */
reader reader_of(const char *name)
{
	return has_extension(name, "png") ? png_reader : reader_for(name);
}

/* A bitmap of the library: the pixels and one pointer a row. */
uint64_t bitmap_bytes(const claim &c, uint64_t bytes_per_pixel)
{
	return c.w * c.h * bytes_per_pixel + c.h * sizeof(void *);
}

} // namespace

uint64_t decode_cost(const char *name, const unsigned char *head, size_t have, uint64_t size)
{
	reader r = reader_of(name);
	claim c;
	if (!claim_of(r, head, have, c))
		return 0; /* refused on its header: costs nothing to speak of */
	if (r == png_reader) /* libpng's two rows, ours, the kept rows, ancillary chunks */
		return png_row_bytes(c.w, head[24]) + c.w * 3 + (c.interlaced ? std::min<uint64_t>(c.h, frame_height) * c.w * 3 : 0) +
		       png_chunk_limit + (1 << 20);
	if (!c.whole)
		return c.w * 4;
	/* the bytes read, a reader's copy of them (BMP, LBM and PCX may each be
	 * rewritten for the reader; a TGA where its header says so), its bitmap and
	 * the 32-bit one */
	uint64_t copies = r == tga_reader && have >= 18 && !tga_rewritten(head) ? 1 : 2;
	uint64_t cost = size * copies + bitmap_bytes(c, c.native) + bitmap_bytes(c, 4);
	return r == lbm_reader ? cost + bitmap_bytes(c, 4) : cost; /* an odd PBM is cut into a copy */
}

/* What a header claims, against what decoding may cost: "" or why not. */
std::string refuse_claim(const char *name, const unsigned char *head, size_t have, uint64_t size)
{
	claim c;
	reader r = reader_of(name);
	if (r == bmp_reader && claim_of(r, head, have, c) && c.runs && c.w * c.h > 256 * size)
		return "damaged or not a BMP file: its " + std::to_string(size) + " bytes of runs cannot hold " +
		       std::to_string(c.w) + " x " + std::to_string(c.h) + " pixels";
	uint64_t cost = decode_cost(name, head, have, size);
	if (cost > max_decode_bytes)
		return "larger than the limit: decoding it takes " + std::to_string(cost >> 20) + " MiB, more than " +
		       std::to_string(max_decode_bytes >> 20) + " MiB";
	return "";
}

int open_source(const char *path, struct stat *st, std::string *why)
{
	std::string because;
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0 || fstat(fd, st) != 0)
		because = std::string("cannot open it: ") + strerror(errno);
	else if (!S_ISREG(st->st_mode))
		because = "cannot open it: not a regular file";
	else if (st->st_size > max_source_bytes)
		because = "larger than the 512 MiB limit for a source";
	if (because.empty())
		return fd;
	if (fd >= 0)
		close(fd);
	if (why)
		*why = because;
	return -1;
}

static const char *format_of(reader r)
{
	static const char *names[] = {"", "BMP", "LBM", "PCX", "TGA", "PNG"};
	return names[r];
}

/* A fault as the file's one line. */
static std::string fault_text(reader r, const fault &f)
{
	if (f.kind == fault::unsupported)
		return "unsupported: " + f.what;
	std::string text = std::string("damaged or not ") + (r == lbm_reader ? "an " : "a ") + format_of(r) + " file";
	return f.what.empty() ? text : text + ": " + f.what;
}
/* The whole file into bytes, which must be all of it: "" or why not. */
static std::string read_source(int fd, const struct stat &st, std::vector<unsigned char> &bytes)
{
	bytes.resize(st.st_size);
	size_t got = 0;
	for (ssize_t k = 1; got < bytes.size() && k > 0; got += k > 0 ? k : 0)
		k = read(fd, bytes.data() + got, bytes.size() - got);
	if (got < bytes.size())
		return errno ? std::string("cannot read it: ") + strerror(errno) : "cannot read it: it shrank while read";
	unsigned char more;
	if (read(fd, &more, 1) != 0)
		return "cannot read it: it grew while read";
	return "";
}

static BITMAP *load_as(const char *path, std::string *why, bool deep)
{
	reader r = reader_for(path);
	std::string because = r == no_reader ? "not a BMP, PCX, TGA, LBM or PNG file (by its extension)" : "";
	struct stat st;
	int fd = because.empty() ? open_source(path, &st, &because) : -1;
	std::vector<unsigned char> bytes;
	if (fd >= 0) {
		errno = 0;
		because = read_source(fd, st, bytes);
		close(fd);
	}
	if (because.empty())
		because = refuse_claim(path, bytes.data(), bytes.size(), bytes.size());
	if (because.empty()) {
		fault wrong = fault_in(r, bytes.data(), bytes.size(), deep);
		if (wrong)
			because = fault_text(r, wrong);
	}
	BITMAP *bmp = nullptr;
	if (because.empty() && !(bmp = decode_as(r, bytes.data(), bytes.size(), deep)))
		because = fault_text(r, damage());
	if (!bmp && why)
		*why = because;
	return bmp;
}

BITMAP *load_source(const char *path, std::string *why)
{
	return load_as(path, why, false);
}

static bool frame_as(const char *path, BITMAP *frame, std::string *why, bool deep)
{
	if (reader_for(path) == bmp_reader) {
		int sampled = sample_bmp(path, frame);
		if (sampled == 0 && why)
			*why = "damaged or not a BMP file";
		if (sampled >= 0)
			return sampled;
	}
	BITMAP *src = load_as(path, why, deep);
	if (!src)
		return false;
	scale_bitmap(src, frame, 0, 0, frame_width, frame_height);
	destroy_bitmap(src);
	return true;
}

bool load_frame(const char *path, BITMAP *frame, std::string *why)
{
	return frame_as(path, frame, why, false);
}

/* A PNG is decoded by the frame's own reader, refused first when its header
 * claims too much; the other stills as the window reads them, and 24- and
 * 32-plane ILBMs too. */
std::string read_still(const std::string &path, BITMAP *frame)
{
	std::string why;
	if (!is_png(path))
		return frame_as(path.c_str(), frame, &why, true) ? "" : why;
	struct stat st;
	int fd = open_source(path.c_str(), &st, &why);
	if (fd < 0)
		return why;
	unsigned char head[source_head_bytes];
	ssize_t have = pread(fd, head, sizeof head, 0);
	why = have < 0 ? std::string("cannot read it: ") + strerror(errno)
		       : refuse_claim(path.c_str(), head, have, st.st_size);
	if (why.empty())
		why = read_png(fd, frame);
	close(fd);
	return why;
}

bool has_extension(const std::string &path, const char *ext)
{
	size_t dot = path.rfind('.'), slash = path.rfind('/');
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
		return false;
	return strcasecmp(path.c_str() + dot + 1, ext) == 0;
}

bool is_still_name(const std::string &path)
{
	static const char *const stills[] = {"bmp", "pcx", "tga", "lbm", "png", "jpg", "jpeg"};
	for (const char *ext : stills)
		if (has_extension(path, ext))
			return true;
	return false;
}

bool is_jpeg_name(const std::string &path)
{
	return has_extension(path, "jpg") || has_extension(path, "jpeg");
}
