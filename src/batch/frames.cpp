/*
 * A video's outputs: its frames as OUTDIR/<stem>/000001.pgf, 000002.pgf, ... (and
 * 000001.png ... with --preview), or with --stream all of them back to back in
 * OUTDIR/<stem>.pgf.
 *
 * Nothing is written in the target's place until the video is complete: the
 * frames go to a temporary folder (or file) beside it, held as a temporary, and
 * only then take the target's place.  An existing folder of that name is
 * replaced only when it holds nothing but frame files of an earlier run; any
 * other is left alone and the video fails.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "converter.h"

static mode_t current_umask()
{
	mode_t mask = umask(0);
	umask(mask);
	return mask;
}

/* "000001.pgf", or ".png" for its preview */
static std::string frame_name(int64_t number, const char *ext)
{
	char name[32];
	snprintf(name, sizeof name, "%06lld.%s", static_cast<long long>(number), ext);
	return name;
}

/* NNNNNN.pgf or NNNNNN.png (more digits past 999,999 frames) */
static bool is_frame_file(const char *name)
{
	size_t n = strlen(name), digits = 0;
	while (digits < n && name[digits] >= '0' && name[digits] <= '9')
		digits++;
	return digits >= 6 && n == digits + 4 && (strcmp(name + digits, ".pgf") == 0 || strcmp(name + digits, ".png") == 0);
}

/* Whether dir may be replaced: "" when it is missing or holds frame files alone,
 * else why not.  *exists tells which. */
static std::string replaceable(const std::string &dir, bool *exists)
{
	struct stat st;
	*exists = lstat(dir.c_str(), &st) == 0;
	if (!*exists)
		return errno == ENOENT ? "" : "cannot look at " + dir + ": " + strerror(errno);
	if (!S_ISDIR(st.st_mode))
		return dir + " exists and is no folder of frames: left alone";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return "cannot look into " + dir + ": " + strerror(errno);
	std::string stranger;
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !is_frame_file(e->d_name) &&
		    stranger.empty())
			stranger = e->d_name;
	closedir(d);
	if (!stranger.empty())
		return dir + " holds more than frames (" + stranger + "): left alone, nothing written";
	return "";
}

/* Removes a folder of frame files (and the temporaries of write_frame_file). */
static void remove_frames(const std::string &dir)
{
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				unlink((dir + "/" + e->d_name).c_str());
		closedir(d);
	}
	rmdir(dir.c_str());
}

/* ---- OUTDIR/<stem>/NNNNNN.pgf ------------------------------------------------ */

struct folder_sink : video_sink {
	std::string target, tmp, file;
	bool preview = false;

	std::string frame(const video_frame &f) override
	{
		std::string pgf = tmp + "/" + frame_name(f.number, "pgf");
		errno = 0;
		if (!write_frame_file(pgf.c_str(), f.codes))
			return "cannot write " + pgf + (errno ? std::string(": ") + strerror(errno) : "");
		if (preview && !write_preview(tmp + "/" + frame_name(f.number, "png"), f.preview))
			return "cannot write " + tmp + "/" + frame_name(f.number, "png");
		return "";
	}
	/* Into place: swapped with an earlier run's folder, which then goes. */
	std::string finish(int64_t) override
	{
		bool exists;
		std::string why = replaceable(target, &exists);
		if (!why.empty())
			return why;
		if (exists && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
			remove_frames(tmp);
		} else if (exists && (errno == EINVAL || errno == ENOSYS)) { /* no exchange here: one after the other */
			std::string old = tmp + ".old";
			hold_temporary(old);
			if (rename(target.c_str(), old.c_str()) != 0 || rename(tmp.c_str(), target.c_str()) != 0)
				return "cannot put " + target + " in place: " + strerror(errno);
			remove_frames(old);
			release_temporary(old);
		} else if (exists || rename(tmp.c_str(), target.c_str()) != 0) {
			return "cannot put " + target + " in place: " + strerror(errno);
		}
		release_temporary(tmp);
		return "";
	}
	void progress(int64_t done, int64_t expected) override
	{
		report_progress(done, expected);
	}
};

/* ---- OUTDIR/<stem>.pgf, every frame back to back ---------------------------------- */

