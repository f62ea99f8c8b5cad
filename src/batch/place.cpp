/*
 * An output of one input: made as a temporary beside its place (temporaries.cpp),
 * written whole, then put in place with the input's other outputs when all of them
 * are complete, or none of them is.  An earlier version taken out of its place
 * goes only as far as it is ours: a folder loses its frame files, and anything
 * else that came into it goes back where it was put.  Never through a link: a
 * rename replaces the name, not what it points to.  Also here: the file with no
 * name that a still's frame file alone is written into, linked to a new name.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "batch.h"

std::string shown(const output &out)
{
	return out.path + (out.folder ? "/" : "");
}

/* out's temporary as made: false with errno set, the temporary gone */
static bool note_made(output &out, int fd)
{
	struct stat st;
	if ((fd >= 0 ? fstat(fd, &st) : lstat(out.tmp.c_str(), &st)) == 0) {
		out.dev = st.st_dev;
		out.ino = st.st_ino;
		return true;
	}
	int error = errno;
	remove_own(out.tmp);
	release_temporary(out.tmp);
	out.tmp.clear();
	errno = error;
	return false;
}

int create_output(output &out)
{
	out.folder = false;
	int fd = make_temporary(folder_of(out.path), false, out.tmp);
	if (fd >= 0 && !note_made(out, fd)) {
		int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

bool create_output_folder(output &out)
{
	out.folder = true;
	return make_temporary(folder_of(out.path), true, out.tmp) >= 0 && note_made(out, -1);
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

std::string cannot_create(const output &out)
{
	int error = errno;
	std::string gone = outdir_changed(out.path);
	return gone.empty() ? write_error(shown(out), error) : "cannot write " + shown(out) + ": " + gone;
}

std::string told_of_path(const output &out, std::string why)
{
	size_t at = out.tmp.empty() ? std::string::npos : why.find(out.tmp);
	if (why.empty() || at == std::string::npos)
		return why.empty() ? why : out.path + ": " + why;
	return why.replace(at, out.tmp.size(), out.path);
}

/* The clash check before the run has made sure that no input is at any output's
 * place, so the place itself needs no look here. */
std::string check_output(const output &out)
{
	struct stat st;
	std::string in_place = "cannot put " + shown(out) + " in place: ", gone = outdir_changed(out.path);
	if (!gone.empty())
		return in_place + gone;
	if (lstat(out.tmp.c_str(), &st) != 0 || st.st_dev != out.dev || st.st_ino != out.ino)
		return in_place + "what was being written was removed or replaced during the run";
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

int create_unnamed(const std::string &path)
{
	return open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

/* Through the descriptor's link in /proc, which any user may follow to link a
 * file of O_TMPFILE (AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH). */
bool link_new(int fd, const std::string &path)
{
	if (orphaned()) {
		errno = ECANCELED;
		return false;
	}
	char from[32];
	snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
	return linkat(AT_FDCWD, from, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

/* how an output was put in place, and where its earlier version went */
enum { placed_new = 1, placed_swapped, placed_aside };

static std::string aside_of(const output &out)
{
	return out.tmp + "o"; /* not of the temporaries' pattern: no later run removes it */
}

/* out's temporary into its place: as a new name where nothing is there.  An
 * earlier one there changes names with it, so that it can come back; where the
 * file system cannot swap two names it is moved aside first, and brought back if
 * the new one cannot follow: the earlier result is never lost.  "" or why not. */
static std::string swap_in(output &out)
{
	const char *tmp = out.tmp.c_str(), *path = out.path.c_str();
	std::string aside = aside_of(out);
	std::string why = out.folder ? "cannot put " + shown(out) + " in place: " : "cannot write " + out.path + ": ";
	struct stat st;
	out.placed = 0;
	if (rename_new(tmp, path) == 0) {
		out.placed = placed_new;
	} else if (errno != EEXIST || lstat(path, &st) != 0) {
		/* why as the rename or the look said */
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
	if (orphaned())
		return "not put in place: the run it was converted for is gone";
	for (output *out : outs) {
		std::string why = check_output(*out);
		if (!why.empty())
			return why;
	}
	std::string why;
	size_t placed = 0;
	while (placed < outs.size() && (why = swap_in(*outs[placed])).empty())
		placed++;
	if (!why.empty())
		while (placed-- > 0)
			if (!swap_back(*outs[placed]))
				why += "; " + shown(*outs[placed]) + " could not be put back as it was: " + strerror(errno);
	if (why.empty())
		for (output *out : outs)
			retire(*out);
	return why;
}
