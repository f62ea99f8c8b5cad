/*
 * Frame rates (frame_rate.h): the names of the usual ones, n:d as it stands,
 * else the value of the arithmetic made the nearest fraction whose terms are at
 * most 1001000, by continued fractions from its binary value, as libavutil's
 * av_d2q and av_reduce make it.
 */
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "frame_rate.h"

static const struct named_rate {
	const char *name;
	int num, den;
} named_rates[] = {
	/* name        num    den  */
	{ "ntsc",      30000, 1001 },
	{ "pal",       25,    1    },
	{ "qntsc",     30000, 1001 },
	{ "qpal",      25,    1    },
	{ "sntsc",     30000, 1001 },
	{ "spal",      25,    1    },
	{ "film",      24,    1    },
	{ "ntsc-film", 24000, 1001 },
};

static const int64_t most_term = 1001000;

static int64_t gcd(int64_t a, int64_t b)
{
	while (b) {
		int64_t t = a % b;
		a = b, b = t;
	}
	return a;
}

/* num / den (den > 0, num >= 0) as the nearest fraction with terms of at most most */
static void reduce(int64_t num, int64_t den, int64_t most, int *out_num, int *out_den)
{
	int64_t g = gcd(num, den), n0 = 0, d0 = 1, n1 = 1, d1 = 0;
	if (g)
		num /= g, den /= g;
	if (num <= most && den <= most)
		n1 = num, d1 = den, den = 0;
	while (den) {
		int64_t x = num / den, next = num - den * x, n2 = x * n1 + n0, d2 = x * d1 + d0;
		if (n2 > most || d2 > most) {
			if (n1)
				x = (most - n0) / n1;
			if (d1)
				x = std::min(x, (most - d0) / d1);
			if (den * (2 * x * d1 + d0) > num * d1)
				n1 = x * n1 + n0, d1 = x * d1 + d0;
			break;
		}
		n0 = n1, d0 = d1, n1 = n2, d1 = d2;
		num = den, den = next;
	}
	*out_num = static_cast<int>(n1), *out_den = static_cast<int>(d1);
}

/* ---- arithmetic: sum := product (('+'|'-') product)*, product := factor (('*'|'/') factor)*,
 * factor := ('+'|'-') factor | '(' sum ')' | number */

static bool sum(const char *&p, double *v, int depth);

static void skip(const char *&p)
{
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
}

static bool factor(const char *&p, double *v, int depth)
{
	skip(p);
	if (depth > 32)
		return false;
	if (*p == '+' || *p == '-') {
		bool minus = *p++ == '-';
		if (!factor(p, v, depth + 1))
			return false;
		*v = minus ? -*v : *v;
		return true;
	}
	if (*p == '(') {
		p++;
		if (!sum(p, v, depth + 1))
			return false;
		skip(p);
		return *p++ == ')';
	}
	if (!isdigit(static_cast<unsigned char>(*p)) && *p != '.')
		return false;
	char *end;
	*v = strtod(p, &end);
	if (end == p)
		return false;
	p = end;
	return true;
}

static bool product(const char *&p, double *v, int depth)
{
	if (!factor(p, v, depth))
		return false;
	for (skip(p); *p == '*' || *p == '/'; skip(p)) {
		char op = *p++;
		double w;
		if (!factor(p, &w, depth))
			return false;
		*v = op == '*' ? *v * w : *v / w;
	}
	return true;
}

static bool sum(const char *&p, double *v, int depth)
{
	if (!product(p, v, depth))
		return false;
	for (skip(p); *p == '+' || *p == '-'; skip(p)) {
		char op = *p++;
		double w;
		if (!product(p, &w, depth))
			return false;
		*v = op == '+' ? *v + w : *v - w;
	}
	return true;
}

/* d as a fraction, from its value to 61 bits */
static bool fraction_of(double d, int *num, int *den)
{
	if (!std::isfinite(d) || d <= 0 || d > INT_MAX)
		return false;
	int exponent;
	frexp(d, &exponent);
	exponent = std::max(exponent - 1, 0);
	int64_t bits = int64_t(1) << (61 - exponent);
	reduce(static_cast<int64_t>(floor(d * bits + 0.5)), bits, most_term, num, den);
	if (!*num || !*den)
		reduce(static_cast<int64_t>(floor(d * bits + 0.5)), bits, INT_MAX, num, den);
	return true;
}

bool parse_rate(const std::string &text, int *num, int *den)
{
	for (const named_rate &r : named_rates)
		if (text == r.name) {
			*num = r.num, *den = r.den;
			return true;
		}
	int n, d;
	char more;
	if (sscanf(text.c_str(), "%d:%d%c", &n, &d, &more) == 2) {
		if (n <= 0 || d <= 0)
			return false;
		reduce(n, d, most_term, num, den);
		return *num > 0 && *den > 0;
	}
	const char *p = text.c_str();
	double v;
	if (!sum(p, &v, 0))
		return false;
	skip(p);
	return !*p && fraction_of(v, num, den) && *num > 0 && *den > 0;
}
