// Test support, and the test program's main: the library without a window.
#include "support.h"

#include <allegro.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <stdexcept>
#include <unistd.h>

#include "converter.h"

// The window's driver, replaced: the stages under test call these.
BITMAP *screen_buffer = nullptr;
int screens_drawn = 0;

void die_horribly(int code)
{
	throw died{code};
}

void get_newfilename() {}
void get_savefilename() {} // the test has put the name in file2save
void draw_screen()
{
	screens_drawn++;
}

rgb asymmetric(int x, int y)
{
	return {(x * 7 + y * 3) & 255, (y * 11 + x) & 255, (x * x + 5 * y) & 255};
}

static void put16(std::vector<unsigned char> &v, int n)
{
	v.push_back(n & 255);
	v.push_back((n >> 8) & 255);
}

static void put32(std::vector<unsigned char> &v, long n)
{
	put16(v, n & 0xffff);
	put16(v, (n >> 16) & 0xffff);
}

static std::vector<unsigned char> bmp_header(int w, int h, int bits, int colours, long data)
{
	std::vector<unsigned char> v = {'B', 'M'};
	long offset = 14 + 40 + 4L * colours;
	put32(v, offset + data);
	put32(v, 0);
	put32(v, offset);
	put32(v, 40);
	put32(v, w);
	put32(v, h);
	put16(v, 1);
	put16(v, bits);
	put32(v, 0);
	put32(v, data);
	put32(v, 2835);
	put32(v, 2835);
	put32(v, colours);
	put32(v, 0);
	return v;
}

std::vector<unsigned char> bmp24(int w, int h, const pixel_fn &px)
{
	int stride = (w * 3 + 3) & ~3;
	std::vector<unsigned char> v = bmp_header(w, h, 24, 0, static_cast<long>(stride) * h);
	for (int y = h - 1; y >= 0; y--) {
		for (int x = 0; x < w; x++) {
			rgb c = px(x, y);
			v.push_back(c.b);
			v.push_back(c.g);
			v.push_back(c.r);
		}
		v.resize(v.size() + stride - w * 3);
	}
	return v;
}

std::vector<unsigned char> bmp8(int w, int h, const std::vector<rgb> &pal,
				const std::function<int(int, int)> &index)
{
	int stride = (w + 3) & ~3;
	std::vector<unsigned char> v = bmp_header(w, h, 8, 256, static_cast<long>(stride) * h);
	for (int i = 0; i < 256; i++) {
		rgb c = i < static_cast<int>(pal.size()) ? pal[i] : rgb{0, 0, 0};
		v.insert(v.end(), {static_cast<unsigned char>(c.b), static_cast<unsigned char>(c.g),
				   static_cast<unsigned char>(c.r), 0});
	}
	for (int y = h - 1; y >= 0; y--) {
		for (int x = 0; x < w; x++)
			v.push_back(index(x, y));
		v.resize(v.size() + stride - w);
	}
	return v;
}

std::vector<unsigned char> pcx8(int w, int h, const std::vector<rgb> &pal,
				const std::function<int(int, int)> &index)
{
	int stride = (w + 1) & ~1;
	std::vector<unsigned char> v = {10, 5, 1, 8};
	put16(v, 0);
	put16(v, 0);
	put16(v, w - 1);
	put16(v, h - 1);
	put16(v, 72);
	put16(v, 72);
	v.resize(v.size() + 48);
	v.push_back(0);
	v.push_back(1); // one plane
	put16(v, stride);
	put16(v, 1);
	v.resize(128);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < stride; x++) {
			int c = x < w ? index(x, y) : 0;
			if (c >= 0xc0)
				v.push_back(0xc1); // a run of one
			v.push_back(c);
		}
	v.push_back(12);
	for (int i = 0; i < 256; i++) {
		rgb c = i < static_cast<int>(pal.size()) ? pal[i] : rgb{0, 0, 0};
		v.insert(v.end(), {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
				   static_cast<unsigned char>(c.b)});
	}
	return v;
}

std::vector<unsigned char> tga24(int w, int h, const pixel_fn &px)
{
	std::vector<unsigned char> v = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	put16(v, w);
	put16(v, h);
	v.push_back(24);
	v.push_back(0); // bottom-up
	for (int y = h - 1; y >= 0; y--)
		for (int x = 0; x < w; x++) {
			rgb c = px(x, y);
			v.insert(v.end(), {static_cast<unsigned char>(c.b), static_cast<unsigned char>(c.g),
					   static_cast<unsigned char>(c.r)});
		}
	return v;
}

scratch::scratch()
{
	char tmpl[] = "/tmp/qmtest-XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp");
	dir = tmpl;
}

scratch::~scratch()
{
	for (const std::string &n : names())
		unlink(path(n).c_str());
	rmdir(dir.c_str());
}

std::vector<std::string> scratch::names() const
{
	std::vector<std::string> out;
	DIR *d = opendir(dir.c_str());
	while (d) {
		dirent *e = readdir(d);
		if (!e)
			break;
		std::string n = e->d_name;
		if (n != "." && n != "..")
			out.push_back(n);
	}
	if (d)
		closedir(d);
	return out;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_TRUE(f) << path;
	if (!bytes.empty()) {
		ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
	}
	ASSERT_EQ(fclose(f), 0);
}

std::vector<unsigned char> read_file(const std::string &path)
{
	std::vector<unsigned char> out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	int c;
	while ((c = fgetc(f)) != EOF)
		out.push_back(c);
	fclose(f);
	return out;
}

int widened(int c)
{
	return 4 * (c / 4) + c / 64;
}

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	set_color_depth(32);
	setup_prop_colors();
	return RUN_ALL_TESTS();
}
