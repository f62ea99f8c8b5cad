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

bool pcx_fits(const unsigned char *d, size_t n)
{
	if (n < 128 || d[3] != 8)
		return false;
	int64_t w = static_cast<int64_t>(le16(d + 8)) - le16(d + 4) + 1;
	int64_t h = static_cast<int64_t>(le16(d + 10)) - le16(d + 6) + 1;
	int planes = d[65];
	int64_t bpl = le16(d + 66), row = bpl * planes;
	if (!sized(w, h) || (planes != 1 && planes != 3) || bpl < w) /* shorter rows leave pixels unset */
		return false;
	cursor c = {d, n, 128};
	for (int64_t y = 0; y < h; y++)
		for (int64_t x = 0; x < row;) {
			int ch = c.get(), count = 1;
			if (ch >= 0xc0) {
				count = ch & 0x3f;
				ch = c.get();
			}
			if (ch < 0 || x + count > row) /* outran the file, or left the row */
				return false;
			x += count;
		}
	return true;
}

/* ---- TGA ---------------------------------------------------------------- */

bool tga_fits(const unsigned char *d, size_t n)
{
	if (n < 18)
		return false;
	int id = d[0], map = d[1], type = d[2], colours = le16(d + 5), entry = d[7];
	int w = le16(d + 12), h = le16(d + 14), bpp = d[16];
	if (!sized(w, h) || (map != 0 && map != 1))
		return false;
	bool rle = type & 8;
	int kind = type & 7, bytes;
	if (type != kind + (rle ? 8 : 0) || kind < 1 || kind > 3)
		return false;
	if (kind == 1 && map == 1 && bpp == 8)
		bytes = 1;
	else if (kind == 2 && map == 0 && (bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32))
		bytes = (bpp + 7) / 8;
	else if (kind == 3 && map == 0 && bpp == 8)
		bytes = 1;
	else
		return false;

	uint64_t start = 18 + id;
	if (map == 1) { /* the reader keeps at most 256 entries, on its stack */
		if (colours > 256 || (entry != 16 && entry != 24 && entry != 32))
			return false;
		start += static_cast<uint64_t>(colours) * (entry / 8);
	}
	if (start > n)
		return false;
	if (!rle)
		return start + static_cast<uint64_t>(w) * h * bytes <= n;
	cursor c = {d, n, static_cast<size_t>(start)};
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w;) {
			int packet = c.get();
			if (packet < 0)
				return false;
			int count = (packet & 0x7f) + 1;
			if (x + count > w || !c.skip(static_cast<uint64_t>(packet & 0x80 ? 1 : count) * bytes))
				return false; /* a packet across rows, or past the file */
			x += count;
		}
	return true;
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

