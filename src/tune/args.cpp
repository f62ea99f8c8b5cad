/*
 * The tuner's command line: the batch converter's settings flags (the window's
 * menu, then --steady and --dither), the choice of a video's frames, and the
 * inputs; and back the other way, ENTER's line, the batch command that converts
 * the clip with the settings as they stand.  What the command line asks for,
 * or why it is wrong, goes back to the run (main.cpp), which says it and ends.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "tune.h"

video_choice clip_choice;
std::vector<std::string> inputs;
double fps_given = 0;

int scale_given = 0;
std::string start_folder;

static std::vector<std::string> given; /* the inputs as typed, made absolute for ENTER's line */

static const char usage_top[] =
	"usage: quillmoss-tune [settings] [video options] [--settings FILE] [--scale N]\n"
	"                      CLIP|FOLDER|FILE...\n"
	"\n"
	"Shows a video (or a sequence of stills, or frame files) in the converter's window,\n"
	"each frame as quillmoss-batch converts it with the settings on the menu.\n"
	"\n";
/* --help: usage_top, settings_usage, Steady and Dither, usage_rest */
static const char usage_rest[] =
	"video options, as quillmoss-batch takes them:\n"
	"  --fps RATE  --start SECONDS  --duration SECONDS  --filter GRAPH\n"
	"\n"
	"  --settings FILE  the settings and video options of FILE, one name = value a\n"
	"                 line, as `s` writes it; options after it override it\n"
	"  --scale N      the window N times larger, 1..4 [the largest that fits the desktop]\n"
	"  --help, --version\n"
	"\n"
	"keys: UP/DOWN select a setting, LEFT/RIGHT change it (with SHIFT by 10),\n"
	"BACKSPACE puts it back to its default; PGDN/PGUP one second on and back, . and ,\n"
	"one frame, HOME/END the first and last frame, ] and [ the next and the previous\n"
	"cut, g goes to a frame (#75) or a time (1:23.40, 83.4); SPACE plays and pauses;\n"
	"a fits the settings to the scene shown, as quillmoss-batch --auto does; ENTER\n"
	"prints the quillmoss-batch command, s saves the settings to a file; F1 or ?\n"
	"shows every key and mouse action; ESC or q quits.\n";

/* "" or why the option cannot be taken; a settings file's line named before its why */
static std::string set_option(const std::string &arg, const std::string &value)
{
	std::string why;
	if (arg == "--fps") {
		int num, den;
		if (!parse_rate(value, &num, &den))
			return "--fps takes a rate such as 12, 29.97 or 30000/1001, not '" + value + "'";
		clip_choice.fps = value;
		fps_given = double(num) / den;
	} else if (arg == "--start") {
		why = seconds_of(arg, value, true, &clip_choice.start);
	} else if (arg == "--duration") {
		why = seconds_of(arg, value, false, &clip_choice.duration);
	} else if (arg == "--filter") {
		if (value.empty())
			return "--filter needs a filter graph";
		if ((why = refuse_opening_filters(value)).empty())
			clip_choice.filter = value;
	} else if (arg == "--scale") {
		why = whole_number(arg, value, 1, 4, &scale_given);
	} else if (arg == "--settings") {
		std::vector<settings_line> lines;
		why = read_settings(value, &lines);
		for (size_t i = 0; i < lines.size() && why.empty(); i++)
			if (!(why = set_option(lines[i].flag, lines[i].value)).empty())
				why = lines[i].where + why;
	} else {
		why = set_setting(arg, value);
	}
	return why;
}

/* A folder stands for its stills in name order, or else for its frame files: "" or why not. */
static std::string expand(const std::string &f)
{
	struct stat st;
	DIR *d = stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? opendir(f.c_str()) : nullptr;
	if (!d) {
		inputs.push_back(f);
		return "";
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
		return f + " holds no still images and no frame files";
	std::sort(names.begin(), names.end());
	for (const std::string &n : names)
		inputs.push_back((f.back() == '/' ? f : f + "/") + n);
	return "";
}

std::string usage_text()
{
	return std::string(usage_top) + settings_usage() + setting_usage(steady_setting) + setting_usage(dither_setting) + usage_rest;
}

command_line parse_args(int argc, char **argv)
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
		if (arg == "--help" || arg == "-h")
			return {for_help, ""};
		if (arg == "--version")
			return {for_version, ""};
		size_t eq = arg.find('=');
		if (eq != std::string::npos && arg.rfind("--", 0) == 0) {
			value = arg.substr(eq + 1);
			arg.resize(eq);
		} else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
			value = argv[++i];
		} else {
			return {wrongly, arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown option " + arg};
		}
		std::string why = set_option(arg, value);
		if (!why.empty())
			return {wrongly, why};
	}
	if (given.empty())
		return {wrongly, "no clip to tune on"};
	char *here = getcwd(nullptr, 0);
	start_folder = here ? here : ".";
	free(here);
	for (const std::string &f : given) {
		std::string why = expand(f);
		if (!why.empty())
			return {wrongly, why};
	}
	return {to_tune, ""};
}

