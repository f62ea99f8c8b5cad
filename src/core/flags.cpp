/*
 * The settings as command-line flags, both ways: set_setting reads one for the
 * batch converter and the tuner (settings_usage, their help), batch_flags writes
 * the menu's for ENTER's line.  The flags, ranges and starts are setting_rules'.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "look.h"
#include "menu.h"
#include "settings.h"

/* the channel offsets, beside the table that names every setting, so that a
 * program without a menu links no screen */
int img_r = setting_rules[red_setting].start;
int img_g = setting_rules[green_setting].start;
int img_b = setting_rules[blue_setting].start;

int *setting_value(int id)
{
	static int *const values[setting_count] = {
		&color_mode, &huerotation, &bright, &sat, &fadecutoff, &brightcutoff, &satcutoff,
		&img_r,      &img_g,       &img_b,  &steady_range, &dither_amount,
	};
	return values[id];
}

std::string setting_usage(int id)
{
	const setting_rule &s = setting_rules[id];
	char line[128];
	if (id == color_mode_setting)
		snprintf(line, sizeof line, "  %-30s%s [color]\n", "--color-mode color|mono", s.name);
	else
		snprintf(line, sizeof line, "  %-30s%s, %d..%d [%d]\n", (std::string(s.flag) + " N").c_str(), s.name, s.lo,
			 s.hi, s.start);
	return line;
}

std::string settings_usage()
{
	std::string text = "settings, as on the window's menu (defaults in brackets):\n";
	for (int id = color_mode_setting; id <= saturation_threshold_setting; id++)
		text += setting_usage(id);
	return text;
}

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
	for (int id = 0; id < setting_count; id++)
		if (setting_rules[id].flag && flag == setting_rules[id].flag)
			return whole_number(flag, value, setting_rules[id].lo, setting_rules[id].hi, setting_value(id));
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
