/*
 * The colour error: CIEDE2000 (Sharma, Wu and Dalal's formulation) between a
 * source pixel and the preview colour of its code, both sRGB with a D65 white.
 * Errors are rounded to hundredths once, so that what is added up afterwards is
 * whole numbers and every figure is exact.
 */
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

/* The preview colours' Lab and chroma, made once. */
struct target_colour {
	double lab[3], chroma;
};
static const target_colour *targets()
{
	static target_colour t[palette_size];
	static bool made;
	if (!made) {
		for (int i = 0; i < palette_size; i++) {
			srgb_to_lab(prop_colors[i].r, prop_colors[i].g, prop_colors[i].b, t[i].lab);
			t[i].chroma = std::hypot(t[i].lab[1], t[i].lab[2]);
		}
		made = true;
	}
	return t;
}

int lab_error(const double lab[3], int e)
{
	return static_cast<int>(std::lround(ciede2000(lab, targets()[e].lab) * 100));
}

/* ciede2000 in hundredths, rounded, by cheaper means: powers by products,
 * hypot by sqrt, the four cosines of the hue term from one sine and cosine.  It
 * differs from ciede2000 by far less than guard (checked against it for every
 * colour and index), so where it is not within guard of a rounding boundary,
 * nor of one of the formula's branch points, it rounds the same; there it gives
 * -1 and the caller asks ciede2000. */
static int quick_error(const double lab1[3], const target_colour &t)
{
	const double p7 = 6103515625.0, guard = 1e-6; /* 25^7; in hundredths and degrees */
	static const double rad = pi / 180, cos30 = std::cos(30 * rad), sin30 = 0.5, cos6 = std::cos(6 * rad),
		     sin6 = std::sin(6 * rad), cos63 = std::cos(63 * rad), sin63 = std::sin(63 * rad);
	double L1 = lab1[0], a1 = lab1[1], b1 = lab1[2], L2 = t.lab[0], a2 = t.lab[1], b2 = t.lab[2];
	double cbar = (std::sqrt(a1 * a1 + b1 * b1) + t.chroma) / 2, cbar2 = cbar * cbar;
	double cbar7 = cbar2 * cbar2 * cbar2 * cbar;
	double g = 0.5 * (1 - std::sqrt(cbar7 / (cbar7 + p7)));
	double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
	double c1 = std::sqrt(a1p * a1p + b1 * b1), c2 = std::sqrt(a2p * a2p + b2 * b2);
	double h1 = degrees(b1, a1p), h2 = degrees(b2, a2p);
	bool chromatic = c1 * c2 != 0;
	if (chromatic && (std::fabs(std::fabs(h1 - h2) - 180) < guard || std::fabs(h1 + h2 - 360) < guard))
		return -1;

	double dl = L2 - L1, dc = c2 - c1, dh = 0;
	if (chromatic) {
		dh = h2 - h1;
		if (dh > 180)
			dh -= 360;
		else if (dh < -180)
			dh += 360;
	}
	double dH = 2 * std::sqrt(c1 * c2) * std::sin(dh * pi / 360);

	double lbar = (L1 + L2) / 2, cpbar = (c1 + c2) / 2, hbar = h1 + h2;
	if (chromatic) {
		if (std::fabs(h1 - h2) <= 180)
			hbar /= 2;
		else
			hbar = hbar < 360 ? (hbar + 360) / 2 : (hbar - 360) / 2;
	}
	double sn = std::sin(hbar * rad), cs = std::cos(hbar * rad);
	double cos2 = cs * cs - sn * sn, sin2 = 2 * sn * cs;
	double cos3 = cs * (4 * cs * cs - 3), sin3 = sn * (3 - 4 * sn * sn);
	double cos4 = cos2 * cos2 - sin2 * sin2, sin4 = 2 * sin2 * cos2;
	double tt = 1 - 0.17 * (cs * cos30 + sn * sin30) + 0.24 * cos2 + 0.32 * (cos3 * cos6 - sin3 * sin6) -
		    0.20 * (cos4 * cos63 + sin4 * sin63);
	double theta = 30 * std::exp(-((hbar - 275) / 25) * ((hbar - 275) / 25));
	double cp2 = cpbar * cpbar, cp7 = cp2 * cp2 * cp2 * cpbar;
	double rc = 2 * std::sqrt(cp7 / (cp7 + p7));
	double l50 = (lbar - 50) * (lbar - 50);
	double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50), sc = 1 + 0.045 * cpbar, sh = 1 + 0.015 * cpbar * tt;
	double rt = -std::sin(2 * theta * rad) * rc;
	double x = dl / sl, y = dc / sc, z = dH / sh;
	double e = std::sqrt(x * x + y * y + z * z + rt * y * z) * 100, below = std::floor(e);
	if (std::fabs(e - below - 0.5) < guard)
		return -1;
	return static_cast<int>(below) + (e - below > 0.5);
}

