/*
 * Writes the program's icon: a chart of the target palette's preview colours,
 * eight hue classes across and their eight levels down, as quillmoss.svg and as
 * PNGs of the sizes the desktop asks for (SIZExSIZE/quillmoss.png).
 *
 *   make_icon FOLDER
 */
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "converter.h"

static const int cells = 8;
static const int sizes[] = {16, 32, 48, 64, 128, 256};

/* the preview colour of the cell in column x, row y: hue classes 1, 3, ... 15 */
static const prop_color &cell(int x, int y)
{
	return prop_colors[(1 + 2 * x) * 8 + y];
}

static bool write_svg(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 %d %d\""
		   " shape-rendering=\"crispEdges\">\n", cells, cells);
	for (int y = 0; y < cells; y++)
		for (int x = 0; x < cells; x++)
			fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"1\" height=\"1\" fill=\"#%02x%02x%02x\"/>\n", x, y,
				cell(x, y).r, cell(x, y).g, cell(x, y).b);
	fputs("</svg>\n", f);
	return fclose(f) == 0;
}

static bool write_png(const std::string &path, int size)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	if (setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, &info);
		fclose(f);
		return false;
	}
	png_init_io(png, f);
	png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
		     PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	std::vector<png_byte> row(size * 3);
	for (int y = 0; y < size; y++) {
		for (int x = 0; x < size; x++) {
			const prop_color &c = cell(x * cells / size, y * cells / size);
			row[3 * x] = c.r, row[3 * x + 1] = c.g, row[3 * x + 2] = c.b;
		}
		png_write_row(png, row.data());
	}
	png_write_end(png, info);
	png_destroy_write_struct(&png, &info);
	return fclose(f) == 0;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: make_icon FOLDER\n", stderr);
		return 2;
	}
	setup_prop_colors();
	std::string dir = argv[1];
	if (!write_svg(dir + "/quillmoss.svg")) {
		perror((dir + "/quillmoss.svg").c_str());
		return 1;
	}
	for (int size : sizes) {
		std::string sub = dir + "/" + std::to_string(size) + "x" + std::to_string(size);
		mkdir(sub.c_str(), 0755);
		if (!write_png(sub + "/quillmoss.png", size)) {
			perror((sub + "/quillmoss.png").c_str());
			return 1;
		}
	}
	return 0;
}
