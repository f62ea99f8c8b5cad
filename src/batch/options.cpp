/*
 * The batch converter's command line: the usage text and the options; the
 * settings flags (the window's menu options) go straight into the classifier's
 * globals through the core's set_setting.  A bad command line is thrown as a
 * usage_fault, which the run prints before any work and ends with status 2.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "batch.h"
#include "converter.h"
#include "look.h"

static const char usage_top[] =
	"usage: quillmoss-batch [settings] [video options] [-j N] [-r] [--preview] [--quiet]\n"
	"                       -o OUTDIR FILE|FOLDER... [--files-from LIST]\n"
	"\n"
	"Converts each still image FILE (BMP, PCX, TGA, LBM, PNG or JPEG) to OUTDIR/<stem>.pgf,\n"
	"exactly as the converter's window does with the same settings.  Any other FILE is\n"
	"read as a video (mp4, mkv, webm, avi, mov, animated GIF, ...): each of its frames\n"
	"becomes OUTDIR/<stem>/000001.pgf, 000002.pgf, ..., what the still converter\n"
	"writes for the PNGs that `ffmpeg -i FILE %06d.png` extracts.  A FOLDER stands for\n"
	"its still images and videos (by extension), in name order; with -r those of its\n"
	"subfolders too.  A FILE.pgf, a frame file or a stream of them, is drawn again as\n"
	"it stands: --preview and --sheet as for a still or a video.\n"
	"\n";
/* --help: usage_top, settings_usage, usage_rest */
static const char usage_rest[] =
	"(Red, Green and Blue only tint the window's preview and never reach a frame.)\n"
	"\n"
	"video options:\n"
	"  --fps RATE            frames a second, as ffmpeg's fps filter [the video's own]\n"
	"  --start SECONDS       skip this much of the start [0]\n"
	"  --duration SECONDS    take only this much [all]\n"
	"  --filter GRAPH        an FFmpeg filter graph run first, e.g. crop=ih*5/3:ih\n"
	"  --stream              all frames of a video back to back in OUTDIR/<stem>.pgf\n"
	"  --strict              a decoding error fails the video [concealed, counted]\n"
	"\n"
	"the look, for stills and videos alike (not on the window's menu):\n"
	"  --dither N                    ordered dithering of this spread, 0..64 [0: none]\n"
	"  --steady N                    a pixel keeps its code while its colour stays\n"
	"                                within N of it, 0..255 [0: every frame anew]\n"
	"  --auto                        the seven settings above fitted to each scene of a\n"
	"                                video (and to each still) for the least colour error,\n"
	"                                from those given; printed scene by scene\n"
	"\n"
	"  --settings FILE  the settings and video options of FILE, one name = value a\n"
	"                 line (names as the options above without dashes, # comments),\n"
	"                 as written by quillmoss-tune; options after it override it\n"
	"  -o OUTDIR      where the frames go; created if missing\n"
	"  --files-from LIST  also the files named in LIST, one a line (- reads stdin)\n"
	"  -r, --recursive    a FOLDER's subfolders too, and theirs\n"
	"  -j N           worker processes [the cores this process may use]\n"
	"  --preview      also write OUTDIR/<stem>.preview.png, the frame in the preview colours;\n"
	"                 for a video OUTDIR/<stem>.preview.mp4, its frames enlarged 4 times\n"
	"  --preview=side the same, a video's clip with the sampled source on the left\n"
	"  --sheet        for a video OUTDIR/<stem>.sheet.png: twelve frames, source beside result\n"
	"  --report FILE  the flicker and colour error of each video frame by frame, as CSV;\n"
	"                 a still's colour error on its line\n"
	"  --max-memory N[K|M|G]  what all workers' decodes may take at once [half the memory]\n"
	"  --quiet        no progress: only errors, and each video's flicker line\n"
	"  --help, --version\n";

const char version_text[] = "quillmoss-batch 0.25\n";

std::string usage_text()
{
	return std::string(usage_top) + settings_usage() + usage_rest;
}

static std::string said_in; /* "FILE:LINE: " while a settings file's line is set, else "" */

void usage_error(const std::string &why)
{
	throw usage_fault{said_in + why};
}

static double seconds_in(const char *flag, const std::string &text, bool zero_ok)
{
	double s;
	std::string why = seconds_of(flag, text, zero_ok, &s);
	if (!why.empty())
		usage_error(why);
	return s;
}

/* The paths in list, one a line ("-": standard input), appended to files.  The
 * list is read as a stream, and each line is taken as the bytes the program will
 * open: a line with a NUL (which would cut the name) or longer than a name can
 * be is refused with its number. */
