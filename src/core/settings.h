/*
 * The settings as the batch converter and the tuner take them: command-line
 * flags (flags.cpp), their --help lines from setting_rules, ENTER's batch line,
 * and settings files (settings.cpp).
 */
#ifndef SETTINGS_H
#define SETTINGS_H

#include <string>
#include <vector>

#include "converter.h"

/* the settings as command-line flags (flags.cpp) */
std::string batch_flags(); /* "quillmoss-batch --color-mode color --hue 15 ...": the menu's settings for the batch */
/* One settings flag (--color-mode, --hue, ..., --dither, --steady) and its value
 * into its global: "" or why not ("--hue takes a whole number from 0 to 360, not
 * 'x'"; "unknown option --x" when flag is none of them). */
std::string set_setting(const std::string &flag, const std::string &value);
std::string settings_usage();     /* the --help lines of the menu's seven settings flags */
std::string setting_usage(int id); /* the --help line of setting id: "  --hue N    Hue, 0..360 [15]" */
/* text as a whole number from lo to hi into *n: "" or why not, naming flag */
std::string whole_number(const std::string &flag, const std::string &text, int lo, int hi, int *n);

/* settings files (settings.cpp): one `name = value` a line, the name a long
 * option of the batch without its dashes (settings_names), # a comment line */
constexpr int settings_name_count = 13;
extern const char *const settings_names[settings_name_count];
struct settings_line {
	std::string where; /* "FILE:LINE: ", what a fault in its value is said after */
	std::string flag;  /* the name as a flag, "--hue" */
	std::string value;
};
/* FILE's lines appended to *lines: "" or why not, naming the file and line */
std::string read_settings(const std::string &path, std::vector<settings_line> *lines);

#endif
