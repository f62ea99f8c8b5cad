/*
 * The PNG reader.  Every PNG is decoded here, row by row, keeping only what the
 * frame samples: the 96 sampled rows' 160 sampled pixels, or for an interlaced
 * file (whose passes return to every row) the sampled rows whole.  Colours are
 * taken as stored: palette entries, grey levels and the top byte of 16-bit
 * samples, alpha and transparency ignored, no gamma.  Every row is read all the
 * same, to the end of the file: a palette index past the PLTE, a zlib stream
 * that fails its checksum or data after it is damage.
 *
 * What a file may make libpng allocate is bounded: ancillary chunks (text,
 * sPLT, pCAL, sCAL, ...) at chunk_limit bytes each, decompressed included, the
 * size at the source limits, and all that libpng holds at once at what one
 * chunk and two rows take, through an allocator of our own: libpng's own
 * check on a chunk's length only warns, and then allocates what the chunk
 * claims, so a 57-byte file claiming a 2 GiB text would take 2 GiB.  Besides,
 * no ancillary chunk but tRNS is read at all (the colours are taken as stored,
 * so none of them matters), which also spares decompressing text bombs.  A
 * chunk that does not fit is dropped with a warning, an image that does not
 * fit fails.  libpng's errors and warnings go into the file's one line.
 */
#include <allegro.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "source_bytes.h"
#include "toolbox.h"

/* libpng's errors longjmp into decode(), so all that has a destructor lives here,
 * in read_png's frame, which the jump does not cross. */
struct png_reading {
	int fd;
	char error[256];                               /* why libpng gave up */
	std::string warnings;
	std::vector<png_byte> rows;                    /* where rows are read into (decode) */
	jmp_buf out;
	uint64_t held = 0;                             /* what libpng holds now */
	uint64_t cap = png_fixed_bytes;                /* and may: rows added once the width is known */
};

/* Each block carries its size in front, so that the free knows what it gives back. */
static const size_t block_header = 16;

static png_voidp png_take(png_structp png, png_alloc_size_t n)
{
	png_reading *r = static_cast<png_reading *>(png_get_mem_ptr(png));
	if (n > r->cap || r->held + n > r->cap)
		return nullptr;
	unsigned char *p = static_cast<unsigned char *>(malloc(n + block_header));
	if (!p)
		return nullptr;
	memcpy(p, &n, sizeof n);
	r->held += n;
	return p + block_header;
}

static void png_give(png_structp png, png_voidp block)
{
	if (!block)
		return;
	png_reading *r = static_cast<png_reading *>(png_get_mem_ptr(png));
	unsigned char *p = static_cast<unsigned char *>(block) - block_header;
	png_alloc_size_t n;
	memcpy(&n, p, sizeof n);
	r->held -= n;
	free(p);
}

static void png_failed(png_structp png, png_const_charp message)
{
	png_reading *r = static_cast<png_reading *>(png_get_error_ptr(png));
	snprintf(r->error, sizeof r->error, "%s", message);
	longjmp(r->out, 1);
}

static void png_warned(png_structp png, png_const_charp message)
{
	png_reading *r = static_cast<png_reading *>(png_get_error_ptr(png));
	if (r->warnings.size() < 1000)
		r->warnings += std::string(r->warnings.empty() ? "" : "; ") + message;
}

static void png_read_fd(png_structp png, png_bytep out, size_t n)
{
	png_reading *r = static_cast<png_reading *>(png_get_io_ptr(png));
	ssize_t k = read_all(r->fd, out, n);
	if (k < 0)
		png_error(png, strerror(errno));
	if (static_cast<size_t>(k) < n)
		png_error(png, "the file ends early");
}

/* Frame row j from a decoded row w pixels wide: RGB, or palette indices when
 * colours is given. */
static void fill_row(BITMAP *frame, int j, const png_byte *row, png_uint_32 w, const png_color *colours)
{
	uint32_t *out = reinterpret_cast<uint32_t *>(frame->line[j]);
	for (int k = 0; k < frame_width; k++) {
		png_uint_32 x = sample_index(w, frame_width, k);
		if (colours) {
			const png_color &c = colours[row[x]];
			out[k] = makecol32(c.red, c.green, c.blue);
		} else {
			const png_byte *p = row + x * 3;
			out[k] = makecol32(p[0], p[1], p[2]);
		}
	}
}

