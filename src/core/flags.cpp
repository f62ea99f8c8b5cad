/*
 * The settings as command-line flags, both ways: set_setting reads one for the
 * batch converter and the tuner (settings_usage, their help), batch_flags writes
 * the menu's for ENTER's line.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "converter.h"
#include "look.h"

const char settings_usage[] =
	"settings, as on the window's menu (defaults in brackets):\n"
	"  --color-mode color|mono       Color Mode [color]\n"
	"  --hue N                       Hue, 0..360 [15]\n"
	"  --brightness N                Brightness, -255..255 [0]\n"
	"  --saturation N                Saturation, -255..255 [-5]\n"
	"  --color-threshold N           Color Threshold, 0..255 [30]\n"
	"  --black-level N               Black Level, 0..255 [190]\n"
	"  --saturation-threshold N      Saturation Threshold, 0..255 [180]\n";

/* the settings flags that take a number: name, the global they set, range */
static const struct setting {
	const char *flag;
	int *value;
	int lo, hi;
} settings[] = {
	/* flag                      value           lo    hi */
	{ "--hue",                  &huerotation,   0,    360 },
	{ "--brightness",           &bright,        -255, 255 },
	{ "--saturation",           &sat,           -255, 255 },
	{ "--color-threshold",      &fadecutoff,    0,    255 },
	{ "--black-level",          &brightcutoff,  0,    255 },
	{ "--saturation-threshold", &satcutoff,     0,    255 },
	{ "--dither",               &dither_amount, 0,    64 },
	{ "--steady",               &steady_range,  0,    255 },
};

std::string whole_number(const std::string &flag, const std::string &text, int lo, int hi, int *n)
{
	char *end;
	errno = 0;
	long v = strtol(text.c_str(), &end, 10);
	if (errno || end == text.c_str() || *end || v < lo || v > hi)
		return flag + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
		       ", not '" + text + "'";
	*n = static_cast<int>(v);
	return "";
}

std::string set_setting(const std::string &flag, const std::string &value)
{
	if (flag == "--color-mode") {
		if (value != "color" && value != "mono")
			return "--color-mode takes color or mono, not '" + value + "'";
		color_mode = value == "mono";
		return "";
	}
	for (const setting &s : settings)
		if (flag == s.flag)
			return whole_number(flag, value, s.lo, s.hi, s.value);
	return "unknown option " + flag;
}

/* The menu's settings as the batch converter's flags, for one line on stdout. */
std::string batch_flags()
{
	char line[256];
	snprintf(line, sizeof line,
		 "quillmoss-batch --color-mode %s --hue %d --brightness %d --saturation %d --color-threshold %d"
		 " --black-level %d --saturation-threshold %d",
		 color_mode ? "mono" : "color", huerotation, bright, sat, fadecutoff, brightcutoff, satcutoff);
	return line;
}
