// Valid image files of every kind the readers take, written byte by byte, for the
// tests and the fuzzer's seeds.  Pixel (x, y) of every image is a pattern of its
// coordinates, so rows, columns and channels cannot be confused.
#ifndef IMAGES_H
#define IMAGES_H

#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

enum class bmp_kind { rgb, rle, bitfields_555, bitfields_565, bitfields_32, os2 };
bytes make_bmp(int w, int h, int bits, bmp_kind kind = bmp_kind::rgb);
bytes make_pcx(int w, int h, int planes);
bytes make_tga(int w, int h, int type, int bpp, bool top_down = false);
bytes make_lbm(int w, int h, bool pbm, int depth, bool packed);

// A named valid file: the extension tells its reader.
struct sample_file {
	std::string name;
	bytes data;
};
std::vector<sample_file> valid_samples();

#endif