int quick_lab_error(const double lab[3], int e)
{
	int error = quick_error(lab, targets()[e]);
	return error >= 0 ? error : lab_error(lab, e);
}

int colour_error(int r, int g, int b, int e)
{
	double lab[3];
	srgb_to_lab(r, g, b, lab);
	return quick_lab_error(lab, e);
}

/* each code's palette index, -1 for none */
static const int *code_indices()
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
	return index;
}

int index_of_code(int code)
{
	return code >= 0 && code < 256 ? code_indices()[code] : -1;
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

/* A slot: the key's bits above the slot's index, then the error in 15 bits;
 * 0 is empty.  An error of 0x7fff or more is never kept. */
static const int error_field_bits = 15;

error_cache::error_cache(int bits) : bits(bits), slots(size_t(1) << bits) {}

/* colour (0xRRGGBB) and index e, mixed: odd, so one key gives one product */
static inline uint32_t key_of(uint32_t colour, int e)
{
	return (colour << 7 | uint32_t(e)) * 2654435761u;
}

static inline uint32_t slot_of(const error_cache &c, uint32_t colour, int e)
{
	return key_of(colour, e) >> (32 - c.bits);
}

/* the error of colour shown as palette index e */
static inline int cached_error(error_cache &c, uint32_t colour, int e)
{
	uint32_t key = key_of(colour, e);
	uint32_t tag = (key & ((1u << (32 - c.bits)) - 1)) | 1u << (32 - c.bits); /* the low bits, and one so never 0 */
	uint32_t &slot = c.slots[key >> (32 - c.bits)];
	if (slot >> error_field_bits == tag)
		return int(slot & ((1u << error_field_bits) - 1));
	int error = colour_error(colour >> 16, colour >> 8 & 255, colour & 255, e);
	if (error < (1 << error_field_bits) - 1)
		slot = tag << error_field_bits | uint32_t(error);
	return error;
}

void add_frame_error(error_tally &t, error_cache &c, const uint32_t *source, const unsigned char *codes)
{
	add_frame_error_row(t, c, source, codes);
}

/* The frame's errors counted by hundredths first, the top bin as the tally's:
 * its own figures from those, then the tally's. */
std::string add_frame_error_row(error_tally &t, error_cache &c, const uint32_t *source, const unsigned char *codes)
{
	static uint16_t bins[error_bins]; /* a frame's pixels fit 16 bits */
	int n = 0, top = 0;
	int64_t sum = 0;
	uint32_t last_colour = 0;
	int last_index = -1, last_error = 0;
	const int *index = code_indices();
	const int ahead = 16; /* the slot of the pixel so far on asked for early: the table outgrows the caches */
	for (int i = 0; i < frame_bytes; i++) {
		if (i + ahead < frame_bytes)
			__builtin_prefetch(&c.slots[slot_of(c, source[i + ahead] & 0xffffff, index[codes[i + ahead]] & 127)]);
		uint32_t colour = source[i] & 0xffffff;
		int e = index[codes[i]];
		if (e < 0)
			continue;
		if (e != last_index || colour != last_colour)
			last_error = cached_error(c, colour, e), last_colour = colour, last_index = e;
		int bin = last_error < error_bins ? last_error : error_bins - 1;
		bins[bin]++;
		top = bin > top ? bin : top;
		sum += last_error;
		n++;
	}
	if (n == 0)
		return ",";
	int rank = int((int64_t(n) * 95 + 99) / 100), p95 = -1;
	for (int i = 0, seen = 0; i <= top; i++) {
		seen += bins[i];
		if (p95 < 0 && seen >= rank)
			p95 = i;
		t.bins[i] += bins[i];
		bins[i] = 0;
	}
	t.pixels += n;
	t.sum += sum;
	char row[64];
	snprintf(row, sizeof row, "%.2f,%.2f", double(sum) / n / 100, p95 / 100.0);
	return row;
}

std::string error_words(const error_tally &t)
{
	char words[96];
	snprintf(words, sizeof words, "colour error %.2f (95th percentile %.2f)", t.mean(), t.p95());
	return words;
}
