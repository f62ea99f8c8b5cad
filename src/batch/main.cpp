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
#include <fcntl.h>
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

/* The stamp of the frame file at path, as its converter would have made it;
 * stamp_start (no frames) when it cannot be read whole. */
static uint64_t stamp_of_frame_file(const std::string &path)
{
	unsigned char codes[frame_bytes];
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	bool whole = fd >= 0 && pread(fd, codes, frame_bytes, 0) == frame_bytes;
	if (fd >= 0)
		close(fd);
	return whole ? add_stamp_frame(stamp_start, codes) : stamp_start;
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
	for (size_t i = 0; i < p.converted.size(); i++) {
		const std::string &f = p.converted[i];
		auto look_at = [&](const std::string &look) {
			bool made = !is_still_name(f) || still_stamp_made(o, f);
			if (there.count(look.substr(o.outdir.size() + 1)) &&
			    !stamped(look, made ? p.stamps[i] : stamp_of_frame_file(frame_path(o, f))))
				stale.push_back(look);
		};
		if (!o.preview)
			look_at(is_still_name(f) ? preview_path(o, f) : clip_path(o, f));
		if (!o.sheet && !is_still_name(f))
			look_at(sheet_path(o, f));
	}
	std::sort(stale.begin(), stale.end());
	if (stale.size() == 1)
		say("1 preview in " + escaped(o.outdir) + " is from an earlier run and no longer shows the frames: " +
		    first_names(stale));
	else if (!stale.empty())
		say(std::to_string(stale.size()) + " previews in " + escaped(o.outdir) +
		    " are from an earlier run and no longer show the frames: " + first_names(stale));
}

/* What the folders given held besides stills and videos, by name; where no
 * video can be read, that those files may be videos, said even under --quiet. */
static void note_skipped(const options &o)
{
	size_t n = o.skipped.size(), folders = o.not_looked_into.size();
	std::string files = std::to_string(n) + (n == 1 ? " file" : " files") + " in the folders given";
	if (n && !o.no_videos.empty())
		say(files + (n == 1 ? " is no still image" : " are no still images") + ", and the run cannot read videos (" +
		    escaped(o.no_videos) + "): skipped (" + first_names(o.skipped) + ")");
	else if (n && !o.quiet)
		say(files + (n == 1 ? " is" : " are") + " neither a still image nor a video: skipped (" +
		    first_names(o.skipped) + ")");
	if (folders && !o.quiet)
		say(std::to_string(folders) + (folders == 1 ? " subfolder" : " subfolders") + " of the folders given " +
		    (folders == 1 ? "was" : "were") + " not looked into (-r does): " + first_names(o.not_looked_into));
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
			say("removed " + std::to_string(removed) + (removed == 1 ? " temporary" : " temporaries") +
			    " that killed runs left in " + escaped(dir));
}

/* The run's end for a reason said once: what it was writing removed. */
static int fail_run(const std::string &why)
{
	remove_temporaries();
	say(why);
	return 1;
}

/* What the run ended with besides the files: "" or what the summary names. */
static std::string also_failed(const options &o, const std::string &report_why)
{
	std::string also = report_why.empty() ? "" : "the report " + escaped(o.report) + " failed";
	if (!o.no_videos.empty() && !o.skipped.empty())
		also += (also.empty() ? "" : "; ") + std::string("videos cannot be read");
	return also;
}

static int run(int argc, char **argv)
{
	options o = parse(argc, argv);
	if (o.asked != options::asked::run) {
		fputs(o.asked == options::asked::help ? usage_text().c_str() : version_text, stdout);
		return fflush(stdout) == 0 ? 0 : fail_run(std::string("cannot write to standard output: ") + strerror(errno));
	}
	refuse_clashes(o);
	note_skipped(o);
	if (!make_folders(o.outdir))
		return fail_run("cannot create " + escaped(o.outdir) + ": " + strerror(errno));
	note_outdir(o.outdir);
	remove_killed_runs_leftovers(o);
	std::string report_why = o.report.empty() ? "" : start_report(o.report);
	if (!report_why.empty())
		return fail_run(escaped(report_why));
	if (!start_library())
		return fail_run("cannot start the graphics library");
	signal(SIGPIPE, SIG_IGN);
	catch_stop_signals();

	progress p(o.files.size(), isatty(2) != 0, o.quiet);
	pool_end end = run_workers(o, p);
	if (end.stopped) {
		remove_temporaries();
		return 128 + end.stopped;
	}
	if (!end.fault.empty())
		return fail_run(end.fault);
	report_why = finish_report();
	if (!report_why.empty())
		say(escaped(report_why));
	if (!stop_signal)
		note_stale_previews(o, p);
	return p.summary(o.skipped.size(), also_failed(o, report_why)) ? 0 : 1;
}

int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const usage_fault &f) {
		say(escaped(f.why) + "\n(quillmoss-batch --help shows the usage)");
		return 2;
	} catch (const std::bad_alloc &) {
		return fail_run("out of memory");
	}
}
