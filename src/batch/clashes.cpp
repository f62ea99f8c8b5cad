/*
 * The refusals before any work: two inputs whose outputs would share a name, an
 * output that would replace one of the inputs or the folder holding one, and a
 * --report file that would be OUTDIR, another output, inside a video's folder or
 * over a file that is no report of ours.  Each ends the run with status 2, naming
 * both.  The inputs are known by what parse() found of them; OUTDIR is read once,
 * and only the outputs already there are looked at.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "batch.h"
#include "converter.h"
#include "look.h"

/* One output an input would write, as OUTDIR/name (a folder when folder). */
struct planned {
	std::string name;
	std::string input;
	const char *what;
	bool folder;
};

/* a file or folder as stat() gives it: what tells two names of one place */
using place_id = std::pair<dev_t, ino_t>;

static std::vector<planned> outputs_of(const options &o)
{
	std::vector<planned> all;
	for (size_t i = 0; i < o.files.size(); i++) {
		const std::string &f = o.files[i];
		std::string stem = stem_of(f);
		bool drawn = is_pgf_name(f); /* a frame file drawn again: no frames of its own, a still's outputs if one frame */
		bool still = is_still_name(f) || (drawn && o.found[i].there && o.found[i].size == frame_bytes);
		if (!drawn && (still || o.stream))
			all.push_back({stem + ".pgf", f, still ? "frame file" : "stream of frames", false});
		else if (!drawn)
			all.push_back({stem, f, "folder of frames", true});
		if (o.preview)
			all.push_back({stem + (still ? ".preview.png" : ".preview.mp4"), f, still ? "preview" : "preview clip",
				       false});
		if (o.sheet && !still)
			all.push_back({stem + ".sheet.png", f, "contact sheet", false});
	}
	return all;
}

/* The output as the user has it: OUTDIR/a.pgf, OUTDIR/a/ */
static std::string shown(const options &o, const planned &p)
{
	return o.outdir + "/" + p.name + (p.folder ? "/" : "");
}

/* name in the folder at the absolute place up */
static std::string joined(const std::string &up, const std::string &name)
{
	return (up == "/" ? "" : up) + "/" + name;
}

/* path as one absolute name, its links, ".", ".." and doubled slashes resolved
 * as far as it exists and the rest taken as written: two names of one place
 * give one answer, whether or not it is there yet. */
static std::string place_of(std::string path)
{
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	if (char *real = realpath(path.c_str(), nullptr)) {
		std::string found = real;
		free(real);
		return found;
	}
	if (path == "." || path == "/")
		return path;
	size_t slash = path.rfind('/');
	std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string up = place_of(folder_of(path));
	if (last == "." || last.empty())
		return up;
	return last == ".." ? folder_of(up) : joined(up, last);
}

/* The place of the name itself: a link there is what a rename replaces. */
static std::string name_place(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
	if (last.empty() || last == "." || last == "..")
		return place_of(path);
	return joined(place_of(folder_of(path)), last);
}

static outdir_names names_in_outdir(const options &o)
{
	outdir_names there;
	DIR *d = opendir(o.outdir.c_str());
	there.unread = !d && errno != ENOENT;
	while (dirent *e = d ? readdir(d) : nullptr)
		there.names.insert(e->d_name);
	if (d)
		closedir(d);
	return there;
}

/* A video's folder of frames, OUTDIR/<stem>, replaces an earlier one whole:
 * none of the inputs may be in it. */
static void refuse_folders_of_inputs(const options &o, const outdir_names &there)
{
	std::map<place_id, std::string> folders; /* the inputs' folders */
	std::set<std::string> looked;            /* each folder looked at once */
	struct stat st;
	for (const std::string &f : o.files)
		if (looked.insert(folder_of(f)).second && stat(folder_of(f).c_str(), &st) == 0)
			folders.emplace(place_id{st.st_dev, st.st_ino}, f);
	for (const std::string &f : o.files) {
		std::string out = o.outdir + "/" + stem_of(f);
		if (o.stream || is_still_name(f) || is_pgf_name(f) || !there.count(stem_of(f)) || stat(out.c_str(), &st) != 0)
			continue;
		auto it = folders.find({st.st_dev, st.st_ino});
		if (it != folders.end())
			usage_error("'" + it->second + "' is an input, and " + out +
				    " would replace the folder holding it as the output of '" + f + "'");
	}
}

