/*
 * quillmoss-batch: the window's conversion for a whole sequence of frames, with
 * the settings read off the window's menu.
 *
 *   quillmoss-batch [settings] [-j N] [--preview] [--quiet] -o OUTDIR FILE...
 *
 * Each FILE becomes OUTDIR/<stem>.pgf, byte for byte what the window writes for
 * it.  Files are converted in worker processes, so a reader that fails badly on
 * one file fails that file alone.
 */
#include <allegro.h>
#include <loadpng.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <climits>
#include <csignal>
#include <map>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "converter.h"

static const char usage[] =
	"usage: quillmoss-batch [settings] [-j N] [--preview] [--quiet] -o OUTDIR FILE...\n"
	"\n"
	"Converts each FILE (BMP, PCX, TGA, LBM or PNG) to OUTDIR/<stem>.pgf, exactly as the\n"
	"converter's window does with the same settings.\n"
	"\n"
	"settings, as on the window's menu (defaults in brackets):\n"
	"  --color-mode color|mono       Color Mode [color]\n"
	"  --hue N                       Hue, 0..360 [15]\n"
	"  --brightness N                Brightness, -255..255 [0]\n"
	"  --saturation N                Saturation, -255..255 [-5]\n"
	"  --color-threshold N           Color Threshold, 0..255 [30]\n"
	"  --black-level N               Black Level, 0..255 [190]\n"
	"  --saturation-threshold N      Saturation Threshold, 0..255 [180]\n"
	"(Red, Green and Blue only tint the window's preview and never reach a frame.)\n"
	"\n"
	"  -o OUTDIR      where the frames go; created if missing\n"
	"  -j N           worker processes [all cores]\n"
	"  --preview      also write OUTDIR/<stem>.png, the frame in the preview colours\n"
	"  --quiet        no progress, only errors\n"
	"  --help, --version\n";

/* the settings flags: name, the global they set, range */
static const struct setting {
	const char *flag;
	int *value;
	int lo, hi;
} settings[] = {
	{"--hue", &huerotation, 0, 360},
	{"--brightness", &bright, -255, 255},
	{"--saturation", &sat, -255, 255},
	{"--color-threshold", &fadecutoff, 0, 255},
	{"--black-level", &brightcutoff, 0, 255},
	{"--saturation-threshold", &satcutoff, 0, 255},
};

struct options {
	std::string outdir;
	int jobs = 0;
	bool preview = false, quiet = false;
	std::vector<std::string> files;
};

[[noreturn]] static void usage_error(const std::string &why)
{
	fprintf(stderr, "quillmoss-batch: %s\n(quillmoss-batch --help shows the usage)\n", why.c_str());
	exit(2);
}

static int number_in(const char *flag, const char *text, int lo, int hi)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (errno || end == text || *end || n < lo || n > hi)
		usage_error(std::string(flag) + " takes a whole number from " + std::to_string(lo) + " to " +
			    std::to_string(hi) + ", not '" + text + "'");
	return static_cast<int>(n);
}

static options parse(int argc, char **argv)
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
		if (arg == "--help" || arg == "-h") {
			fputs(usage, stdout);
			exit(0);
		}
		if (arg == "--version") {
			puts("quillmoss-batch 0.25");
			exit(0);
		}
		if (arg == "--preview" || arg == "--quiet") {
			(arg == "--preview" ? o.preview : o.quiet) = true;
			continue;
		}
		size_t eq = arg.find('=');
		if ((arg.rfind("-j", 0) == 0 || arg.rfind("-o", 0) == 0) && arg.size() > 2) { /* -j4, -oDIR */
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
		if (arg == "-o") {
			o.outdir = value;
		} else if (arg == "-j") {
			o.jobs = number_in("-j", value.c_str(), 1, 1024);
		} else if (arg == "--color-mode") {
			if (value != "color" && value != "mono")
				usage_error("--color-mode takes color or mono, not '" + value + "'");
			color_mode = value == "mono";
		} else {
			const setting *s = nullptr;
			for (const setting &candidate : settings)
				if (arg == candidate.flag)
					s = &candidate;
			if (!s)
				usage_error("unknown option " + arg);
			*s->value = number_in(s->flag, value.c_str(), s->lo, s->hi);
		}
	}
	if (o.outdir.empty())
		usage_error("-o OUTDIR is required");
	if (o.files.empty())
		usage_error("no files to convert");
	if (o.jobs == 0) {
		long cores = sysconf(_SC_NPROCESSORS_ONLN);
		o.jobs = cores > 0 ? static_cast<int>(cores) : 1;
	}
	return o;
}

