/*
 * The PNG reader.  Frame extractors write 8-bit RGB or RGBA PNGs without
 * interlacing; those are decoded row by row here, keeping only the rows and
 * columns the frame samples.  Every other PNG goes to the library's loadpng
 * through the checked decode of source.cpp (see accept_png).
 */
#include <allegro.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <strings.h>
#include <vector>

#include "batch.h"
#include "converter.h"

/* libpng reports errors by longjmp: each of these returns false when it does,
 * and keeps nothing after its setjmp that the jump would leave behind.  The
 * reason goes into the one line the failed file gets, not onto stderr. */
static void png_failed(png_structp png, png_const_charp)
{
	png_longjmp(png, 1);
}

static void png_warned(png_structp, png_const_charp) {}

static bool png_header(png_structp png, png_infop info, FILE *f)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	png_init_io(png, f);
	png_read_info(png, info);
	return true;
}

static bool png_rows(png_structp png, png_byte *row, png_uint_32 w, png_uint_32 h, int channels, BITMAP *frame)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	int cols[frame_width];
	for (int k = 0; k < frame_width; k++)
		cols[k] = sample_index(w, frame_width, k) * channels;
	png_uint_32 y = 0;
	for (int j = 0; j < frame_height; j++) {
		png_uint_32 want = sample_index(h, frame_height, j);
		for (; y <= want; y++)
			png_read_row(png, row, nullptr);
		uint32_t *out = reinterpret_cast<uint32_t *>(frame->line[j]);
		for (int k = 0; k < frame_width; k++)
			out[k] = makecol32(row[cols[k]], row[cols[k] + 1], row[cols[k] + 2]);
	}
	return true;
}

int sample_plain_png(FILE *f, BITMAP *frame)
{
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	int result = -1;
	if (info && png_header(png, info, f)) {
		png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
		int type = png_get_color_type(png, info), channels = type == PNG_COLOR_TYPE_RGB ? 3 : 4;
		if (png_get_bit_depth(png, info) == 8 && png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
		    (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA) &&
		    !png_get_valid(png, info, PNG_INFO_tRNS) && w >= 1 && h >= 1 &&
		    static_cast<uint64_t>(w) * h <= static_cast<uint64_t>(max_source_pixels)) {
			std::vector<png_byte> row(static_cast<size_t>(w) * channels);
			result = png_rows(png, row.data(), w, h, channels, frame) ? 1 : 0;
		}
	}
	png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
	rewind(f);
	return result;
}

bool is_png(const std::string &path)
{
	size_t dot = path.rfind('.');
	return dot != std::string::npos && strcasecmp(path.c_str() + dot + 1, "png") == 0;
}
