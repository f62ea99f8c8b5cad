// Test support: image files written byte by byte, and the window's doubles.
#ifndef SUPPORT_H
#define SUPPORT_H

#include <functional>
#include <string>
#include <vector>

// Thrown by the tests' die_horribly, so a test can see the code and go on.
struct died {
	int code;
};

extern int screens_drawn; // calls of the tests' draw_screen

// An image to write: a colour per pixel, or palette indices with a 256-entry map.
struct rgb {
	int r, g, b;
};
using pixel_fn = std::function<rgb(int x, int y)>;

// A pattern with no symmetry: every pixel of a frame-sized image differs, and
// both axes and all three channels vary differently.
rgb asymmetric(int x, int y);

std::vector<unsigned char> bmp24(int w, int h, const pixel_fn &px);
std::vector<unsigned char> bmp8(int w, int h, const std::vector<rgb> &pal,
				const std::function<int(int, int)> &index);
std::vector<unsigned char> pcx8(int w, int h, const std::vector<rgb> &pal,
				const std::function<int(int, int)> &index);
std::vector<unsigned char> tga24(int w, int h, const pixel_fn &px);

// A scratch folder for one test, removed with everything in it.
struct scratch {
	std::string dir;
	scratch();
	~scratch();
	std::string path(const std::string &name) const { return dir + "/" + name; }
	std::vector<std::string> names() const; // what the folder holds now
};

void write_file(const std::string &path, const std::vector<unsigned char> &bytes);
std::vector<unsigned char> read_file(const std::string &path);

// The palette widening of 6-bit library palettes: c -> 4 * (c / 4) + c / 64.
int widened(int c);

#endif