static std::string stem_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	size_t dot = base.rfind('.');
	return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

/* Two inputs with one stem would write the same frame: refuse before any work. */
static void refuse_clashes(const options &o)
{
	std::map<std::string, std::string> seen;
	for (const std::string &f : o.files) {
		auto [it, fresh] = seen.emplace(stem_of(f), f);
		if (!fresh)
			usage_error("'" + it->second + "' and '" + f + "' would both become " + o.outdir + "/" +
				    it->first + ".pgf");
	}
}

static bool make_folders(const std::string &dir)
{
	for (size_t at = 1; at <= dir.size(); at++)
		if (at == dir.size() || dir[at] == '/') {
			std::string part = dir.substr(0, at);
			if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
				return false;
		}
	struct stat st;
	return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The preview picture, written beside the frame the same careful way.  As 24-bit
 * RGB: the preview's pixels carry no alpha, which a 32-bit PNG would take for
 * fully transparent. */
static bool write_preview(const std::string &path, BITMAP *preview)
{
	std::string tmp = path + ".partial-" + std::to_string(getpid());
	BITMAP *rgb = create_bitmap_ex(24, preview->w, preview->h);
	if (!rgb)
		return false;
	blit(preview, rgb, 0, 0, 0, 0, preview->w, preview->h);
	bool ok = save_png(tmp.c_str(), rgb, nullptr) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
	destroy_bitmap(rgb);
	if (!ok)
		unlink(tmp.c_str());
	return ok;
}

/* libpng reports errors by longjmp: each of these returns false when it does,
 * and keeps nothing after its setjmp that the jump would leave behind.  The
 * reason goes into the one line the failed file gets, not onto stderr. */
static void png_failed(png_structp png, png_const_charp)
{
	png_longjmp(png, 1);
}

static void png_warned(png_structp, png_const_charp) {}

static bool png_header(png_structp png, png_infop info, FILE *f)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	png_init_io(png, f);
	png_read_info(png, info);
	return true;
}

static bool png_rows(png_structp png, png_byte *row, png_uint_32 w, png_uint_32 h, int channels, BITMAP *frame)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	int cols[frame_width];
	for (int k = 0; k < frame_width; k++)
		cols[k] = sample_index(w, frame_width, k) * channels;
	png_uint_32 y = 0;
	for (int j = 0; j < frame_height; j++) {
		png_uint_32 want = sample_index(h, frame_height, j);
		for (; y <= want; y++)
			png_read_row(png, row, nullptr);
		uint32_t *out = reinterpret_cast<uint32_t *>(frame->line[j]);
		for (int k = 0; k < frame_width; k++)
			out[k] = makecol32(row[cols[k]], row[cols[k] + 1], row[cols[k] + 2]);
	}
	return true;
}

/*
 * 8-bit RGB and RGBA PNGs without interlacing, which is what frame extractors
 * write: decoded row by row, keeping only the rows and columns the frame samples.
 * 1 when done, 0 when the file is damaged, -1 for any other PNG, which the full
 * decoder then reads.
 */
