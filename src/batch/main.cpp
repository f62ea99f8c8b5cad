/*
 * quillmoss-batch: the window's conversion for a whole sequence of frames, with
 * the settings read off the window's menu.
 *
 *   quillmoss-batch [settings] [-j N] [--preview] [--quiet] -o OUTDIR FILE...
 *
 * Each FILE becomes OUTDIR/<stem>.pgf, byte for byte what the window writes for
 * it.  batch.h tells which unit does what; this is the run.
 */
#include <allegro.h>
#include <loadpng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "batch.h"
#include "converter.h"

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

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	refuse_clashes(o);
	if (!make_folders(o.outdir)) {
		fprintf(stderr, "quillmoss-batch: cannot create %s: %s\n", o.outdir.c_str(), strerror(errno));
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
	if (failures) {
		fprintf(stderr, "quillmoss-batch: %zu of %zu files failed\n", failures, o.files.size());
		return 1;
	}
	return 0;
}
