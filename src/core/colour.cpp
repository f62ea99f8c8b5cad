/*
 * The colour error: CIEDE2000 (Sharma, Wu and Dalal's formulation) between a
 * source pixel and the preview colour of its code, both sRGB with a D65 white.
 * Errors are rounded to hundredths once, so that what is added up afterwards is
 * whole numbers and every figure is exact.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "converter.h"
#include "fit.h"

static const double pi = 3.14159265358979323846;

static double linear(int channel)
{
	double c = channel / 255.0;
	return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

static double lab_f(double t)
{
	const double e = 216.0 / 24389, k = 24389.0 / 27;
	return t > e ? std::cbrt(t) : (k * t + 16) / 116;
}

void srgb_to_lab(int r, int g, int b, double lab[3])
{
	static double lin[256];
	static bool made;
	if (!made) {
		for (int i = 0; i < 256; i++)
			lin[i] = linear(i);
		made = true;
	}
	double R = lin[r], G = lin[g], B = lin[b];
	/* sRGB to XYZ, over the D65 white 0.95047, 1, 1.08883 */
	double x = (0.4124564 * R + 0.3575761 * G + 0.1804375 * B) / 0.95047;
	double y = 0.2126729 * R + 0.7151522 * G + 0.0721750 * B;
	double z = (0.0193339 * R + 0.1191920 * G + 0.9503041 * B) / 1.08883;
	double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
	lab[0] = 116 * fy - 16;
	lab[1] = 500 * (fx - fy);
	lab[2] = 200 * (fy - fz);
}

static double degrees(double y, double x)
{
	if (x == 0 && y == 0)
		return 0;
	double h = std::atan2(y, x) * 180 / pi;
	return h < 0 ? h + 360 : h;
}

static double cos_deg(double d)
{
	return std::cos(d * pi / 180);
}

double ciede2000(const double lab1[3], const double lab2[3])
{
	const double p7 = 6103515625.0; /* 25^7 */
	double L1 = lab1[0], a1 = lab1[1], b1 = lab1[2], L2 = lab2[0], a2 = lab2[1], b2 = lab2[2];
	double cbar = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2, cbar7 = std::pow(cbar, 7);
	double g = 0.5 * (1 - std::sqrt(cbar7 / (cbar7 + p7)));
	double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
	double c1 = std::hypot(a1p, b1), c2 = std::hypot(a2p, b2);
	double h1 = degrees(b1, a1p), h2 = degrees(b2, a2p);

	double dl = L2 - L1, dc = c2 - c1, dh = 0;
	if (c1 * c2 != 0) {
		dh = h2 - h1;
		if (dh > 180)
			dh -= 360;
		else if (dh < -180)
			dh += 360;
	}
	double dH = 2 * std::sqrt(c1 * c2) * std::sin(dh * pi / 360);

	double lbar = (L1 + L2) / 2, cpbar = (c1 + c2) / 2, hbar = h1 + h2;
	if (c1 * c2 != 0) {
		if (std::fabs(h1 - h2) <= 180)
			hbar /= 2;
		else
			hbar = hbar < 360 ? (hbar + 360) / 2 : (hbar - 360) / 2;
	}
	double t = 1 - 0.17 * cos_deg(hbar - 30) + 0.24 * cos_deg(2 * hbar) + 0.32 * cos_deg(3 * hbar + 6) -
		   0.20 * cos_deg(4 * hbar - 63);
	double theta = 30 * std::exp(-((hbar - 275) / 25) * ((hbar - 275) / 25));
	double cp7 = std::pow(cpbar, 7);
	double rc = 2 * std::sqrt(cp7 / (cp7 + p7));
	double l50 = (lbar - 50) * (lbar - 50);
	double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50), sc = 1 + 0.045 * cpbar, sh = 1 + 0.015 * cpbar * t;
	double rt = -std::sin(2 * theta * pi / 180) * rc;
	double x = dl / sl, y = dc / sc, z = dH / sh;
	return std::sqrt(x * x + y * y + z * z + rt * y * z);
}

int lab_error(const double lab[3], int e)
{
	static double target[palette_size][3];
	static bool made;
	if (!made) {
		for (int i = 0; i < palette_size; i++)
			srgb_to_lab(prop_colors[i].r, prop_colors[i].g, prop_colors[i].b, target[i]);
		made = true;
	}
	return static_cast<int>(std::lround(ciede2000(lab, target[e]) * 100));
}

int colour_error(int r, int g, int b, int e)
{
	double lab[3];
	srgb_to_lab(r, g, b, lab);
	return lab_error(lab, e);
}

int index_of_code(int code)
{
	static int index[256];
	static bool made;
	if (!made) {
		for (int &i : index)
			i = -1;
		for (int i = palette_size - 1; i >= 0; i--)
			index[prop_colors[i].code] = i; /* the lowest index of a shared code */
		made = true;
	}
	return code >= 0 && code < 256 ? index[code] : -1;
}

void error_tally::add(int hundredths, int64_t n)
{
	bins[hundredths < error_bins ? hundredths : error_bins - 1] += n;
	pixels += n;
	sum += hundredths * n;
}

void error_tally::add(const error_tally &t)
{
	for (int i = 0; i < error_bins; i++)
		bins[i] += t.bins[i];
	pixels += t.pixels;
	sum += t.sum;
}

double error_tally::mean() const
{
	return pixels ? double(sum) / pixels / 100 : 0;
}

double error_tally::p95() const
{
	int64_t rank = (pixels * 95 + 99) / 100, seen = 0;
	for (int i = 0; i < error_bins; i++)
		if ((seen += bins[i]) >= rank)
			return i / 100.0;
	return 0;
}

/* each pixel's error, -1 where the code is none of the palette's: how many have one */
static int frame_errors(error_cache &c, const uint32_t *source, const unsigned char *codes, int *errors)
{
	int n = 0;
	for (int i = 0; i < frame_bytes; i++) {
		uint32_t colour = source[i] & 0xffffff;
		int e = index_of_code(codes[i]);
		errors[i] = -1;
		if (e < 0)
			continue;
		uint32_t key = colour << 7 | e | 0x80000000u;
		uint64_t &slot = c.slots[(key * 2654435761u) >> (32 - error_cache_bits)];
		if (slot >> 32 != key)
			slot = uint64_t(key) << 32 | uint32_t(colour_error(colour >> 16, colour >> 8 & 255, colour & 255, e));
		errors[i] = static_cast<int>(slot & 0xffffffff);
		n++;
	}
	return n;
}

void add_frame_error(error_tally &t, error_cache &c, const uint32_t *source, const unsigned char *codes)
{
	add_frame_error_row(t, c, source, codes);
}

std::string add_frame_error_row(error_tally &t, error_cache &c, const uint32_t *source, const unsigned char *codes)
{
	static int errors[frame_bytes];
	int n = frame_errors(c, source, codes, errors);
	if (n == 0)
		return ",";
	int64_t sum = 0;
	int kept = 0;
	for (int i = 0; i < frame_bytes; i++)
		if (errors[i] >= 0) {
			t.add(errors[i]);
			sum += errors[i];
			errors[kept++] = errors[i];
		}
	int rank = int((int64_t(n) * 95 + 99) / 100) - 1;
	std::nth_element(errors, errors + rank, errors + n);
	char row[64];
	snprintf(row, sizeof row, "%.2f,%.2f", double(sum) / n / 100, errors[rank] / 100.0);
	return row;
}

std::string error_words(const error_tally &t)
{
	char words[96];
	snprintf(words, sizeof words, "colour error %.2f (95th percentile %.2f)", t.mean(), t.p95());
	return words;
}