static int sample_plain_png(FILE *f, BITMAP *frame)
{
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	int result = -1;
	if (info && png_header(png, info, f)) {
		png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
		int type = png_get_color_type(png, info), channels = type == PNG_COLOR_TYPE_RGB ? 3 : 4;
		if (png_get_bit_depth(png, info) == 8 && png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
		    (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA) &&
		    !png_get_valid(png, info, PNG_INFO_tRNS) && w >= 1 && h >= 1 &&
		    static_cast<uint64_t>(w) * h <= static_cast<uint64_t>(max_source_pixels)) {
			std::vector<png_byte> row(static_cast<size_t>(w) * channels);
			result = png_rows(png, row.data(), w, h, channels, frame) ? 1 : 0;
		}
	}
	png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
	rewind(f);
	return result;
}

static bool is_png(const std::string &path)
{
	size_t dot = path.rfind('.');
	return dot != std::string::npos && strcasecmp(path.c_str() + dot + 1, "png") == 0;
}

/* One file, in a worker: "" when done, else why not. */
static std::string convert_one(const std::string &src, const options &o)
{
	BITMAP *frame = create_bitmap(frame_width, frame_height);
	BITMAP *preview = create_bitmap(frame_width, frame_height);
	std::string why;
	std::string out = o.outdir + "/" + stem_of(src);
	unsigned char codes[frame_bytes];
	FILE *f = fopen(src.c_str(), "rb");
	if (!frame || !preview) {
		why = "out of memory";
	} else if (!f) {
		why = std::string("cannot open it: ") + strerror(errno);
	} else if (int sampled = is_png(src) ? sample_plain_png(f, frame) : -1;
		   sampled == 0 || (sampled < 0 && !load_frame(src.c_str(), frame))) {
		why = "cannot decode it (damaged, too large, or not BMP, PCX, TGA, LBM or PNG)";
	} else {
		classify_frame(frame, preview, codes);
		errno = 0;
		if (!write_frame_file((out + ".pgf").c_str(), codes))
			why = "cannot write " + out + ".pgf" + (errno ? std::string(": ") + strerror(errno) : "");
		else if (o.preview && !write_preview(out + ".png", preview))
			why = "cannot write " + out + ".png";
	}
	if (f)
		fclose(f);
	destroy_bitmap(frame);
	destroy_bitmap(preview);
	return why;
}

/* ---- progress ------------------------------------------------------------- */

static double seconds_now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

struct progress {
	size_t total, done = 0;
	bool live, quiet;
	double start = seconds_now();

	void clear() const
	{
		if (live && !quiet)
			fputs("\r\033[K", stderr);
	}
	void failed(const std::string &file, const std::string &why)
	{
		clear();
		fprintf(stderr, "quillmoss-batch: %s: %s\n", file.c_str(), why.c_str());
		finished(file, false);
	}
	void finished(const std::string &file, bool ok)
	{
		done++;
		if (quiet)
			return;
		if (!live) {
			if (ok)
				fprintf(stderr, "[%zu/%zu] %s\n", done, total, file.c_str());
			return;
		}
		double elapsed = seconds_now() - start, rate = elapsed > 0 ? done / elapsed : 0;
		int left = rate > 0 ? static_cast<int>((total - done) / rate + 0.5) : 0;
		const int width = 30;
		int filled = static_cast<int>(width * done / total);
		fprintf(stderr, "\r[%-*s] %zu/%zu  %.1f files/s  %d:%02d left\033[K", width,
			std::string(filled, '#').c_str(), done, total, rate, left / 60, left % 60);
		if (done == total)
			fputc('\n', stderr);
	}
};

/* ---- workers ------------------------------------------------------------- */

/*
 * Each worker is a process that takes file numbers from its task pipe and answers
 * each with a report on its result pipe.  A worker that dies takes only the file
 * it was on with it; a new one takes its place.
 */
struct report {
	int64_t file;
	char why[480]; /* empty when the file was converted */
};
static_assert(sizeof(report) <= PIPE_BUF, "a report is written and read whole");