struct stream_sink : video_sink {
	std::string target, tmp;
	FILE *out = nullptr;

	std::string frame(const video_frame &f) override
	{
		if (fwrite(f.codes, 1, frame_bytes, out) != static_cast<size_t>(frame_bytes))
			return "cannot write " + tmp + ": " + strerror(errno);
		return "";
	}
	std::string finish(int64_t) override
	{
		int ok = fflush(out) == 0;
		ok = fclose(out) == 0 && ok;
		out = nullptr;
		if (!ok || rename(tmp.c_str(), target.c_str()) != 0)
			return "cannot write " + target + ": " + strerror(errno);
		release_temporary(tmp);
		return "";
	}
	void progress(int64_t done, int64_t expected) override
	{
		report_progress(done, expected);
	}
};

/* ---- the video ---------------------------------------------------------------------- */

/* The frames written before the damage: kept in the target's place when nothing
 * was there, else dropped; either way the line says which. */
static std::string after_damage(video_sink &sink, const video_result &r, const std::string &target, bool exists)
{
	std::string why = r.why + "; ";
	std::string frames = r.frames == 1 ? "1 frame" : std::to_string(r.frames) + " frames";
	if (r.frames == 0)
		return why + "no frames written";
	if (exists)
		return why + frames + " before it not kept: " + target + " is left as it was";
	std::string failed = sink.finish(r.frames);
	if (!failed.empty())
		return why + frames + " before it not kept: " + failed;
	return why + frames + " before it kept in " + target;
}

static std::string read_into(const std::string &src, const options &o, video_sink &sink, const std::string &target,
			     bool exists)
{
	video_result r = read_video(src, o.video, sink);
	if (r.why.empty())
		return "";
	if (r.damaged && !stop_signal)
		return after_damage(sink, r, target, exists);
	return r.why;
}

static std::string convert_to_folder(const std::string &src, const options &o)
{
	folder_sink sink;
	sink.target = o.outdir + "/" + stem_of(src);
	sink.preview = o.preview;
	bool exists;
	std::string why = replaceable(sink.target, &exists);
	if (!why.empty())
		return why;
	sink.tmp = o.outdir + "/." + stem_of(src) + ".partial-XXXXXX";
	if (!mkdtemp(&sink.tmp[0]))
		return "cannot make a folder in " + o.outdir + ": " + strerror(errno);
	hold_temporary(sink.tmp);
	chmod(sink.tmp.c_str(), 0777 & ~current_umask()); /* as a folder made by mkdir */
	why = read_into(src, o, sink, sink.target, exists);
	if (!why.empty() && !stop_signal) {
		struct stat st;
		if (lstat(sink.tmp.c_str(), &st) == 0) /* not put in place */
			remove_frames(sink.tmp);
		release_temporary(sink.tmp);
	}
	return why;
}

static std::string convert_to_stream(const std::string &src, const options &o)
{
	stream_sink sink;
	sink.target = o.outdir + "/" + stem_of(src) + ".pgf";
	struct stat st;
	bool exists = lstat(sink.target.c_str(), &st) == 0;
	if (exists && !S_ISREG(st.st_mode))
		return sink.target + " exists and is no frame file: left alone";
	sink.tmp = o.outdir + "/." + stem_of(src) + ".pgf.partial-XXXXXX";
	int fd = mkstemp(&sink.tmp[0]);
	if (fd < 0)
		return "cannot write in " + o.outdir + ": " + strerror(errno);
	hold_temporary(sink.tmp);
	fchmod(fd, 0666 & ~current_umask()); /* as a file made by fopen */
	sink.out = fdopen(fd, "wb");
	if (!sink.out) {
		close(fd);
		unlink(sink.tmp.c_str());
		release_temporary(sink.tmp);
		return "out of memory";
	}
	std::string why = read_into(src, o, sink, sink.target, exists);
	if (sink.out)
		fclose(sink.out);
	if (!why.empty() && !stop_signal) {
		unlink(sink.tmp.c_str());
		release_temporary(sink.tmp);
	}
	return why;
}

std::string convert_video(const std::string &src, const options &o)
{
	return o.stream ? convert_to_stream(src, o) : convert_to_folder(src, o);
}