bool lbm_fits(const unsigned char *d, size_t n, bool *widen)
{
	if (n < 40 || memcmp(d, "FORM", 4) != 0 || memcmp(d + 12, "BMHD", 4) != 0 || be32(d + 16) != 20)
		return false;
	bool pbm = memcmp(d + 8, "PBM ", 4) == 0;
	if (!pbm && memcmp(d + 8, "ILBM", 4) != 0)
		return false;
	int w = be16(d + 20), h = be16(d + 22), depth = d[28], packed = d[30];
	if (!sized(w, h) || depth < 1 || depth > 8 || packed > 1)
		return false;
	/* an odd PBM row is read one byte too wide: decoded one pixel wider, then cut */
	*widen = pbm && (w & 1);
	if (*widen && w == 65535)
		return false;

	size_t bpl = pbm ? w : (w + 7) / 8;
	bpl += bpl & 1;
	std::vector<unsigned char> line(bpl);
	cursor c = {d, n, 40};
	int seen = 0;
	do {
		if (!c.has(8))
			return false;
		const unsigned char *id = c.p + c.pos;
		uint64_t len = be32(id + 4);
		c.pos += 8;
		if (memcmp(id, "CMAP", 4) == 0) {
			if (len / 3 > 256 || !c.skip(len / 3 * 3)) /* read three at a time, no padding */
				return false;
			seen |= 1;
		} else if (memcmp(id, "BODY", 4) == 0) {
			for (int y = 0; y < h; y++)
				for (int plane = 0; plane < (pbm ? 1 : depth); plane++)
					if (!byterun_line(c, packed, line) || (!pbm && !ilbm_padding_clear(line, w)))
						return false;
			seen |= 2;
		} else if (!c.skip(len + (len & 1))) {
			return false;
		}
	} while (seen != 3 && c.pos < n);
	return seen == 3;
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

/* The LBM reader takes only a file name: give it the checked bytes in an
 * anonymous memory file, named through /proc, so nothing is left on any disk
 * and no folder need be writable.  An odd PBM width is widened by one, which the
 * row length already includes, and the extra column is cut off again. */
BITMAP *decode_lbm(const unsigned char *d, size_t n, bool widen)
{
	int fd = memfd_create("quillmoss-lbm", MFD_CLOEXEC);
	if (fd < 0)
		return nullptr;
	int w = be16(d + 20);
	const unsigned char wider[2] = {static_cast<unsigned char>((w + 1) >> 8), static_cast<unsigned char>(w + 1)};
	bool written = write_all(fd, d, n) && (!widen || pwrite(fd, wider, 2, 20) == 2);
	PALETTE pal = {};
	BITMAP *bmp = written ? load_lbm(("/proc/self/fd/" + std::to_string(fd)).c_str(), pal) : nullptr;
	close(fd);
	if (bmp && widen) {
		BITMAP *cut = create_bitmap_ex(bitmap_color_depth(bmp), w, bmp->h);
		if (cut)
			blit(bmp, cut, 0, 0, 0, 0, w, bmp->h);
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

/* Whether the reader for r may be given these bytes; widen as for decode_lbm. */
static bool fits(reader r, const unsigned char *data, size_t size, bool *widen)
{
	*widen = false;
	switch (r) {
	case bmp_reader: return bmp_fits(data, size);
	case lbm_reader: return lbm_fits(data, size, widen);
	case pcx_reader: return pcx_fits(data, size);
	case tga_reader: return tga_fits(data, size);
	default:         return false;
	}
}

bool check_source(const char *name, const unsigned char *data, size_t size)
{
	bool widen;
	return fits(reader_for(name), data, size, &widen);
}

BITMAP *decode_source(const char *name, const unsigned char *data, size_t size)
{
	reader r = reader_for(name);
	bool widen;
	if (!fits(r, data, size, &widen))
		return nullptr;
	BITMAP *bmp;
	switch (r) {
	case bmp_reader: bmp = decode_bmp(data, size); break;
	case lbm_reader: bmp = decode_lbm(data, size, widen); break;
	case pcx_reader: bmp = read_memory(load_pcx_pf, data, size); break;
	default:         bmp = read_memory(load_tga_pf, data, size); break;
	}
	if (bmp && (bmp->w < 1 || bmp->h < 1 || bitmap_color_depth(bmp) != 32)) {
		destroy_bitmap(bmp);
		bmp = nullptr;
	}
	return bmp;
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
	/* the bytes read, a reader's copy of them, its bitmap and the 32-bit one */
	uint64_t copies = r == bmp_reader || r == lbm_reader ? 2 : 1;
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

BITMAP *load_source(const char *path, std::string *why)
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
	BITMAP *bmp = nullptr;
	if (because.empty() && !(bmp = decode_source(path, bytes.data(), bytes.size())))
		because = std::string("damaged or not ") + (r == lbm_reader ? "an " : "a ") + format_of(r) + " file";
	if (!bmp && why)
		*why = because;
	return bmp;
}

bool load_frame(const char *path, BITMAP *frame, std::string *why)
{
	if (reader_for(path) == bmp_reader) {
		int sampled = sample_bmp(path, frame);
		if (sampled == 0 && why)
			*why = "damaged or not a BMP file";
		if (sampled >= 0)
			return sampled;
	}
	BITMAP *src = load_source(path, why);
	if (!src)
		return false;
	scale_bitmap(src, frame, 0, 0, frame_width, frame_height);
	destroy_bitmap(src);
	return true;
}

/* A PNG is decoded by the frame's own reader, refused first when its header
 * claims too much; the other stills go through load_frame. */
std::string read_still(const std::string &path, BITMAP *frame)
{
	std::string why;
	if (!is_png(path))
		return load_frame(path.c_str(), frame, &why) ? "" : why;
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
	static const char *const stills[] = {"bmp", "pcx", "tga", "lbm", "png"};
	for (const char *ext : stills)
		if (has_extension(path, ext))
			return true;
	return false;
}