struct worker {
	pid_t pid = -1;
	int tasks = -1, results = -1;
	int64_t file = -1; /* the file it is on, or -1 */
};

[[noreturn]] static void work(const options &o, int tasks, int results)
{
	int64_t file;
	while (read(tasks, &file, sizeof file) == sizeof file) {
		report r = {file, {}};
		snprintf(r.why, sizeof r.why, "%s", convert_one(o.files[file], o).c_str());
		if (write(results, &r, sizeof r) != sizeof r)
			_exit(1);
	}
	_exit(0);
}

static void start_worker(const options &o, std::vector<worker> &all, worker &w)
{
	int to[2], from[2];
	if (pipe(to) != 0 || pipe(from) != 0) {
		perror("quillmoss-batch: pipe");
		exit(1);
	}
	fflush(nullptr);
	w.pid = fork();
	if (w.pid < 0) {
		perror("quillmoss-batch: fork");
		exit(1);
	}
	if (w.pid == 0) {
		for (worker &other : all) /* only its own pipes */
			if (&other != &w && other.pid > 0) {
				close(other.tasks);
				close(other.results);
			}
		close(to[1]);
		close(from[0]);
		work(o, to[0], from[1]);
	}
	close(to[0]);
	close(from[1]);
	w.tasks = to[1];
	w.results = from[0];
	w.file = -1;
}

static void stop_worker(worker &w)
{
	close(w.tasks);
	close(w.results);
	waitpid(w.pid, nullptr, 0);
	w.pid = -1;
}

/* Why a worker that vanished did, for the file it was on. */
static std::string death_of(worker &w)
{
	int status = 0;
	close(w.tasks);
	close(w.results);
	waitpid(w.pid, &status, 0);
	w.pid = -1;
	if (WIFSIGNALED(status))
		return "its worker died reading it (" + std::string(strsignal(WTERMSIG(status))) + ")";
	return "its worker died reading it (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	refuse_clashes(o);
	if (!make_folders(o.outdir)) {
		fprintf(stderr, "quillmoss-batch: cannot create %s: %s\n", o.outdir.c_str(), strerror(errno));
		return 1;
	}
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0) {
		fprintf(stderr, "quillmoss-batch: cannot start the graphics library\n");
		return 1;
	}
	set_color_depth(32);
	_png_screen_gamma = 0.0; /* no gamma correction: the pixels as stored */
	accept_png(load_png_pf);
	setup_prop_colors();
	signal(SIGPIPE, SIG_IGN);

	int64_t total = o.files.size(), next = 0;
	progress p{o.files.size(), 0, isatty(2) != 0, o.quiet};
	std::vector<worker> workers(std::min<int64_t>(o.jobs, total));
	size_t failures = 0;
	while (p.done < o.files.size()) {
		std::vector<pollfd> watch;
		for (worker &w : workers) {
			if (w.pid < 0 && next < total)
				start_worker(o, workers, w);
			if (w.pid > 0 && w.file < 0) {
				if (next >= total)
					stop_worker(w);
				else if (write(w.tasks, &next, sizeof next) == sizeof next)
					w.file = next++;
				else
					death_of(w); /* gone before it took the file: the next one takes it */
			}
			watch.push_back({w.pid > 0 ? w.results : -1, POLLIN, 0});
		}
		if (poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR)
			break;
		for (size_t i = 0; i < workers.size(); i++) {
			worker &w = workers[i];
			if (w.pid < 0 || !(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			report r;
			int64_t file = w.file;
			std::string why = read(w.results, &r, sizeof r) == sizeof r && r.file == file ? r.why : death_of(w);
			w.file = -1;
			if (why.empty()) {
				p.finished(o.files[file], true);
			} else {
				failures++;
				p.failed(o.files[file], why);
			}
		}
	}
	if (failures) {
		fprintf(stderr, "quillmoss-batch: %zu of %zu files failed\n", failures, o.files.size());
		return 1;
	}
	return 0;
}
