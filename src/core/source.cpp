/*
 * Decoding a source image safely, and a still read into the 160 x 96 frame
 * (load_frame, read_still): the reader table, what a decode costs, opening and
 * reading the file.  Each format's checks are in a unit of its own (bmp.cpp,
 * pcx.cpp, tga.cpp, lbm.cpp).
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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "source_bytes.h"
#include "toolbox.h"

namespace {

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


const PACKFILE_VTABLE memory_vtable = {mem_fclose, mem_getc,  mem_ungetc, mem_fread, mem_putc,
				       mem_fwrite, mem_fseek, mem_feof,   mem_ferror};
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
	switch (r) {
	case bmp_reader: return bmp_fault(data, size);
	case lbm_reader: return lbm_fault(data, size, deep);
	case pcx_reader: return pcx_fault(data, size);
	case tga_reader: return tga_fault(data, size);
	default:         return damage();
	}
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
	bmp_claim b;
	if (r == bmp_reader && bmp_claims(d, have, b)) {
		c.w = b.w, c.h = b.h;
		c.whole = b.bits <= 8;
		c.runs = b.compression == 1 || b.compression == 2;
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
		       png_fixed_bytes;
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
	int fd = open_regular(path, st, why);
	if (fd < 0 || st->st_size <= max_source_bytes)
		return fd;
	close(fd);
	if (why)
		*why = "larger than the 512 MiB limit for a source";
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
	ssize_t got = read_all(fd, bytes.data(), bytes.size());
	if (got < 0)
		return std::string("cannot read it: ") + strerror(errno);
	if (static_cast<size_t>(got) < bytes.size())
		return "cannot read it: it shrank while read";
	unsigned char more;
	if (read_all(fd, &more, 1) != 0)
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

/* tried: sample_bmp has said already that the file is not of its kind */
static bool frame_as(const char *path, BITMAP *frame, std::string *why, bool deep, bool tried = false)
{
	if (!tried && reader_for(path) == bmp_reader) {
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
std::string read_still(const std::string &path, BITMAP *frame, const still_gate *gate)
{
	std::string why;
	int sampled = gate && reader_for(path.c_str()) == bmp_reader ? sample_bmp(path.c_str(), frame, gate->room) : -2;
	if (sampled >= 0)
		return sampled ? "" : "damaged or not a BMP file";
	if (gate && !(why = gate->ask(path)).empty())
		return why;
	if (!is_png(path))
		return frame_as(path.c_str(), frame, &why, true, sampled == -1) ? "" : why;
	struct stat st;
	int fd = open_source(path.c_str(), &st, &why);
	if (fd < 0)
		return why;
	unsigned char head[source_head_bytes];
	ssize_t have = pread_all(fd, head, sizeof head, 0);
	why = have < 0 ? std::string("cannot read it: ") + strerror(errno)
		       : refuse_claim(path.c_str(), head, have, st.st_size);
	if (why.empty())
		why = read_png(fd, frame);
	close(fd);
	return why;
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