/* Two inputs whose outputs share a name: refused, naming both as the user will
 * have them. */
static void refuse_shared_outputs(const options &o, const std::vector<planned> &outs)
{
	std::map<std::string, size_t> seen;
	for (size_t i = 0; i < outs.size(); i++) {
		auto [it, fresh] = seen.emplace(outs[i].name, i);
		if (fresh)
			continue;
		const planned &a = outs[it->second], &b = outs[i];
		if (shown(o, a) == shown(o, b))
			usage_error("'" + a.input + "' and '" + b.input + "' would both become " + shown(o, a));
		usage_error("'" + a.input + "' would become " + shown(o, a) + " and '" + b.input + "' " + shown(o, b));
	}
}

bool is_report_of_ours(const std::string &path)
{
	struct stat st;
	int fd = open_regular(path.c_str(), &st, nullptr, no_link | look_first);
	if (fd < 0)
		return false;
	size_t n = strlen(flicker_header), old = strlen(old_flicker_header);
	std::string head(n, '\0');
	ssize_t got = pread_all(fd, &head[0], n, 0);
	bool ours = (got == static_cast<ssize_t>(n) && head == flicker_header) ||
		    (got >= static_cast<ssize_t>(old) && head.compare(0, old, old_flicker_header) == 0);
	close(fd);
	return ours;
}

/* The report is an output like the others: not OUTDIR, no other output, not in
 * a video's folder, and it replaces only a report of ours. */
static void refuse_report_clashes(const options &o, const std::vector<planned> &outs)
{
	if (o.report.empty())
		return;
	std::string report = name_place(o.report), out = place_of(o.outdir);
	if (report == out)
		usage_error("--report " + o.report + " is the folder -o " + o.outdir);
	for (const planned &p : outs) {
		std::string place = joined(out, p.name);
		if (report == place)
			usage_error("--report " + o.report + " and '" + p.input + "' would both become " + shown(o, p));
		if (p.folder && report.compare(0, place.size() + 1, place + "/") == 0)
			usage_error("--report " + o.report + " would be in " + shown(o, p) + ", the " + p.what + " of '" +
				    p.input + "'");
	}
	struct stat st;
	if (lstat(o.report.c_str(), &st) == 0 && !is_report_of_ours(o.report))
		usage_error("--report " + o.report + " is there and is no flicker report: left alone");
}

void refuse_clashes(options &o)
{
	std::vector<planned> outs = outputs_of(o);
	refuse_shared_outputs(o, outs);
	std::map<place_id, std::string> inputs; /* the file each reader opens: the name as given, never a URL */
	for (size_t i = 0; i < o.files.size(); i++)
		if (o.found[i].there)
			inputs.emplace(place_id{o.found[i].dev, o.found[i].ino}, o.files[i]);
	o.there = names_in_outdir(o);
	const outdir_names &there = o.there;
	struct stat st;
	for (const planned &p : outs) {
		std::string out = o.outdir + "/" + p.name;
		auto it = p.folder || !there.count(p.name) || stat(out.c_str(), &st) != 0 ? inputs.end()
											    : inputs.find({st.st_dev, st.st_ino});
		if (it == inputs.end())
			continue;
		std::string earlier = name_place(it->second) == name_place(out)
					      ? ": it is the " + std::string(p.what) + " an earlier run wrote"
					      : "";
		usage_error("'" + it->second + "' is an input, and " + out + " would replace it as the output of '" +
			    p.input + "'" + earlier);
	}
	refuse_folders_of_inputs(o, there);
	auto it = o.report.empty() || stat(o.report.c_str(), &st) != 0 ? inputs.end()
									 : inputs.find({st.st_dev, st.st_ino});
	if (it != inputs.end())
		usage_error("'" + it->second + "' is an input, and --report " + o.report + " would replace it");
	refuse_report_clashes(o, outs);
}
