/*
 * What the batch converter writes: the names of its outputs, the folders they go
 * in, the preview picture, and the temporaries that are not yet in place.  A
 * frame file is written by the window's own write_frame_file (image.cpp).
 *
 * Every output is first written under a temporary name and renamed only once
 * complete.  The temporaries are held here, so that a run stopped by SIGINT or
 * SIGTERM removes them before it exits.
 */
#include <allegro.h>
#include <loadpng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "batch.h"

volatile sig_atomic_t stop_signal = 0;

static std::vector<std::string> temporaries; /* held by this process, newest last */

std::string stem_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	size_t dot = base.rfind('.');
	return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

/* Two inputs with one stem would write the same frame: refuse before any work. */
void refuse_clashes(const options &o)
{
	std::map<std::string, std::string> seen;
	for (const std::string &f : o.files) {
		auto [it, fresh] = seen.emplace(stem_of(f), f);
		if (!fresh)
			usage_error("'" + it->second + "' and '" + f + "' would both become " + o.outdir + "/" +
				    it->first + ".pgf");
	}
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

/* The preview picture, written beside the frame the same careful way.  As 24-bit
 * RGB: the preview's pixels carry no alpha, which a 32-bit PNG would take for
 * fully transparent. */
bool write_preview(const std::string &path, BITMAP *preview)
{
	std::string tmp = path + ".partial-" + std::to_string(getpid());
	BITMAP *rgb = create_bitmap_ex(24, preview->w, preview->h);
	if (!rgb)
		return false;
	blit(preview, rgb, 0, 0, 0, 0, preview->w, preview->h);
	hold_temporary(tmp);
	bool ok = save_png(tmp.c_str(), rgb, nullptr) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
	destroy_bitmap(rgb);
	if (!ok)
		unlink(tmp.c_str());
	release_temporary(tmp);
	return ok;
}

/* ---- temporaries and stop signals ------------------------------------------ */

void hold_temporary(const std::string &path)
{
	temporaries.push_back(path);
}

void release_temporary(const std::string &path)
{
	for (size_t i = temporaries.size(); i-- > 0;)
		if (temporaries[i] == path) {
			temporaries.erase(temporaries.begin() + i);
			return;
		}
}

/* A folder of our own making holds only files: no deeper walk is needed. */
static void remove_path(const std::string &path)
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
	while (!temporaries.empty()) {
		remove_path(temporaries.back());
		temporaries.pop_back();
	}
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
}
