/*
 * What the batch converter writes: the names of its outputs, the folders they go
 * in, the frame file and the preview picture, the flicker report, and the
 * temporaries that are not yet in place.
 *
 * The batch writes only files of its own: the outputs named below for each
 * input, and the --report file.  Each is written whole into a temporary made
 * exclusively beside it under a fresh name (".qm-<pid>-XXXXXX", so that the
 * parent and later runs can tell whose it is), every write, flush and close
 * checked.  The outputs of one input are put in place together, only when all
 * are complete and never over an input of the run, or none of them is.  An
 * earlier version taken out of its place goes only as far as it is ours: a
 * folder loses its frame files, and anything else that came into it goes back
 * where it was put.  The temporaries are held here, so that a run stopped by
 * SIGINT or SIGTERM removes them before it exits; a run removes those that
 * killed runs left in OUTDIR.
 */
#include <allegro.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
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

static std::vector<std::string> temporaries;          /* held by this process, newest last */
static std::set<std::pair<dev_t, ino_t>> input_files; /* what no output may replace */
static std::string outdir;                            /* OUTDIR as the run made it, "" before */
static struct stat outdir_made;                       /* ... and which folder that was */

std::string stem_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	size_t dot = base.rfind('.');
	return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

static std::string folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string frame_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".pgf";
}

std::string preview_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".preview.png";
}

std::string clip_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".preview.mp4";
}

std::string sheet_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".sheet.png";
}

/* NNNNNN.pgf: six digits or more (past 999,999 frames) */
bool is_frame_file(const char *name)
{
	size_t n = strlen(name), digits = 0;
	while (digits < n && name[digits] >= '0' && name[digits] <= '9')
		digits++;
	return digits >= 6 && n == digits + 4 && strcmp(name + digits, ".pgf") == 0;
}

/* ---- clashes, before any work -------------------------------------------------- */

/* One output an input would write, as OUTDIR/name (a folder when folder). */
struct planned {
	std::string name;
	std::string input;
	const char *what;
	bool folder;
};