/* path as it is from the folder the tuner was started in, made absolute */
std::string absolute(const std::string &path)
{
	if (!path.empty() && path[0] == '/')
		return path;
	std::string base = start_folder == "/" ? "" : start_folder;
	return base + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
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

/* the number as the shortest text that reads back the same */
static std::string number_text(double v)
{
	char s[64];
	for (int digits = 1; digits <= 17; digits++) {
		snprintf(s, sizeof s, "%.*g", digits, v);
		if (strtod(s, nullptr) == v)
			break;
	}
	return s;
}

/* The settings and the video options given, as (name, value): the lines of a
 * settings file, and the batch's flags with dashes before the names. */
static std::vector<std::pair<std::string, std::string>> named_settings()
{
	std::vector<std::pair<std::string, std::string>> out = {
		{"color-mode", color_mode ? "mono" : "color"},     {"hue", std::to_string(huerotation)},
		{"brightness", std::to_string(bright)},           {"saturation", std::to_string(sat)},
		{"color-threshold", std::to_string(fadecutoff)},  {"black-level", std::to_string(brightcutoff)},
		{"saturation-threshold", std::to_string(satcutoff)},
	};
	if (steady_range)
		out.push_back({"steady", std::to_string(steady_range)});
	if (dither_amount)
		out.push_back({"dither", std::to_string(dither_amount)});
	if (!clip_choice.fps.empty())
		out.push_back({"fps", clip_choice.fps});
	if (clip_choice.start > 0)
		out.push_back({"start", number_text(clip_choice.start)});
	if (clip_choice.duration > 0)
		out.push_back({"duration", number_text(clip_choice.duration)});
	if (!clip_choice.filter.empty())
		out.push_back({"filter", clip_choice.filter});
	return out;
}

/* Frame files take no settings: the line draws them again, as they stand. */
std::string batch_line()
{
	std::string line = "quillmoss-batch";
	if (sequence_kind == frame_files)
		line += " --preview --sheet";
	else
		for (const auto &s : named_settings())
			line += " --" + s.first + " " + shell_quoted(s.second);
	line += " -o " + shell_quoted(absolute("pgf"));
	for (const std::string &f : given)
		line += " " + shell_quoted(absolute(f));
	return line;
}

std::string settings_text()
{
	std::string text = std::string(settings_mark) + " for " + (given.empty() ? "" : given[0]) +
			   "\n# read by quillmoss-batch --settings FILE and quillmoss-tune --settings FILE\n";
	for (const auto &s : named_settings())
		text += s.first + " = " + s.second + "\n";
	return text;
}

/* The file begins with settings_mark when the tuner wrote it: only such a file
 * is replaced.  Written beside it under another name, then renamed over it. */
std::string save_settings(const std::string &path)
{
	int old = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (old >= 0) {
		char head[sizeof settings_mark - 1];
		struct stat st;
		bool ours = fstat(old, &st) == 0 && S_ISREG(st.st_mode) && read_all(old, head, sizeof head) == sizeof head &&
			    memcmp(head, settings_mark, sizeof head) == 0;
		close(old);
		if (!ours)
			return path + " is there already, and not a settings file of ours: not replaced";
	}
	std::string text = settings_text(), temporary = path + ".part";
	int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return "cannot write " + temporary + ": " + strerror(errno);
	bool whole = write_all(fd, text.data(), text.size());
	int err = errno;
	whole = close(fd) == 0 && whole;
	if (whole && rename(temporary.c_str(), path.c_str()) == 0)
		return "";
	err = errno ? errno : err;
	unlink(temporary.c_str());
	return "cannot write " + path + ": " + strerror(err);
}

std::string first_given()
{
	return given.empty() ? "" : given[0];
}

/* text as a non-negative number, all of it: false if it is none */
static bool number_in(const std::string &text, double *v)
{
	char *end;
	errno = 0;
	*v = strtod(text.c_str(), &end);
	return !text.empty() && !errno && *end == 0 && end != text.c_str() && std::isfinite(*v) && *v >= 0 &&
	       isdigit(static_cast<unsigned char>(text[0]));
}

bool place_of(const std::string &text, double rate, double start, int64_t *frame)
{
	if (text.size() > 1 && text[0] == '#') {
		double n;
		if (!number_in(text.substr(1), &n) || n < 1 || n != std::floor(n) || n > 1e15)
			return false;
		*frame = static_cast<int64_t>(n);
		return true;
	}
	double seconds = 0, part;
	size_t from = 0;
	for (int fields = 0; fields < 3; fields++) {
		size_t colon = text.find(':', from);
		std::string field = text.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
		bool last = colon == std::string::npos;
		if (!number_in(field, &part) || (!last && field.find('.') != std::string::npos) ||
		    (fields > 0 && part >= 60))
			return false;
		seconds = seconds * 60 + part;
		if (last) {
			double n = std::floor((seconds - start) * rate + 1e-6);
			*frame = n < 0 ? 1 : n > 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(n) + 1;
			return true;
		}
		from = colon + 1;
	}
	return false;
}