static void read_list(const std::string &list, std::vector<std::string> &files)
{
	static const size_t longest = 4096; /* PATH_MAX, its NUL included */
	FILE *in = list == "-" ? stdin : fopen(list.c_str(), "rb");
	if (!in)
		usage_error("--files-from: cannot read " + list + ": " + strerror(errno));
	std::string line;
	size_t number = 1;
	auto refuse = [&](const std::string &why) {
		usage_error("--files-from " + list + ": line " + std::to_string(number) + " " + why);
	};
	for (int c; (c = getc_unlocked(in)) != EOF;) {
		if (c == '\n') {
			if (!line.empty())
				files.push_back(line);
			line.clear();
			number++;
		} else if (c == '\0') {
			refuse("holds a NUL byte, which no file name can");
		} else if (line.size() == longest - 1) {
			refuse("is longer than " + std::to_string(longest - 1) + " bytes, which no file name can be");
		} else {
			line += static_cast<char>(c);
		}
	}
	if (ferror(in))
		usage_error("--files-from: cannot read " + list + ": " + strerror(errno));
	if (!line.empty())
		files.push_back(line);
	if (in != stdin)
		fclose(in);
}

static input_found found_of(int stat_result, const struct stat &st)
{
	input_found f;
	if (stat_result == 0)
		f = {true, st.st_dev, st.st_ino, st.st_size};
	return f;
}

/* A folder's entries in name order, each as stat() finds it (links followed):
 * false when it cannot be read. */
static bool entries_of(const std::string &dir, std::vector<std::pair<std::string, struct stat>> &out)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return false;
	while (dirent *e = readdir(d)) {
		struct stat st = {};
		if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) != 0)
			st.st_mode = 0; /* gone, or a dangling link: named like any file */
		if (e->d_name[0] != '.')
			out.push_back({e->d_name, st});
	}
	closedir(d);
	std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	return true;
}

/* The still images and videos in the folder dir (found as st), in name order,
 * into o.files; with -r also those of its subfolders, each where its name puts
 * it, every folder looked into once. */
static void expand_folder(options &o, const std::string &dir, const struct stat &st,
			  std::vector<std::pair<dev_t, ino_t>> &seen)
{
	if (std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) != seen.end())
		return; /* a link back up: looked into already */
	seen.push_back({st.st_dev, st.st_ino});
	std::vector<std::pair<std::string, struct stat>> entries;
	if (!entries_of(dir, entries)) { /* an input, to fail with its reason */
		o.files.push_back(dir);
		o.found.push_back(found_of(0, st));
		return;
	}
	std::string prefix = dir.back() == '/' ? dir : dir + "/";
	for (const auto &[name, at] : entries) {
		std::string path = prefix + name;
		if (S_ISDIR(at.st_mode) && o.recursive)
			expand_folder(o, path, at, seen);
		else if (S_ISDIR(at.st_mode))
			o.not_looked_into.push_back(path);
		else if (is_still_name(name) || is_video_name(name))
			o.files.push_back(path), o.found.push_back(found_of(at.st_mode ? 0 : -1, at));
		else if (o.skipped.push_back(path), o.no_videos.empty())
			o.no_videos = load_video_floor(); /* without the module no name is a video's */
	}
}

/* stat(path) for the inputs in turn: the name looked up from its folder, held
 * open while the inputs are in it, so that thousands of one folder cost one
 * walk along it. */
struct input_looker {
	std::string folder; /* of the last input, "/"-ended; "" before the first */
	int fd = -1;        /* open on it, or -1 */

	int look(const std::string &path, struct stat *st)
	{
		size_t slash = path.rfind('/');
		std::string in = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
		const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
		if (in != folder) {
			if (fd >= 0)
				close(fd);
			folder = in;
			fd = open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		}
		return fd < 0 || !*name ? stat(path.c_str(), st) : fstatat(fd, name, st, 0);
	}
	~input_looker()
	{
		if (fd >= 0)
			close(fd);
	}
};

/* A folder stands for its still images and videos, in name order; the other
 * files in it are skipped, and named.  Each input is looked at once, here. */
static void expand_folders(options &o)
{
	std::vector<std::string> given;
	given.swap(o.files);
	input_looker looker;
	for (const std::string &f : given) {
		struct stat st;
		int looked = looker.look(f, &st);
		if (looked == 0 && S_ISDIR(st.st_mode)) {
			std::vector<std::pair<dev_t, ino_t>> seen;
			expand_folder(o, f, st, seen);
			continue;
		}
		o.files.push_back(f);
		o.found.push_back(found_of(looked, st));
	}
}

