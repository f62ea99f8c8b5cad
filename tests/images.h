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

// Any BMP layout; the defaults give the classic file.  A 16- or 32-bit channel of
// n bits holds the top n bits of the picture's 0..255 (a wider one repeats them).
enum class bmp_profile { none, embedded, linked };
struct bmp_layout {
	int header = 40;               // 12 (OS/2), 40, 52, 56, 108 or 124 bytes
	bool rle = false;              // RLE8 at 8 bits, RLE4 at 4
	bool top_down = false;         // rows from the top, the height negative
	unsigned long mask[4] = {};    // red, green, blue, alpha: bit fields when red is set
	int table = -1;                // colour table entries; -1: the depth's palette, none above 8 bits
	bmp_profile profile = bmp_profile::none; // needs a 108- or 124-byte header
	bool zero_offset = false;      // pixel offset left 0, as old writers of bit fields did
};
bytes write_bmp(int w, int h, int bits, const bmp_layout &l, const picture *pic = nullptr);

// A BMP of a newer layout and the classic file of the same picture, which the
// library's reader takes.  Where no classic file of the same depth holds the
// picture, the classic one is 24-bit, its channels cut to four bits and widened
// again (0xa7 -> 0xaa) for a layout of four-bit channels.
struct bmp_pair {
	std::string name;
	int bits;
	bmp_layout layout;
	int classic_bits;
	bmp_layout classic;
	bool four_bit;
};
std::vector<bmp_pair> bmp_pairs();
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
