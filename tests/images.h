// Valid image files of every kind the readers take, written byte by byte, for the
// tests and the fuzzer's seeds.  Pixel (x, y) of every image is a pattern of its
// coordinates, so rows, columns and channels cannot be confused.
#ifndef IMAGES_H
#define IMAGES_H

#include <functional>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

struct rgb {
	int r, g, b;
};
using pixel_fn = std::function<rgb(int x, int y)>;
using index_fn = std::function<int(int x, int y)>;

// What a writer paints: true colour from pixel, palette files from palette and
// index.  A writer given none paints a pattern of its own.
struct picture {
	pixel_fn pixel;
	std::vector<rgb> palette; // padded with black to the file's size
	index_fn index;
};

enum class bmp_kind { rgb, rle, bitfields_555, bitfields_565, bitfields_32, os2 };
bytes make_bmp(int w, int h, int bits, bmp_kind kind = bmp_kind::rgb, const picture *pic = nullptr);
bytes make_pcx(int w, int h, int planes, const picture *pic = nullptr);
bytes make_tga(int w, int h, int type, int bpp, bool top_down = false, const picture *pic = nullptr);
bytes make_lbm(int w, int h, bool pbm, int depth, bool packed);

// A pattern with no symmetry: every pixel of a frame-sized image differs, and
// both axes and all three channels vary differently.
rgb asymmetric(int x, int y);

// The palette widening of 6-bit library palettes: c -> 4 * (c / 4) + c / 64.
int widened(int c);

inline bytes bmp24(int w, int h, const pixel_fn &px)
{
	picture p{px, {}, {}};
	return make_bmp(w, h, 24, bmp_kind::rgb, &p);
}
inline bytes bmp8(int w, int h, const std::vector<rgb> &pal, const index_fn &index)
{
	picture p{{}, pal, index};
	return make_bmp(w, h, 8, bmp_kind::rgb, &p);
}
inline bytes pcx8(int w, int h, const std::vector<rgb> &pal, const index_fn &index)
{
	picture p{{}, pal, index};
	return make_pcx(w, h, 1, &p);
}
inline bytes tga24(int w, int h, const pixel_fn &px)
{
	picture p{px, {}, {}};
	return make_tga(w, h, 2, 24, false, &p);
}

// A named valid file: the extension tells its reader.
struct sample_file {
	std::string name;
	bytes data;
};
std::vector<sample_file> valid_samples();

#endif
