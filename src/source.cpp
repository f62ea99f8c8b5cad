/*
 * Decoding a source image safely.
 *
 * The library's readers (BMP, LBM, PCX, TGA, chosen by extension) trust what a file
 * says: a run that leaves its row, a colour map larger than their buffer or a size
 * whose byte count overflows writes out of bounds.  So the whole file is read into
 * memory once, checked the way each reader will consume it, and only then handed
 * to the reader, which decodes those same bytes.  Files that fail a check are
 * treated like files the reader rejects.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "converter.h"

namespace {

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

uint32_t le16(const unsigned char *p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be16(const unsigned char *p) { return p[0] << 8 | p[1]; }
uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

bool sized(int64_t w, int64_t h)
{
	return w >= 1 && h >= 1 && w <= max_source_pixels && h <= max_source_pixels &&
	       w * h <= max_source_pixels;
}

/* ---- BMP ---------------------------------------------------------------- */

/* Walks an RLE8 or RLE4 stream as the reader does, refusing any run, block or
 * delta that would write outside the image, and a stream that outruns the file. */
bool bmp_rle_fits(cursor c, int w, int h, bool rle4)
{
	int line = h - 1;
	bool eop = false;
	while (!eop) {
		int pos = 0;
		bool eol = false;
		while (!eol && !eop) {
			int count = c.get(), val = c.get();
			if (val < 0)
				return false;
			if (count > 0) {
				if (line < 0 || line >= h || pos + count > w)
					return false;
				pos += count;
			} else if (val == 0) {
				eol = true;
			} else if (val == 1) {
				eop = true;
			} else if (val == 2) {
				int dx = c.get(), dy = c.get();
				if (dy < 0)
					return false;
				pos += dx;
				line -= dy;
			} else {
				if (line < 0 || line >= h || pos + val > w)
					return false;
				if (!c.skip(rle4 ? (val + 3) / 4 * 2 : val + (val & 1)))
					return false;
				pos += val;
			}
			if (pos - 1 > w)
				eol = true;
		}
		if (--line < 0)
			eop = true;
	}
	return true;
}

struct bmp_info {
	uint64_t w, h, bits, compression, start, stride;
};

/* The header's claims, against a file of size bytes of which d holds the first
 * have (at least 66, or all of a shorter file).  All but the run streams. */
bool bmp_header(const unsigned char *d, size_t have, uint64_t size, bmp_info &b)
{
	if (have < 18 || d[0] != 'B' || d[1] != 'M')
		return false;
	uint32_t offset = le32(d + 10), header = le32(d + 14);
	uint64_t end;
	if (header == 40 && have >= 54) {
		b.w = le32(d + 18);
		b.h = le32(d + 22); /* top-down files (negative) are beyond the reader */
		b.bits = le16(d + 28);
		b.compression = le32(d + 30);
		end = 54;
	} else if (header == 12 && have >= 26) {
		b.w = le16(d + 18);
		b.h = le16(d + 20);
		b.bits = le16(d + 24);
		b.compression = 0;
		end = 26;
	} else {
		return false;
	}
	if (!sized(b.w, b.h) || offset > size)
		return false;
	if (b.bits != 1 && b.bits != 4 && b.bits != 8 && b.bits != 16 && b.bits != 24 && b.bits != 32)
		return false;

	b.start = offset > end ? offset : end; /* the palette runs up to the offset */
	b.stride = (b.w * b.bits + 31) / 32 * 4;
	uint64_t last_row = b.bits <= 8 ? b.stride : b.w * b.bits / 8;
	switch (b.compression) {
	case 0:
		return b.start + b.stride * (b.h - 1) + last_row <= size;
	case 1:
	case 2:
		return b.bits == (b.compression == 1 ? 8u : 4u);
	case 3: { /* bit fields: masks after the header, pixels right after them */
		if (header != 40 || have < 66)
			return false;
		uint32_t red = le32(d + 54), blue = le32(d + 62);
		uint64_t bytes;
		if (blue == 0x1f && (red == 0x7c00 || red == 0xf800))
			bytes = 2;
		else if (blue == 0xff && red == 0xff0000)
			bytes = 4;
		else
			return false;
		b.start = 66;
		b.stride = (b.w * bytes + 3) / 4 * 4;
		return b.bits == bytes * 8 && b.start + b.stride * (b.h - 1) + b.w * bytes <= size;
	}
	default:
		return false;
	}
}

bool bmp_fits(const unsigned char *d, size_t n)
{
	bmp_info b;
	if (!bmp_header(d, n, n, b))
		return false;
	if (b.compression != 1 && b.compression != 2)
		return true;
	cursor c = {d, n, static_cast<size_t>(b.start)};
	return bmp_rle_fits(c, b.w, b.h, b.compression == 2);
}

/*
 * Uncompressed 24- and 32-bit BMP, the common case of extracted video frames:
 * the frame needs only 96 rows and 160 columns of the source, so those are read
 * straight from the file.  The reader would arrive at the same pixels (its
 * channels pass unchanged) after decoding the whole file.  -1 when the file is
 * not of that kind.
 */
