/*
 * The tuner's command line: the batch converter's settings flags (the window's
 * menu, then --steady and --dither), the choice of a video's frames, and the
 * inputs; and back the other way, ENTER's line, the batch command that converts
 * the clip with the settings as they stand.  A bad command line ends the run
 * here, with status 2, before anything is read.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "tune.h"

video_choice clip_choice;
std::vector<std::string> inputs;
double fps_given = 0;

static std::vector<std::string> given; /* the inputs as typed, for ENTER's line */

static const char usage_top[] =
	"usage: quillmoss-tune [settings] [--fps N] [--start S] [--filter GRAPH] CLIP|FOLDER|FILE...\n"
	"\n"
	"Shows a video (or a sequence of stills, or frame files) in the converter's window,\n"
	"each frame as quillmoss-batch converts it with the settings on the menu.\n"
	"\n";
/* --help: usage_top, settings_usage, usage_rest */
static const char usage_rest[] =
	"  --steady N                    Steady, 0..255 [0]\n"
	"  --dither N                    Dither, 0..64 [0]\n"
	"video options, as quillmoss-batch takes them:\n"
	"  --fps RATE  --start SECONDS  --filter GRAPH\n"
	"\n"
	"keys: UP/DOWN select a setting, LEFT/RIGHT change it; PGDN/PGUP one second on\n"
	"and back, . and , one frame, HOME/END the first and last frame, SPACE plays and\n"
	"pauses; A fits the settings to the scene shown, as quillmoss-batch --auto does;\n"
	"ENTER prints the quillmoss-batch command for the settings; ESC quits.\n"
	"\n"
	"  --help, --version\n";

[[noreturn]] static void usage_error(const std::string &why)
{
	fprintf(stderr, "quillmoss-tune: %s\n(quillmoss-tune --help shows the usage)\n", why.c_str());
	exit(2);
}

static void set_option(const std::string &arg, const std::string &value)
{
	std::string why;
	if (arg == "--fps") {
		int num, den;
		if (!parse_rate(value, &num, &den))
			usage_error("--fps takes a rate such as 12, 29.97 or 30000/1001, not '" + value + "'");
		clip_choice.fps = value;
		fps_given = double(num) / den;
	} else if (arg == "--start") {
		char *end;
		errno = 0;
		double s = strtod(value.c_str(), &end);
		if (errno || end == value.c_str() || *end || !std::isfinite(s) || s < 0 || s > 1e9)
			usage_error("--start takes 0 or more seconds, not '" + value + "'");
		clip_choice.start = s;
	} else if (arg == "--filter") {
		if (value.empty())
			usage_error("--filter needs a filter graph");
		if (!(why = refuse_opening_filters(value)).empty())
			usage_error(why);
		clip_choice.filter = value;
	} else if (!(why = set_setting(arg, value)).empty()) {
		usage_error(why);
	}
}

/* A folder stands for its stills in name order, or else for its frame files. */
static void expand(const std::string &f)
{
	struct stat st;
	DIR *d = stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? opendir(f.c_str()) : nullptr;
	if (!d) {
		inputs.push_back(f);
		return;
	}
	std::vector<std::string> stills, frames;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.' && is_still_name(e->d_name))
			stills.push_back(e->d_name);
		else if (e->d_name[0] != '.' && is_pgf_name(e->d_name))
			frames.push_back(e->d_name);
	closedir(d);
	std::vector<std::string> &names = stills.empty() ? frames : stills;
	if (names.empty())
		usage_error(f + " holds no still images and no frame files");
	std::sort(names.begin(), names.end());
	for (const std::string &n : names)
		inputs.push_back((f.back() == '/' ? f : f + "/") + n);
}

void parse_args(int argc, char **argv)
{
	bool files_only = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i], value;
		if (files_only || arg.empty() || arg[0] != '-') {
			given.push_back(arg);
			continue;
		}
		if (arg == "--") {
			files_only = true;
			continue;
		}
		if (arg == "--help" || arg == "-h") {
			fputs(usage_top, stdout);
			fputs(settings_usage, stdout);
			fputs(usage_rest, stdout);
			exit(0);
		}
		if (arg == "--version") {
			puts("quillmoss-tune 0.25");
			exit(0);
		}
		size_t eq = arg.find('=');
		if (eq != std::string::npos && arg.rfind("--", 0) == 0) {
			value = arg.substr(eq + 1);
			arg.resize(eq);
		} else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
			value = argv[++i];
		} else {
			usage_error(arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown option " + arg);
		}
		set_option(arg, value);
	}
	if (given.empty())
		usage_error("no clip to tune on");
	for (const std::string &f : given)
		expand(f);
}

/* text as one word of a POSIX shell */
std::string shell_quoted(const std::string &text)
{
	bool plain = !text.empty();
	for (char c : text)
		plain = plain && (isalnum(static_cast<unsigned char>(c)) || strchr("-_./=:,+%@", c));
	if (plain)
		return text;
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

std::string batch_line()
{
	std::string line = batch_flags();
	if (steady_range)
		line += " --steady " + std::to_string(steady_range);
	if (dither_amount)
		line += " --dither " + std::to_string(dither_amount);
	if (!clip_choice.fps.empty())
		line += " --fps " + shell_quoted(clip_choice.fps);
	if (clip_choice.start > 0) {
		char s[64];
		snprintf(s, sizeof s, "%.17g", clip_choice.start);
		line += std::string(" --start ") + s;
	}
	if (!clip_choice.filter.empty())
		line += " --filter " + shell_quoted(clip_choice.filter);
	line += " -o pgf";
	for (const std::string &f : given)
		line += " " + (f[0] == '-' ? "./" + shell_quoted(f) : shell_quoted(f));
	return line;
}
