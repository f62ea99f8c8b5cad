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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <new>
#include <set>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "converter.h"
#include "look.h"

/* The library, as a worker's reader and the classifier need it. */
static bool start_library()
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return false;
	set_color_depth(32);
	setup_prop_colors();
	return true;
}

/* Without --preview (or --sheet) the previews and sheets that an earlier run
 * wrote for the inputs converted now stay as they were: those whose stamp says
 * they were made from other frames than the ones written now are named, in
 * name order, whichever worker finished first. */
static void note_stale_previews(const options &o, const progress &p)
{
	if (o.preview && o.sheet)
		return;
	std::set<std::string> there; /* OUTDIR's names, read once */
	if (DIR *d = opendir(o.outdir.c_str())) {
		while (dirent *e = readdir(d))
			there.insert(e->d_name);
		closedir(d);
	}
	std::vector<std::string> stale;
	auto look_at = [&](const std::string &look, uint64_t stamp) {
		if (there.count(look.substr(o.outdir.size() + 1)) && !stamped(look, stamp))
			stale.push_back(look);
	};
	for (size_t i = 0; i < p.converted.size(); i++) {
		const std::string &f = p.converted[i];
		if (!o.preview)
			look_at(is_still_name(f) ? preview_path(o, f) : clip_path(o, f), p.stamps[i]);
		if (!o.sheet && !is_still_name(f))
			look_at(sheet_path(o, f), p.stamps[i]);
	}
	std::sort(stale.begin(), stale.end());
	if (stale.size() == 1)
		fprintf(stderr, "quillmoss-batch: 1 preview in %s is from an earlier run and no longer shows the frames: %s\n",
			escaped(o.outdir).c_str(), first_names(stale).c_str());
	else if (!stale.empty())
		fprintf(stderr, "quillmoss-batch: %zu previews in %s are from an earlier run and no longer show the frames: %s\n",
			stale.size(), escaped(o.outdir).c_str(), first_names(stale).c_str());
}

/* What the folders given held besides stills and videos, by name. */
static void note_skipped(const options &o)
{
	size_t n = o.skipped.size(), folders = o.not_looked_into.size();
	if (n && !o.quiet)
		fprintf(stderr, "quillmoss-batch: %zu %s in the folders given %s neither a still image nor a video: "
				"skipped (%s)\n",
			n, n == 1 ? "file" : "files", n == 1 ? "is" : "are", first_names(o.skipped).c_str());
	if (folders && !o.quiet)
		fprintf(stderr, "quillmoss-batch: %zu %s of the folders given %s not looked into (-r does): %s\n", folders,
			folders == 1 ? "subfolder" : "subfolders", folders == 1 ? "was" : "were",
			first_names(o.not_looked_into).c_str());
}

/* What runs that were killed left where this one writes goes: OUTDIR, and the
 * report's folder; say how much. */
static void remove_killed_runs_leftovers(const options &o)
{
	std::vector<std::string> places = {o.outdir};
	struct stat out, there;
	std::string report_dir = o.report.empty() ? "" : folder_of(o.report);
	if (!report_dir.empty() && (stat(report_dir.c_str(), &there) != 0 || stat(o.outdir.c_str(), &out) != 0 ||
				    there.st_dev != out.st_dev || there.st_ino != out.st_ino))
		places.push_back(report_dir);
	for (const std::string &dir : places)
		if (size_t removed = remove_leftovers(dir))
			fprintf(stderr, "quillmoss-batch: removed %zu temporar%s that killed runs left in %s\n", removed,
				removed == 1 ? "y" : "ies", escaped(dir).c_str());
}

static int run(int argc, char **argv)
{
	options o = parse(argc, argv);
	refuse_clashes(o);
	note_skipped(o);
	if (!make_folders(o.outdir)) {
		const char *why = strerror(errno);
		fprintf(stderr, "quillmoss-batch: cannot create %s: %s\n", escaped(o.outdir).c_str(), why);
		return 1;
	}
	note_outdir(o.outdir);
	remove_killed_runs_leftovers(o);
	std::string report_why = o.report.empty() ? "" : start_report(o.report);
	if (!report_why.empty()) {
		remove_temporaries();
		fprintf(stderr, "quillmoss-batch: %s\n", escaped(report_why).c_str());
		return 1;
	}
	if (!start_library()) {
		remove_temporaries();
		fprintf(stderr, "quillmoss-batch: cannot start the graphics library\n");
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	catch_stop_signals();

	progress p(o.files.size(), isatty(2) != 0, o.quiet);
	run_workers(o, p);
	report_why = finish_report();
	if (!report_why.empty())
		fprintf(stderr, "quillmoss-batch: %s\n", escaped(report_why).c_str());
	if (!stop_signal)
		note_stale_previews(o, p);
	return p.summary(o.skipped.size(), report_why.empty() ? "" : "the report " + escaped(o.report) + " failed") ? 0 : 1;
}

int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc &) {
		remove_temporaries();
		fputs("quillmoss-batch: out of memory\n", stderr);
		return 1;
	}
}