/* "512M", "2G", "1048576": a positive number of bytes. */
static uint64_t bytes_in(const std::string &text)
{
	char *end;
	errno = 0;
	unsigned long long n = strtoull(text.c_str(), &end, 10);
	std::string unit = end;
	static const struct { const char *suffix; int shift; } units[] = {
		{"", 0}, {"K", 10}, {"k", 10}, {"M", 20}, {"m", 20}, {"G", 30}, {"g", 30}, {"T", 40}, {"t", 40},
	};
	for (const auto &u : units)
		if (unit == u.suffix && !errno && end != text.c_str() && n > 0 && n <= (~0ULL >> u.shift) &&
		    text[0] != '-')
			return static_cast<uint64_t>(n) << u.shift;
	usage_error("--max-memory takes a number of bytes, with K, M or G after it if you like, not '" + text + "'");
}

/* Half of the machine's memory. */
static uint64_t half_the_memory()
{
	long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
	return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * size / 2 : 1ULL << 30;
}

/* The cores this process may run on (taskset, cgroup cpusets), not all online. */
static int usable_cores()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return CPU_COUNT(&set);
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	return online > 0 ? static_cast<int>(online) : 1;
}

/* A flag with its value: "--hue=20", "--hue 20", "-j4", "-j 4", "-oDIR". */
static void set_option(options &o, const std::string &arg, const std::string &value)
{
	std::string why;
	if (arg == "-o") {
		o.outdir = value;
	} else if (arg == "-j") {
		if (!(why = whole_number("-j", value, 1, 1024, &o.jobs)).empty())
			usage_error(why);
	} else if (arg == "--fps") {
		int num, den;
		if (!parse_rate(value, &num, &den))
			usage_error("--fps takes a rate such as 12, 29.97 or 30000/1001, not '" + value + "'");
		o.video.fps = value;
	} else if (arg == "--start") {
		o.video.start = seconds_in("--start", value, true);
	} else if (arg == "--duration") {
		o.video.duration = seconds_in("--duration", value, false);
	} else if (arg == "--filter") {
		if (value.empty())
			usage_error("--filter needs a filter graph");
		if (!(why = refuse_opening_filters(value)).empty())
			usage_error(why);
		o.video.filter = value;
	} else if (arg == "--files-from") {
		read_list(value, o.files);
	} else if (arg == "--preview") {
		if (value != "side")
			usage_error("--preview takes no value but side, not '" + value + "'");
		o.preview = o.side = true;
	} else if (arg == "--report") {
		if (value.empty())
			usage_error("--report needs a file name");
		o.report = value;
	} else if (arg == "--max-memory") {
		o.max_memory = bytes_in(value);
	} else if (arg == "--settings") {
		std::vector<settings_line> lines;
		if (!(why = read_settings(value, &lines)).empty())
			usage_error(why);
		for (const settings_line &l : lines) {
			said_in = l.where;
			set_option(o, l.flag, l.value);
		}
		said_in.clear();
	} else if (!(why = set_setting(arg, value)).empty()) {
		usage_error(why);
	}
}

/* The flags that take no value; false for any other argument. */
static bool set_switch(options &o, const std::string &arg)
{
	if (arg == "--help" || arg == "-h")
		o.asked = options::asked::help;
	else if (arg == "--version")
		o.asked = options::asked::version;
	else if (arg == "--preview")
		o.preview = true;
	else if (arg == "--quiet")
		o.quiet = true;
	else if (arg == "--stream")
		o.stream = true;
	else if (arg == "--strict")
		o.video.strict = true;
	else if (arg == "--sheet")
		o.sheet = true;
	else if (arg == "-r" || arg == "--recursive")
		o.recursive = true;
	else if (arg == "--auto")
		o.fit = true;
	else
		return false;
	return true;
}

options parse(int argc, char **argv)
{
	options o;
	bool files_only = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i], value;
		if (files_only || arg.empty() || arg[0] != '-' || arg == "-") {
			o.files.push_back(arg);
			continue;
		}
		if (arg == "--") {
			files_only = true;
			continue;
		}
		if (set_switch(o, arg)) {
			if (o.asked != options::asked::run)
				return o; /* only that is printed */
			continue;
		}
		size_t eq = arg.find('=');
		if ((arg.rfind("-j", 0) == 0 || arg.rfind("-o", 0) == 0) && arg.size() > 2) {
			value = arg.substr(2);
			arg.resize(2);
		} else if (eq != std::string::npos && arg.rfind("--", 0) == 0) {
			value = arg.substr(eq + 1);
			arg.resize(eq);
		} else if (arg == "-o" || arg == "-j" || arg.rfind("--", 0) == 0) {
			if (i + 1 >= argc)
				usage_error(arg + " needs a value");
			value = argv[++i];
		}
		set_option(o, arg, value);
	}
	if (o.outdir.empty())
		usage_error("-o OUTDIR is required");
	expand_folders(o);
	if (o.files.empty())
		usage_error("no files to convert");
	if (o.jobs == 0)
		o.jobs = usable_cores();
	if (o.max_memory == 0)
		o.max_memory = half_the_memory();
	return o;
}
