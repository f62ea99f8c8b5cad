/*
 * The video floor for a program that loads it (the batch converter): the calls
 * of video.h, each handed to quillmoss-video.so, which is loaded on the first
 * one.  A run of stills never loads the FFmpeg libraries, which take a process
 * 50 ms and 40 MB before it does anything.
 *
 * The module is looked for beside the program (a build tree) and then where
 * cmake --install puts it, relative to the program; never on a search path.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "calls.h"

static const video_calls *calls;  /* the module's table, once loaded */
static std::string load_failure;  /* why it could not be, once tried */

static std::string program_dir()
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return ".";
	std::string path(self, n);
	return path.substr(0, path.rfind('/'));
}

static const video_calls *floor_calls()
{
	if (calls || !load_failure.empty())
		return calls;
	std::string dir = program_dir(), tried;
	for (const std::string &path : {dir + "/quillmoss-video.so", dir + "/" QM_MODULE_DIR "/quillmoss-video.so"}) {
		if (access(path.c_str(), F_OK) != 0)
			continue;
		void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		auto table = module ? reinterpret_cast<const video_calls *(*)()>(dlsym(module, VIDEO_CALLS_NAME))
				    : nullptr;
		if (table)
			return calls = table();
		const char *why = dlerror();
		tried = why ? why : path + " has no table of calls";
	}
	load_failure = tried.empty() ? "quillmoss-video.so is not installed beside the program" : tried;
	return nullptr;
}

std::string load_video_floor()
{
	return floor_calls() ? "" : load_failure;
}

bool is_video_name(const std::string &path)
{
	return floor_calls() && calls->is_video_name(path);
}

uint64_t video_decode_cost(const std::string &path)
{
	return floor_calls() ? calls->video_decode_cost(path) : 0;
}

video_reader *open_video(const std::string &path, const video_choice &c, std::string &why)
{
	if (floor_calls())
		return calls->open_video(path, c, why);
	why = "cannot read videos: " + load_failure;
	return nullptr;
}

/* The rest are called only on what the calls above made, so the module is there. */
video_info video_info_of(const video_reader *r) { return calls->video_info_of(r); }
bool next_video_frame(video_reader *r, video_frame &f, std::string &why) { return calls->next_video_frame(r, f, why); }
void close_video(video_reader *r)
{
	if (r)
		calls->close_video(r);
}
int64_t decoding_errors_of(video_reader *r, std::string *reason, std::string *where)
{
	return calls->decoding_errors_of(r, reason, where);
}

bool parse_rate(const std::string &text, int *num, int *den)
{
	return floor_calls() && calls->parse_rate(text, num, den);
}

std::string refuse_opening_filters(const std::string &graph)
{
	return floor_calls() ? calls->refuse_opening_filters(graph) : "";
}

preview_clip *open_clip(const std::string &path, bool side, int rate_num, int rate_den, std::string &why)
{
	if (floor_calls())
		return calls->open_clip(path, side, rate_num, rate_den, why);
	why = "cannot write preview clips: " + load_failure;
	return nullptr;
}
std::string add_clip_frame(preview_clip *c, BITMAP *source, BITMAP *preview)
{
	return calls->add_clip_frame(c, source, preview);
}
std::string close_clip(preview_clip *c) { return calls->close_clip(c); }
void abandon_clip(preview_clip *c)
{
	if (c)
		calls->abandon_clip(c);
}
