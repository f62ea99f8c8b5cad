/*
 * OUTDIR: made with its parents before any work, and remembered as made, so that
 * an output whose OUTDIR was removed or replaced during the run fails saying so
 * instead of going into another folder of that name.
 */
#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "batch.h"

static std::string outdir;      /* OUTDIR as the run made it, "" before */
static struct stat outdir_made; /* ... and which folder that was */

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

std::string outdir_changed(const std::string &path)
{
	struct stat st;
	if (outdir.empty() || folder_of(path) != outdir)
		return "";
	if (lstat(outdir.c_str(), &st) == 0 && st.st_dev == outdir_made.st_dev && st.st_ino == outdir_made.st_ino)
		return "";
	return outdir + " was removed or replaced during the run";
}
