/*
 * Writes the sample images the run command starts the converter among: colour
 * bars, a hue ramp, a grey ramp and a smooth scene, as BMP and PCX.
 *
 *   make_samples FOLDER
 */
#include <allegro.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// Paints test pictures pixel by pixel and saves each in two formats. The painters share one
// signature, position and size in and a makecol colour out, so main can list them in a table and
// write_sample can call any of them for every pixel. Allegro and the colour depth must be set up
// before the first bitmap or colour is made.
static int bars(int x, int, int w, int h)
{
	static const int colours[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
					  {255, 0, 255}, {255, 0, 0},     {0, 0, 255},   {0, 0, 0}};
	(void)h;
	// At w = 320 a bar is 40 pixels wide: x = 39 gives 0, x = 319 gives 7.
	const int *c = colours[x * 8 / w];
	return makecol(c[0], c[1], c[2]);
}

/* hue across, lightness down */
static int hues(int x, int y, int w, int h)
{
	float hue = 360.0f * x / w, s = 1.0f, v = 1.0f - 0.8f * y / h;
	int r, g, b;
	hsv_to_rgb(hue, s, v, &r, &g, &b);
	return makecol(r, g, b);
}

static int greys(int x, int, int w, int)
{
	// Dividing by w - 1 lets the last column reach 255, and needs w of at least 2.
	int c = 255 * x / (w - 1);
	return makecol(c, c, c);
}

/* sky, sun, hills and water */
static int scene(int x, int y, int w, int h)
{
	double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
	double hill = 0.55 + 0.08 * std::sin(fx * 9.0) + 0.05 * std::sin(fx * 23.0 + 1.0);
	// The h / w factor puts both distances in units of the width, which keeps the sun round.
	double sun = std::hypot(fx - 0.72, (fy - 0.25) * h / w);
	if (sun < 0.07)
		return makecol(255, 230, 120);
	if (fy < hill)
		return makecol(40 + static_cast<int>(120 * fy), 90 + static_cast<int>(120 * fy), 230);
	// The hill line stays between 0.42 and 0.68, so there is always land above the water at 0.8.
	if (fy < 0.8)
		return makecol(30 + static_cast<int>(60 * fx), 140 - static_cast<int>(80 * (fy - hill)), 40);
	return makecol(20, 60 + static_cast<int>(50 * std::sin(fx * 40.0) + 50), 150);
}

static bool write_sample(const std::string &path, int (*paint)(int, int, int, int), int w, int h)
{
	BITMAP *bmp = create_bitmap(w, h);
	if (!bmp)
		return false;
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			putpixel(bmp, x, y, paint(x, y, w, h));
	// save_bitmap chooses the format by the path's extension.
	bool ok = save_bitmap(path.c_str(), bmp, nullptr) == 0;
	destroy_bitmap(bmp);
	return ok;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: make_samples FOLDER\n");
		return 2;
	}
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	set_color_depth(32);
	static const struct {
		const char *name;
		int (*paint)(int, int, int, int);
		int w, h;
	} samples[] = {
		{"bars", bars, 320, 192},
		{"hues", hues, 360, 200},
		{"greys", greys, 256, 96},
		{"scene", scene, 640, 480},
	};
	std::string dir = argv[1];
	for (const auto &s : samples)
		for (const char *ext : {".bmp", ".pcx"})
			if (!write_sample(dir + "/" + s.name + ext, s.paint, s.w, s.h)) {
				fprintf(stderr, "make_samples: cannot write %s/%s%s\n", dir.c_str(), s.name, ext);
				return 1;
			}
	return 0;
}