/* A row of palette indices, every one of which must have its colour: false with
 * the fault in r->error when one has none. */
static bool indices_fit(const png_byte *row, png_uint_32 w, int entries, png_reading *r)
{
	for (png_uint_32 x = 0; x < w; x++)
		if (row[x] >= entries) {
			snprintf(r->error, sizeof r->error, "a pixel has palette index %d, past the %d colours of its PLTE",
				 row[x], entries);
			return false;
		}
	return true;
}

/* Header, transforms, rows; false when libpng gave up (r->error says why).  Only
 * plain data here: see png_reading. */
static bool decode(png_structp png, png_infop info, png_reading *r, BITMAP *frame)
{
	if (setjmp(r->out))
		return false;
	png_set_read_fn(png, r, png_read_fd);
	png_read_info(png, info);
	png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
	r->cap += png_row_bytes(w, png_get_bit_depth(png, info));
	/* palette files are read as indices, one a byte, each checked against the PLTE
	 * (libpng's expansion takes a missing colour for black) */
	png_colorp colours = nullptr;
	int entries = 0;
	bool mapped = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
	if (mapped && !png_get_PLTE(png, info, &colours, &entries))
		png_error(png, "no PLTE");
	if (mapped) {
		png_set_packing(png);
	} else { /* (expanding grey would expand a palette too) */
		png_set_expand_gray_1_2_4_to_8(png);
		png_set_gray_to_rgb(png);
		png_set_strip_16(png);
		png_set_strip_alpha(png);
	}
	int passes = png_set_interlace_handling(png);
	png_read_update_info(png, info);
	size_t row_bytes = static_cast<size_t>(w) * (mapped ? 1 : 3);
	if (png_get_rowbytes(png, info) != row_bytes)
		png_error(png, "unexpected row layout");

	/* the source row of each frame row, in order, some more than once; an interlaced
	 * file's passes return to every row, so each sampled one is kept until the last */
	png_uint_32 ys[frame_height];
	size_t kept = 0;
	for (int j = 0; j < frame_height; j++) {
		ys[j] = sample_index(h, frame_height, j);
		kept += passes > 1 && (j == 0 || ys[j] != ys[j - 1]);
	}
	r->rows.assign((kept + 1) * row_bytes, 0); /* the kept rows, then one for all others */
	png_byte *other = r->rows.data() + kept * row_bytes;
	/* From here on what libpng calls benign is damage: a zlib stream that fails
	 * its checksum, or data past it (the ancillary chunks before it are read). */
	png_set_benign_errors(png, 0);
	for (int pass = 0; pass < passes; pass++) {
		int j = 0;      /* the first frame row showing row y or one below it */
		size_t k = 0;   /* the next kept row */
		for (png_uint_32 y = 0; y < h; y++) { /* every row: the checksum follows the last */
			bool is_sampled = j < frame_height && ys[j] == y;
			png_byte *into = kept && is_sampled ? r->rows.data() + k++ * row_bytes : other;
			png_read_row(png, into, nullptr);
			if (mapped && !indices_fit(into, w, entries, r))
				return false;
			for (; j < frame_height && ys[j] == y; j++)
				if (pass == passes - 1)
					fill_row(frame, j, into, w, colours);
		}
	}
	png_read_end(png, nullptr);
	return true;
}

std::string read_png(int fd, BITMAP *frame)
{
	png_reading r;
	r.fd = fd;
	r.error[0] = 0;
	png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r, png_failed, png_warned, &r, png_take,
						   png_give);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	if (!info) {
		png_destroy_read_struct(&png, nullptr, nullptr);
		return "out of memory";
	}
	png_set_user_limits(png, max_source_pixels, max_source_pixels);
	png_set_chunk_malloc_max(png, png_chunk_limit);
	png_set_chunk_cache_max(png, 1000);
	png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1); /* colours as stored: no ancillary chunk is of use */
	bool ok = decode(png, info, &r, frame);
	png_destroy_read_struct(&png, &info, nullptr);
	if (ok)
		return "";
	std::string why = std::string("damaged or not a PNG file: ") + r.error;
	if (!r.warnings.empty())
		why += " (libpng warned: " + r.warnings + ")";
	return why;
}

bool is_png(const std::string &path)
{
	return has_extension(path, "png");
}
