/*
 * Pictures as PNG files, every write, flush and close checked: the previews of
 * stills and the contact sheets of videos.  As 24-bit RGB: the pictures carry
 * no alpha, which a 32-bit PNG would take for fully transparent.
 */
#include <allegro.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "batch.h"

std::string write_error(const std::string &path, int error)
{
	return "cannot write " + path + ": " + strerror(error ? error : EIO);
}

/* libpng reports errors by longjmp into write_png_rows(), so all that has a
 * destructor lives here, in write_png's frame, which the jump does not cross;
 * the message goes into the file's one line. */
struct png_writing {
	char why[256];
	std::vector<png_byte> row; /* the row being written */
	char stamp[17];            /* the frames' stamp, in hex */
	jmp_buf out;
};

static void png_write_failed(png_structp png, png_const_charp message)
{
	png_writing *w = static_cast<png_writing *>(png_get_error_ptr(png));
	snprintf(w->why, sizeof w->why, "%s", message);
	longjmp(w->out, 1);
}

static void png_write_warned(png_structp, png_const_charp) {}

/* bmp as 8-bit RGB rows through f at zlib's level: false with w->why set.  Only
 * plain data here: see png_writing. */
static bool write_png_rows(png_structp png, png_infop info, FILE *f, BITMAP *bmp, int level, png_writing *w)
{
	png_text stamp = {};
	if (setjmp(w->out))
		return false;
	png_init_io(png, f);
	png_set_compression_level(png, level);
	png_set_IHDR(png, info, bmp->w, bmp->h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
		     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	int depth = bitmap_color_depth(bmp);
	w->row.resize(bmp->w * 3);
	png_byte *row = w->row.data();
	for (int y = 0; y < bmp->h; y++) {
		for (int x = 0; x < bmp->w; x++) {
			int c = getpixel(bmp, x, y);
			row[x * 3] = getr_depth(depth, c), row[x * 3 + 1] = getg_depth(depth, c),
			row[x * 3 + 2] = getb_depth(depth, c);
		}
		png_write_row(png, row);
	}
	/* set after the header is written, so libpng puts it last, before IEND */
	stamp.compression = PNG_TEXT_COMPRESSION_NONE;
	stamp.key = const_cast<char *>("quillmoss-frames");
	stamp.text = w->stamp;
	png_set_text(png, info, &stamp, 1);
	png_write_end(png, info);
	return true;
}

std::string write_png(int fd, const std::string &path, BITMAP *bmp, int level, uint64_t stamp)
{
	FILE *f = fdopen(fd, "wb");
	if (!f) {
		int error = errno;
		close(fd);
		return write_error(path, error);
	}
	png_writing w;
	w.why[0] = 0;
	snprintf(w.stamp, sizeof w.stamp, "%s", stamp_text(stamp).c_str());
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_write_failed, png_write_warned);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	errno = 0;
	bool ok = info && write_png_rows(png, info, f, bmp, level, &w);
	png_destroy_write_struct(&png, &info);
	int error = errno;
	ok = fflush(f) == 0 && ok;
	if (!ok && !error)
		error = errno;
	ok = !ferror(f) && ok;
	if (fclose(f) != 0 && ok) {
		ok = false;
		error = errno;
	}
	return ok ? "" : error ? write_error(path, error) : "cannot write " + path + ": " + w.why;
}