int sample_plain_bmp(const char *path, BITMAP *frame)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return 0;
	int fd = fileno(f), result = -1;
	struct stat st;
	unsigned char head[66];
	ssize_t have = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, head, sizeof head, 0) : -1;
	bmp_info b;
	if (have > 0 && bmp_header(head, have, st.st_size, b) && b.compression == 0 && (b.bits == 24 || b.bits == 32)) {
		size_t bytes = b.bits / 8;
		std::vector<unsigned char> row(b.w * bytes);
		int cols[frame_width];
		for (int k = 0; k < frame_width; k++)
			cols[k] = sample_index(b.w, frame_width, k);
		result = 1;
		for (int j = 0; j < frame_height && result; j++) {
			uint64_t y = sample_index(b.h, frame_height, j);
			off_t at = b.start + (b.h - 1 - y) * b.stride;
			if (pread(fd, row.data(), row.size(), at) != static_cast<ssize_t>(row.size())) {
				result = 0; /* shrank since the header was read */
				break;
			}
			uint32_t *out = reinterpret_cast<uint32_t *>(frame->line[j]);
			for (int k = 0; k < frame_width; k++) {
				const unsigned char *p = &row[cols[k] * bytes];
				out[k] = makecol32(p[2], p[1], p[0]);
			}
		}
	}
	fclose(f);
	return result;
}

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

/* PNG: the batch converter's decoder handles its own chunks safely; what it
 * trusts is the size, which the library's bitmap counts in int. */
bool png_fits(const unsigned char *d, size_t n)
{
	static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	return n >= 33 && memcmp(d, signature, 8) == 0 && memcmp(d + 12, "IHDR", 4) == 0 &&
	       sized(be32(d + 16), be32(d + 20));
}

BITMAP *(*png_loader)(PACKFILE *, RGB *) = nullptr;

enum reader { no_reader, bmp_reader, lbm_reader, pcx_reader, tga_reader, png_reader };

/* By extension, regardless of case, as the library chooses. */
reader reader_for(const char *name)
{
	const char *slash = strrchr(name, '/');
	const char *dot = strrchr(slash ? slash : name, '.');
	if (!dot)
		return no_reader;
	static const struct { const char *ext; reader r; } readers[] = {
		{"bmp", bmp_reader}, {"lbm", lbm_reader}, {"pcx", pcx_reader}, {"tga", tga_reader},
	};
	for (const auto &e : readers)
		if (strcasecmp(dot + 1, e.ext) == 0)
			return e.r;
	return png_loader && strcasecmp(dot + 1, "png") == 0 ? png_reader : no_reader;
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

const PACKFILE_VTABLE memory_vtable = {mem_fclose, mem_getc,  mem_ungetc, mem_fread, mem_putc,
				       mem_fwrite, mem_fseek, mem_feof,   mem_ferror};

/* The LBM reader takes only a file name: give it a private copy of the checked
 * bytes.  An odd PBM width is widened by one, which the row length already
 * includes, and the extra column is cut off again. */
BITMAP *decode_lbm(const unsigned char *d, size_t n, bool widen)
{
	const char *dir = getenv("TMPDIR");
	std::string tmp = std::string(dir && *dir ? dir : "/tmp") + "/quillmoss-XXXXXX.lbm";
	int fd = mkstemps(&tmp[0], 4);
	if (fd < 0)
		return nullptr;
	std::vector<unsigned char> copy(d, d + n);
	int w = be16(d + 20);
	if (widen) {
		copy[20] = (w + 1) >> 8;
		copy[21] = (w + 1) & 255;
	}
	bool written = write(fd, copy.data(), n) == static_cast<ssize_t>(n);
	close(fd);
	PALETTE pal = {};
	BITMAP *bmp = written ? load_lbm(tmp.c_str(), pal) : nullptr;
	unlink(tmp.c_str());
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

void accept_png(BITMAP *(*loader)(PACKFILE *, RGB *))
{
	png_loader = loader;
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
	case png_reader: return png_fits(data, size);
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
	BITMAP *bmp = nullptr;
	/* The readers fill only the entries a file defines; left to themselves they
	 * would use an uninitialised palette for the rest. */
	PALETTE pal = {};
	if (r == lbm_reader) {
		bmp = decode_lbm(data, size, widen);
	} else {
		memory_file m = {data, size, 0};
		PACKFILE *f = pack_fopen_vtable(&memory_vtable, &m);
		if (!f)
			return nullptr;
		switch (r) {
		case bmp_reader: bmp = load_bmp_pf(f, pal); break;
		case pcx_reader: bmp = load_pcx_pf(f, pal); break;
		case tga_reader: bmp = load_tga_pf(f, pal); break;
		default:         bmp = png_loader(f, pal); break;
		}
		pack_fclose(f);
	}
	if (bmp && (bmp->w < 1 || bmp->h < 1 || bitmap_color_depth(bmp) != 32)) {
		destroy_bitmap(bmp);
		bmp = nullptr;
	}
	return bmp;
}

static bool read_source(const char *path, std::vector<unsigned char> &bytes)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return false;
	struct stat st;
	bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_source_bytes;
	if (ok) {
		bytes.resize(st.st_size);
		ok = fread(bytes.data(), 1, bytes.size(), f) == bytes.size() && fgetc(f) == EOF;
	}
	fclose(f);
	return ok;
}

BITMAP *load_source(const char *path)
{
	std::vector<unsigned char> bytes;
	if (!read_source(path, bytes))
		return nullptr;
	return decode_source(path, bytes.data(), bytes.size());
}

bool load_frame(const char *path, BITMAP *frame)
{
	if (reader_for(path) == bmp_reader) {
		int sampled = sample_plain_bmp(path, frame);
		if (sampled >= 0)
			return sampled;
	}
	BITMAP *src = load_source(path);
	if (!src)
		return false;
	scale_bitmap(src, frame, 0, 0, frame_width, frame_height);
	destroy_bitmap(src);
	return true;
}
