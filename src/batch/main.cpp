/*
 * quillmoss-batch: the window's conversion for a whole sequence of frames, with
 * the settings read off the window's menu.
 *
 *   quillmoss-batch [settings] [options] -o OUTDIR FILE|FOLDER...
 *
 * Each still image becomes OUTDIR/<stem>.pgf, byte for byte what the window
 * writes for it; each video a folder of such frames.  batch.h tells which unit
 * does what; this is the run.
 */
#include <allegro.h>
#include <loadpng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "converter.h"
#include "look.h"

/* The library, as a worker's reader and the classifier need it. */
static bool start_library()
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return false;
	set_color_depth(32);
	_png_screen_gamma = 0.0; /* no gamma correction: the pixels as stored */
	_png_compression_level = 1; /* previews: a tenth of the time of the best level, 25% larger */
	accept_png(load_png_pf);
	setup_prop_colors();
	return true;
}

/* The flicker report's first line; each video adds its rows when it is done. */
static bool start_report(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	bool ok = fputs(flicker_header, f) >= 0;
	return fclose(f) == 0 && ok;
}

/* Without --preview (or --sheet) the previews and sheets of an earlier run stay
 * as they were, showing older frames: say how many there are. */
static void note_stale_previews(const options &o)
{
	size_t stale = 0;
	struct stat st;
	for (const std::string &f : o.files) {
		if (!o.preview)
			stale += lstat((is_still_name(f) ? preview_path(o, f) : clip_path(o, f)).c_str(), &st) == 0;
		if (!o.sheet && !is_still_name(f))
			stale += lstat(sheet_path(o, f).c_str(), &st) == 0;
	}
	if (stale == 1)
		fprintf(stderr, "quillmoss-batch: 1 preview in %s is from an earlier run and no longer shows the frames\n",
			escaped(o.outdir).c_str());
	else if (stale)
		fprintf(stderr, "quillmoss-batch: %zu previews in %s are from an earlier run and no longer show the frames\n",
			stale, escaped(o.outdir).c_str());
}

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	refuse_clashes(o);
	if (!make_folders(o.outdir)) {
		const char *why = strerror(errno);
		fprintf(stderr, "quillmoss-batch: cannot create %s: %s\n", escaped(o.outdir).c_str(), why);
		return 1;
	}
	if (!o.report.empty() && !start_report(o.report)) {
		const char *why = strerror(errno);
		fprintf(stderr, "quillmoss-batch: cannot write %s: %s\n", escaped(o.report).c_str(), why);
		return 1;
	}
	if (!start_library()) {
		fprintf(stderr, "quillmoss-batch: cannot start the graphics library\n");
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	catch_stop_signals();

	progress p(o.files.size(), isatty(2) != 0, o.quiet);
	size_t failures = run_workers(o, p);
	if (!stop_signal)
		note_stale_previews(o);
	if (failures) {
		fprintf(stderr, "quillmoss-batch: %zu of %zu files failed\n", failures, o.files.size());
		return 1;
	}
	return 0;
}
