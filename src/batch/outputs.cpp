/*
 * What the batch converter writes: the names of its outputs, the folders they go
 * in, the frame file and the preview picture, and the temporaries that are not
 * yet in place.
 *
 * The batch writes only files of its own: OUTDIR/<stem>.pgf and, with --preview,
 * OUTDIR/<stem>.preview.png.  Each is written whole into a file created
 * exclusively in OUTDIR under a fresh name (".qm-<pid>-XXXXXX", so that the
 * parent can find what a dead worker left), every write, flush and close
 * checked, and renamed into place only when complete, and never over an input
 * of the run.  The temporaries are held here, so that a run stopped by SIGINT or
 * SIGTERM removes them before it exits.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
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

static std::vector<std::string> temporaries;          /* held by this process, newest last */
static std::set<std::pair<dev_t, ino_t>> input_files; /* what no output may replace */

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
		if (o.stream || is_still_name(f) || stat(out.c_str(), &st) != 0)
			continue;
		auto it = folders.find({st.st_dev, st.st_ino});
		if (it != folders.end())
			usage_error("'" + it->second + "' is an input, and " + out +
				    " would replace the folder holding it as the output of '" + f + "'");
	}
}

/*
 * Before any work: two inputs with one stem would write the same outputs, and an
 * output that is one of the inputs would destroy it.  Either ends the run with
 * status 2, naming both.
 */
void refuse_clashes(const options &o)
{
	std::map<std::string, std::string> seen;
	for (const std::string &f : o.files) {
		auto [it, fresh] = seen.emplace(stem_of(f), f);
		if (!fresh)
			usage_error("'" + it->second + "' and '" + f + "' would both become " +
				    frame_path(o, f));
	}
	std::map<std::pair<dev_t, ino_t>, std::string> inputs;
	struct stat st;
	for (const std::string &f : o.files)
		if (stat(f.c_str(), &st) == 0) {
			inputs.emplace(std::make_pair(st.st_dev, st.st_ino), f);
			input_files.insert({st.st_dev, st.st_ino});
		}
	for (const std::string &f : o.files)
		for (const std::string &out : {frame_path(o, f), o.preview ? preview_path(o, f) : std::string(),
					       o.preview ? clip_path(o, f) : std::string(),
					       o.sheet ? sheet_path(o, f) : std::string()}) {
			auto it = out.empty() || stat(out.c_str(), &st) != 0 ? inputs.end()
									      : inputs.find({st.st_dev, st.st_ino});
			if (it != inputs.end())
				usage_error("'" + it->second + "' is an input, and " + out +
					    " would replace it as the output of '" + f + "'");
		}
	refuse_folders_of_inputs(o);
	auto it = o.report.empty() || stat(o.report.c_str(), &st) != 0 ? inputs.end()
									 : inputs.find({st.st_dev, st.st_ino});
	if (it != inputs.end())
		usage_error("'" + it->second + "' is an input, and --report " + o.report + " would replace it");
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

std::string clip_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".preview.mp4";
}

std::string sheet_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".sheet.png";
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

void hold_temporary(const std::string &path)
{
	sigset_t old = hold_signals();
	temporaries.push_back(path);
	let_signals(old);
}

void release_temporary(const std::string &path)
{
	sigset_t old = hold_signals();
	for (size_t i = temporaries.size(); i-- > 0;)
		if (temporaries[i] == path) {
			temporaries.erase(temporaries.begin() + i);
			break;
		}
	let_signals(old);
}