static std::vector<planned> outputs_of(const options &o)
{
	std::vector<planned> all;
	for (const std::string &f : o.files) {
		std::string stem = stem_of(f);
		struct stat st;
		bool drawn = is_pgf_name(f); /* a frame file drawn again: no frames of its own, a still's outputs if one frame */
		bool still = is_still_name(f) || (drawn && stat(f.c_str(), &st) == 0 && st.st_size == frame_bytes);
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

/* A video's folder of frames, OUTDIR/<stem>, replaces an earlier one whole:
 * none of the inputs may be in it. */
static void refuse_folders_of_inputs(const options &o)
{
	std::map<std::pair<dev_t, ino_t>, std::string> folders; /* the inputs' folders */
	struct stat st;
	for (const std::string &f : o.files)
		if (stat(folder_of(f).c_str(), &st) == 0)
			folders.emplace(std::make_pair(st.st_dev, st.st_ino), f);
	for (const std::string &f : o.files) {
		std::string out = o.outdir + "/" + stem_of(f);
		if (o.stream || is_still_name(f) || is_pgf_name(f) || stat(out.c_str(), &st) != 0)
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

static bool is_report_of_ours(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t n = strlen(flicker_header);
	std::string head(n, '\0');
	bool ours = pread(fd, &head[0], n, 0) == static_cast<ssize_t>(n) && head == flicker_header;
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

/*
 * Before any work: two inputs whose outputs share a name would write the same
 * files, and an output that is one of the inputs would destroy it.  Either ends
 * the run with status 2, naming both.
 */
void refuse_clashes(const options &o)
{
	std::vector<planned> outs = outputs_of(o);
	refuse_shared_outputs(o, outs);
	std::map<std::pair<dev_t, ino_t>, std::string> inputs;
	struct stat st;
	for (const std::string &f : o.files) /* the file each reader opens: the name as given, never a URL */
		if (stat(f.c_str(), &st) == 0) {
			inputs.emplace(std::make_pair(st.st_dev, st.st_ino), f);
			input_files.insert({st.st_dev, st.st_ino});
		}
	for (const planned &p : outs) {
		std::string out = o.outdir + "/" + p.name;
		auto it = p.folder || stat(out.c_str(), &st) != 0 ? inputs.end() : inputs.find({st.st_dev, st.st_ino});
		if (it == inputs.end())
			continue;
		std::string earlier = name_place(it->second) == name_place(out)
					      ? ": it is the " + std::string(p.what) + " an earlier run wrote"
					      : "";
		usage_error("'" + it->second + "' is an input, and " + out + " would replace it as the output of '" +
			    p.input + "'" + earlier);
	}
	refuse_folders_of_inputs(o);
	auto it = o.report.empty() || stat(o.report.c_str(), &st) != 0 ? inputs.end()
									 : inputs.find({st.st_dev, st.st_ino});
	if (it != inputs.end())
		usage_error("'" + it->second + "' is an input, and --report " + o.report + " would replace it");
	refuse_report_clashes(o, outs);
}

bool make_folders(const std::string &dir)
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

void note_outdir(const std::string &dir)
{
	if (lstat(dir.c_str(), &outdir_made) == 0)
		outdir = dir;
}

/* ---- temporaries and stop signals ------------------------------------------ */

/* The registry changes with the stop signals held back, so that a stop between
 * creating a temporary and holding it (or renaming and releasing it) cannot
 * leave it unknown. */
static sigset_t hold_signals()
{
	sigset_t stops, old;
	sigemptyset(&stops);
	sigaddset(&stops, SIGINT);
	sigaddset(&stops, SIGTERM);
	sigprocmask(SIG_BLOCK, &stops, &old);
	return old;
}

static void let_signals(const sigset_t &old)
{
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

static void release_temporary(const std::string &path)
{
	sigset_t old = hold_signals();
	for (size_t i = temporaries.size(); i-- > 0;)
		if (temporaries[i] == path) {
			temporaries.erase(temporaries.begin() + i);
			break;
		}
	let_signals(old);
}

/* A temporary file goes whatever it holds; of a folder only the frame files go,
 * and then the folder when nothing else came into it. */
bool remove_own(const std::string &path)
{
	if (unlink(path.c_str()) == 0 || errno == ENOENT)
		return true;
	if (errno != EISDIR)
		return false;
	if (DIR *d = opendir(path.c_str())) {
		while (dirent *e = readdir(d))
			if (is_frame_file(e->d_name))
				unlinkat(dirfd(d), e->d_name, 0);
		closedir(d);
	}
	return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

void remove_temporaries()
{
	sigset_t old = hold_signals();
	while (!temporaries.empty()) {
		remove_own(temporaries.back());
		temporaries.pop_back();
	}
	let_signals(old);
}

static std::string temporary_prefix(pid_t pid)
{
	return ".qm-" + std::to_string(pid) + "-";
}

std::string temporary_template(const std::string &dir)
{
	return dir + "/" + temporary_prefix(getpid()) + "XXXXXX";
}

/* The process that made name, when name is ".qm-<pid>-XXXXXX" exactly; else 0. */
static pid_t maker_of(const char *name)
{
	if (strncmp(name, ".qm-", 4) != 0 || !isdigit(static_cast<unsigned char>(name[4])))
		return 0;
	char *end;
	errno = 0;
	long pid = strtol(name + 4, &end, 10);
	if (errno || pid <= 0 || pid != static_cast<pid_t>(pid) || *end != '-')
		return 0;
	for (int k = 1; k <= 6; k++)
		if (!isalnum(static_cast<unsigned char>(end[k])))
			return 0;
	return end[7] == '\0' ? static_cast<pid_t>(pid) : 0;
}

void remove_temporaries_of(pid_t pid, const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d ? readdir(d) : nullptr)
		if (maker_of(e->d_name) == pid)
			remove_own(dir + "/" + e->d_name);
	if (d)
		closedir(d);
}

/* What runs that were killed left in dir: temporaries of our naming and of this
 * user whose process is gone.  How many went. */
size_t remove_leftovers(const std::string &dir)
{
	size_t removed = 0;
	DIR *d = opendir(dir.c_str());
	struct stat st;
	while (dirent *e = d ? readdir(d) : nullptr) {
		pid_t pid = maker_of(e->d_name);
		if (pid <= 0 || pid == getpid() || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    st.st_uid != geteuid() || kill(pid, 0) == 0 || errno != ESRCH)
			continue;
		removed += remove_own(dir + "/" + e->d_name);
	}
	if (d)
		closedir(d);
	return removed;
}

static void note_stop(int sig)
{
	stop_signal = sig;
}

void catch_stop_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = note_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGXFSZ, SIG_IGN); /* a file-size limit fails the write with EFBIG instead */
}

/* ---- outputs: made as temporaries, put in place together -------------------- */

static mode_t current_umask()
{
	mode_t mask = umask(0);
	umask(mask);
	return mask;
}

std::string shown(const output &out)
{
	return out.path + (out.folder ? "/" : "");
}

int create_output(output &out)
{
	out.tmp = temporary_template(folder_of(out.path));
	out.folder = false;
	sigset_t old = hold_signals();
	int fd = mkstemp(&out.tmp[0]);
	if (fd >= 0)
		temporaries.push_back(out.tmp);
	let_signals(old);
	struct stat st;
	if (fd >= 0 && (fchmod(fd, 0666 & ~current_umask()) != 0 || fstat(fd, &st) != 0)) {
		int error = errno;
		close(fd);
		remove_own(out.tmp);
		release_temporary(out.tmp);
		fd = -1;
		errno = error;
	}
	if (fd < 0) {
		out.tmp.clear();
		return -1;
	}
	out.dev = st.st_dev;
	out.ino = st.st_ino;
	return fd;
}

bool create_output_folder(output &out)
{
	out.tmp = temporary_template(folder_of(out.path));
	out.folder = true;
	sigset_t old = hold_signals();
	bool made = mkdtemp(&out.tmp[0]) != nullptr;
	if (made)
		temporaries.push_back(out.tmp);
	let_signals(old);
	struct stat st;
	if (!made || chmod(out.tmp.c_str(), 0777 & ~current_umask()) != 0 || lstat(out.tmp.c_str(), &st) != 0) {
		int error = errno;
		if (made) {
			remove_own(out.tmp);
			release_temporary(out.tmp);
		}
		out.tmp.clear();
		errno = error;
		return false;
	}
	out.dev = st.st_dev;
	out.ino = st.st_ino;
	return true;
}

/* Only what was made: a file put in the temporary's place is not ours. */
void drop_output(output &out)
{
	if (out.tmp.empty())
		return;
	struct stat st;
	if (lstat(out.tmp.c_str(), &st) == 0 && st.st_dev == out.dev && st.st_ino == out.ino)
		remove_own(out.tmp);
	release_temporary(out.tmp);
	out.tmp.clear();
}

/* Whether out goes into OUTDIR and that is no longer the folder the run made. */
static bool outdir_changed(const output &out)
{
	struct stat st;
	return !outdir.empty() && folder_of(out.path) == outdir &&
	       (lstat(outdir.c_str(), &st) != 0 || st.st_dev != outdir_made.st_dev || st.st_ino != outdir_made.st_ino);
}

std::string cannot_create(const output &out)
{
	int error = errno;
	if (outdir_changed(out))
		return "cannot write " + shown(out) + ": " + outdir + " was removed or replaced during the run";
	return write_error(shown(out), error);
}

std::string told_of_path(const output &out, std::string why)
{
	size_t at = out.tmp.empty() ? std::string::npos : why.find(out.tmp);
	if (why.empty() || at == std::string::npos)
		return why.empty() ? why : out.path + ": " + why;
	return why.replace(at, out.tmp.size(), out.path);
}

std::string check_output(const output &out)
{
	struct stat st;
	std::string in_place = "cannot put " + shown(out) + " in place: ";
	if (outdir_changed(out))
		return in_place + outdir + " was removed or replaced during the run";
	if (lstat(out.tmp.c_str(), &st) != 0 || st.st_dev != out.dev || st.st_ino != out.ino)
		return in_place + "what was being written was removed or replaced during the run";
	struct stat target;
	if (stat(out.path.c_str(), &target) == 0 && input_files.count({target.st_dev, target.st_ino}))
		return "cannot write " + shown(out) + ": it is one of the inputs";
	return "";
}

/* from as the new name to, never over something there: 0, or -1 with errno. */
static int rename_new(const char *from, const char *to)
{
	if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
		return 0;
	struct stat st;
	if (errno != EINVAL && errno != ENOSYS) /* else a file system that cannot promise it: look first */
		return -1;
	if (lstat(to, &st) == 0) {
		errno = EEXIST;
		return -1;
	}
	return rename(from, to);
}

/* how an output was put in place, and where its earlier version went */
enum { placed_new = 1, placed_swapped, placed_aside };

static std::string aside_of(const output &out)
{
	return out.tmp + "o"; /* not of the temporaries' pattern: no later run removes it */
}

/* out's temporary into its place.  An earlier one there changes names with it,
 * so that it can come back; where the file system cannot swap two names it is
 * moved aside first, and brought back if the new one cannot follow: the
 * earlier result is never lost.  "" or why not. */
static std::string swap_in(output &out)
{
	const char *tmp = out.tmp.c_str(), *path = out.path.c_str();
	std::string aside = aside_of(out);
	std::string why = out.folder ? "cannot put " + shown(out) + " in place: " : "cannot write " + out.path + ": ";
	struct stat st;
	out.placed = 0;
	if (lstat(path, &st) != 0) {
		if (errno == ENOENT && rename_new(tmp, path) == 0)
			out.placed = placed_new;
	} else if (S_ISDIR(st.st_mode) != out.folder) {
		errno = out.folder ? ENOTDIR : EISDIR;
	} else if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
		out.placed = placed_swapped;
	} else if ((errno == EINVAL || errno == ENOSYS) && rename(path, aside.c_str()) == 0) {
		if (rename_new(tmp, path) == 0)
			out.placed = placed_aside;
		if (out.placed)
			return "";
		int error = errno;
		if (rename(aside.c_str(), path) != 0)
			return why + strerror(error) + "; the earlier " + shown(out) + " is kept as " + aside;
		errno = error;
	}
	return out.placed ? "" : why + strerror(errno);
}

/* Undoes swap_in: false when the earlier version cannot come back. */
static bool swap_back(output &out)
{
	const char *tmp = out.tmp.c_str(), *path = out.path.c_str();
	if (out.placed == placed_swapped)
		return renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_EXCHANGE) == 0;
	bool back = rename(path, tmp) == 0;
	if (out.placed == placed_aside)
		back = back && rename(aside_of(out).c_str(), path) == 0;
	return back;
}

/* up to three names, then how many more */
static std::string first_names(const std::vector<std::string> &names)
{
	std::string list;
	for (size_t i = 0; i < names.size() && i < 3; i++)
		list += (i ? ", " : "") + names[i];
	if (names.size() > 3)
		list += " and " + std::to_string(names.size() - 3) + " more";
	return list;
}

/*
 * An earlier folder of frames, out of its place at old.  Its frame files go one
 * by one, then the folder.  Anything else in it came into the folder after it
 * was found to hold frames alone: it goes back into the new folder, where it was
 * put, or if it cannot, the old folder stays beside the new one under a name of
 * its own.  The note says where.
 */
static void retire_folder(const std::string &old, output &out)
{
	if (remove_own(old))
		return;
	std::vector<std::string> came;
	bool all_back = true;
	sigset_t held = hold_signals(); /* a stop now would leave them in a temporary */
	if (DIR *d = opendir(old.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				came.push_back(e->d_name);
				all_back = rename_new((old + "/" + e->d_name).c_str(), (out.path + "/" + e->d_name).c_str()) == 0 &&
					   all_back;
			}
		closedir(d);
	}
	std::string where = "there";
	if (!all_back || rmdir(old.c_str()) != 0) {
		std::string kept = out.path + ".kept-XXXXXX";
		bool made = mkdtemp(&kept[0]) != nullptr;
		if (made && rename(old.c_str(), kept.c_str()) == 0) { /* over the empty folder just made */
			where = "in " + kept + "/";
		} else {
			if (made)
				rmdir(kept.c_str());
			where = "in " + old + "/";
		}
	}
	let_signals(held);
	out.note = first_names(came) + (came.size() == 1 ? " was" : " were") + " put into " + shown(out) +
		   " during the run: kept " + where;
}

/* After the swap: what the earlier version was goes. */
static void retire(output &out)
{
	std::string old = out.placed == placed_aside ? aside_of(out) : out.tmp;
	if (out.placed != placed_new && out.folder)
		retire_folder(old, out);
	else if (out.placed != placed_new)
		unlink(old.c_str());
	release_temporary(out.tmp);
	out.tmp.clear();
}

std::string put_in_place(const std::vector<output *> &outs)
{
	for (output *out : outs) {
		std::string why = check_output(*out);
		if (!why.empty())
			return why;
	}
	std::string why;
	sigset_t old = hold_signals();
	size_t placed = 0;
	while (placed < outs.size() && (why = swap_in(*outs[placed])).empty())
		placed++;
	if (!why.empty())
		while (placed-- > 0)
			if (!swap_back(*outs[placed]))
				why += "; " + shown(*outs[placed]) + " could not be put back as it was: " + strerror(errno);
	let_signals(old);
	if (why.empty())
		for (output *out : outs)
			retire(*out);
	return why;
}

/* ---- writing an output ------------------------------------------------------ */

/* The frame file's bytes into fd, which is closed: "" or why not, naming shown. */
static std::string write_codes(int fd, const std::string &shown, const unsigned char *codes)
{
	std::string failed;
	size_t done = 0;
	while (done < static_cast<size_t>(frame_bytes) && failed.empty()) {
		ssize_t k = write(fd, codes + done, frame_bytes - done);
		if (k <= 0)
			failed = write_error(shown, k < 0 ? errno : ENOSPC);
		else
			done += k;
	}
	if (close(fd) != 0 && failed.empty())
		failed = write_error(shown, errno);
	return failed;
}

std::string write_new_frame(const std::string &path, const std::string &shown, const unsigned char *codes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	return fd < 0 ? write_error(shown, errno) : write_codes(fd, shown, codes);
}

/*
 * Both are written whole before either is put in place, and then put in place
 * together: a failure of either (a full disk, a name too long for the preview)
 * leaves the frame file and preview of an earlier run as they were.
 */
std::string write_still(const std::string &frame, const unsigned char *codes, const std::string &preview_to,
			BITMAP *preview)
{
	output still, look;
	still.path = frame;
	look.path = preview_to;
	int fd = create_output(still);
	std::string why = fd < 0 ? cannot_create(still) : write_codes(fd, frame, codes);
	if (why.empty() && !preview_to.empty()) {
		fd = create_output(look);
		/* level 1: a tenth of the time of the best level, 25% larger */
		why = fd < 0 ? cannot_create(look) : write_png(fd, preview_to, preview, 1);
	}
	if (why.empty())
		why = preview_to.empty() ? put_in_place({&still}) : put_in_place({&still, &look});
	drop_output(still);
	drop_output(look);
	return why;
}

/* ---- the flicker report -------------------------------------------------------- */

static output report;           /* the report's temporary, beside its place */
static int report_fd = -1;      /* open on it, in the parent alone */
static off_t report_bytes;      /* written to it so far */
static std::string report_why;  /* the first fault, "" while none */

static void write_report(const std::string &text)
{
	size_t done = 0;
	while (report_why.empty() && done < text.size()) {
		ssize_t k = write(report_fd, text.data() + done, text.size() - done);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			report_why = write_error(report.path, k < 0 ? errno : ENOSPC);
		else
			done += k, report_bytes += k;
	}
}

std::string start_report(const std::string &path)
{
	report.path = path;
	report_fd = create_output(report);
	if (report_fd < 0)
		return write_error(path, errno);
	write_report(flicker_header);
	return report_why;
}

void add_report_rows(const std::string &rows)
{
	if (report_fd >= 0)
		write_report(rows);
}

std::string finish_report()
{
	if (report_fd < 0)
		return "";
	struct stat st;
	if (report_why.empty() && (fstat(report_fd, &st) != 0 || st.st_size != report_bytes))
		report_why = "cannot put " + report.path + " in place: it was changed while it was being written";
	if (close(report_fd) != 0 && report_why.empty())
		report_why = write_error(report.path, errno);
	report_fd = -1;
	if (report_why.empty() && lstat(report.path.c_str(), &st) == 0 && !is_report_of_ours(report.path))
		report_why = "cannot put " + report.path + " in place: a file that is no flicker report came there "
							   "during the run, left alone";
	if (report_why.empty())
		report_why = put_in_place({&report});
	drop_output(report);
	return report_why;
}

/* A new worker holds none of the parent's temporaries, nor its report. */
void forget_parents_outputs()
{
	temporaries.clear();
	if (report_fd >= 0)
		close(report_fd);
	report_fd = -1;
	report.tmp.clear();
}