/* A folder of our own making holds only files: no deeper walk is needed. */
void remove_path(const std::string &path)
{
	if (unlink(path.c_str()) == 0 || errno != EISDIR)
		return;
	if (DIR *d = opendir(path.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				unlink((path + "/" + e->d_name).c_str());
		closedir(d);
	}
	rmdir(path.c_str());
}

void remove_temporaries()
{
	sigset_t old = hold_signals();
	while (!temporaries.empty()) {
		remove_path(temporaries.back());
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

void remove_temporaries_of(pid_t pid, const std::string &dir)
{
	std::string prefix = temporary_prefix(pid);
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d ? readdir(d) : nullptr)
		if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
			remove_path(dir + "/" + e->d_name);
	if (d)
		closedir(d);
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

/* ---- writing an output ------------------------------------------------------ */

/* A new file, created exclusively in dir and held: its descriptor, or -1 with
 * errno set and tmp "" (no name of ours to remove). */
static int create_temporary(const std::string &dir, std::string &tmp)
{
	tmp = temporary_template(dir);
	sigset_t old = hold_signals();
	int fd = mkstemp(&tmp[0]);
	if (fd >= 0)
		temporaries.push_back(tmp);
	let_signals(old);
	mode_t mask = umask(0);
	umask(mask);
	if (fd >= 0 && fchmod(fd, 0666 & ~mask) != 0) {
		int error = errno;
		close(fd);
		unlink(tmp.c_str());
		release_temporary(tmp);
		fd = -1;
		errno = error;
	}
	if (fd < 0)
		tmp.clear();
	return fd;
}

/* The temporary renamed over path, unless path is one of the inputs. */
static std::string put_in_place(const std::string &tmp, const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && input_files.count({st.st_dev, st.st_ino}))
		return "cannot write " + path + ": it is one of the inputs";
	sigset_t old = hold_signals();
	bool moved = rename(tmp.c_str(), path.c_str()) == 0;
	int error = errno;
	let_signals(old);
	return moved ? "" : "cannot write " + path + ": " + strerror(error);
}

/* The writer's result, then the temporary removed or put in place: "" or why not. */
static std::string finish(const std::string &tmp, const std::string &path, const std::string &failed)
{
	if (tmp.empty()) /* never made */
		return failed;
	std::string why = failed.empty() ? put_in_place(tmp, path) : failed;
	if (!why.empty())
		unlink(tmp.c_str());
	release_temporary(tmp);
	return why;
}

std::string begin_output(const std::string &path, std::string &tmp)
{
	int fd = create_temporary(folder_of(path), tmp);
	if (fd < 0)
		return "cannot write " + path + ": " + strerror(errno);
	close(fd);
	return "";
}

/* A writer given the temporary names it in its reasons: the line names the output. */
std::string end_output(const std::string &tmp, const std::string &path, const std::string &failed)
{
	std::string why = failed;
	for (size_t at = tmp.empty() ? std::string::npos : why.find(tmp); at != std::string::npos;
	     at = why.find(tmp, at + path.size()))
		why.replace(at, tmp.size(), path);
	return finish(tmp, path, why);
}

/* The frame file's bytes into fd, which is closed: "" or why not. */
static std::string write_codes(int fd, const std::string &path, const unsigned char *codes)
{
	std::string failed;
	size_t done = 0;
	while (done < static_cast<size_t>(frame_bytes) && failed.empty()) {
		ssize_t k = write(fd, codes + done, frame_bytes - done);
		if (k <= 0)
			failed = write_error(path, k < 0 ? errno : ENOSPC);
		else
			done += k;
	}
	if (close(fd) != 0 && failed.empty())
		failed = write_error(path, errno);
	return failed;
}

/* The frame file's bytes into a new temporary beside path: "" or why not. */
static std::string frame_into(const std::string &path, const unsigned char *codes, std::string &tmp)
{
	int fd = create_temporary(folder_of(path), tmp);
	return fd < 0 ? write_error(path, errno) : write_codes(fd, path, codes);
}

std::string write_new_frame(const std::string &path, const unsigned char *codes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	return fd < 0 ? write_error(path, errno) : write_codes(fd, path, codes);
}

std::string write_frame(const std::string &path, const unsigned char *codes)
{
	std::string tmp;
	std::string failed = frame_into(path, codes, tmp);
	return finish(tmp, path, failed);
}

/* The preview into a new temporary beside path. */
static std::string preview_into(const std::string &path, BITMAP *preview, std::string &tmp)
{
	int fd = create_temporary(folder_of(path), tmp);
	if (fd < 0)
		return write_error(path, errno);
	return write_png(fd, path, preview, 1); /* a tenth of the time of the best level, 25% larger */
}

/*
 * Both are written whole before either is put in place, the preview first: a
 * failure of either (a full disk, a name too long for the preview) leaves the
 * frame file and preview of an earlier run as they were.
 */
std::string write_still(const std::string &frame, const unsigned char *codes, const std::string &preview_to,
			BITMAP *preview)
{
	std::string frame_tmp, preview_tmp;
	std::string why = frame_into(frame, codes, frame_tmp);
	if (!preview_to.empty()) {
		if (why.empty())
			why = preview_into(preview_to, preview, preview_tmp);
		if (!preview_tmp.empty())
			why = finish(preview_tmp, preview_to, why);
	}
	return finish(frame_tmp, frame, why);
}
