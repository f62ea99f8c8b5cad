/*
 * A video's outputs: its frames as OUTDIR/<stem>/000001.pgf, 000002.pgf, ..., or
 * with --stream all of them back to back in OUTDIR/<stem>.pgf; beside them the
 * look of the whole video (look.h): the preview clip OUTDIR/<stem>.preview.mp4
 * with --preview, the contact sheet OUTDIR/<stem>.sheet.png with --sheet, the
 * flicker figure as a note for the parent to print, and with --report its rows.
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
#include "look.h"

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

/* NNNNNN.pgf, or NNNNNN.png as earlier runs wrote beside them (more digits past 999,999 frames) */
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

/* ---- the look of the whole video: preview clip, sheet, flicker ------------------ */

struct look_outputs {
	const options *o = nullptr;
	std::string src, clip_tmp;
	std::string rows; /* the --report rows of this video */
	FILE *report = nullptr;
	char *report_text = nullptr;
	size_t report_size = 0;

	std::string begin(int rate_num, int rate_den)
	{
		if (!o->report.empty() && !(report = open_memstream(&report_text, &report_size)))
			return "out of memory";
		start_flicker(report, src);
		if (o->sheet)
			start_sheet();
		if (!o->preview)
			return "";
		std::string why = begin_output(clip_path(*o, src), clip_tmp);
		if (why.empty())
			why = clip_failed(open_clip(clip_tmp, o->side, rate_num, rate_den));
		return why;
	}
	/* The clip's reason, told of the clip's own name, not of its temporary's. */
	std::string clip_failed(std::string why) const
	{
		if (why.empty())
			return why;
		size_t at = why.find(clip_tmp);
		if (at != std::string::npos)
			return why.replace(at, clip_tmp.size(), clip_path(*o, src));
		return clip_path(*o, src) + ": " + why;
	}
	std::string frame(const video_frame &f)
	{
		add_flicker_frame(f.codes, f.time);
		if (o->sheet)
			add_sheet_frame(f.sampled, f.preview, f.number, f.time);
		return o->preview ? clip_failed(add_clip_frame(f.sampled, f.preview)) : "";
	}
	/* The clip, the sheet and the report rows put in place, the flicker noted. */
	std::string finish()
	{
		std::string why;
		if (o->preview) {
			why = clip_failed(close_clip());
			why = end_output(clip_tmp, clip_path(*o, src), why);
			clip_tmp.clear();
		}
		if (why.empty() && o->sheet) {
			std::string tmp;
			why = begin_output(sheet_path(*o, src), tmp);
			if (why.empty())
				why = end_output(tmp, sheet_path(*o, src), write_sheet(tmp));
		}
		if (why.empty() && report)
			why = append_report();
		if (why.empty())
			report_note(flicker_line(flicker_result()));
		return why;
	}
	/* This video's rows at the end of the report, in one write, so that videos
	 * finishing in other workers at the same time do not mix their rows. */
	std::string append_report()
	{
		if (fclose(report) != 0)
			return "out of memory";
		report = nullptr;
		int fd = open(o->report.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
		ssize_t k = fd < 0 ? -1 : write(fd, report_text, report_size);
		int error = errno;
		if (fd >= 0 && close(fd) != 0 && k >= 0)
			k = -1, error = errno;
		if (k != static_cast<ssize_t>(report_size))
			return "cannot write " + o->report + ": " + strerror(k < 0 ? error : ENOSPC);
		return "";
	}
	~look_outputs()
	{
		if (report)
			fclose(report);
		free(report_text);
		if (!clip_tmp.empty()) { /* the video failed: no clip */
			abandon_clip();
			end_output(clip_tmp, clip_path(*o, src), "failed");
		}
	}
};

/* ---- OUTDIR/<stem>/NNNNNN.pgf ------------------------------------------------ */

struct folder_sink : video_sink {
	std::string target, tmp;
	look_outputs look;

	std::string begin(int rate_num, int rate_den) override
	{
		return look.begin(rate_num, rate_den);
	}
	std::string frame(const video_frame &f) override
	{
		std::string why = write_new_frame(tmp + "/" + frame_name(f.number, "pgf"), f.codes);
		return why.empty() ? look.frame(f) : why;
	}
	/* Into place: swapped with an earlier run's folder, which then goes. */
	std::string finish(int64_t) override
	{
		std::string why = look.finish();
		if (!why.empty())
			return why;
		bool exists;
		why = replaceable(target, &exists);
		if (!why.empty())
			return why;
		if (exists && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
			remove_path(tmp);
		} else if (exists && (errno == EINVAL || errno == ENOSYS)) { /* no exchange here: one after the other */
			std::string old = tmp + "o";
			hold_temporary(old);
			if (rename(target.c_str(), old.c_str()) != 0 || rename(tmp.c_str(), target.c_str()) != 0)
				return "cannot put " + target + " in place: " + strerror(errno);
			remove_path(old);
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
	look_outputs look;

	std::string begin(int rate_num, int rate_den) override
	{
		return look.begin(rate_num, rate_den);
	}
	std::string frame(const video_frame &f) override
	{
		if (fwrite(f.codes, 1, frame_bytes, out) != static_cast<size_t>(frame_bytes))
			return "cannot write " + target + ": " + strerror(errno ? errno : EIO);
		return look.frame(f);
	}
	std::string finish(int64_t) override
	{
		errno = 0;
		bool ok = fflush(out) == 0;
		ok = fclose(out) == 0 && ok;
		out = nullptr;
		if (!ok)
			return "cannot write " + target + ": " + strerror(errno ? errno : EIO);
		std::string why = look.finish();
		return end_output(tmp, target, why);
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
	sink.look.o = &o;
	sink.look.src = src;
	bool exists;
	std::string why = replaceable(sink.target, &exists);
	if (!why.empty())
		return why;
	sink.tmp = temporary_template(o.outdir);
	if (!mkdtemp(&sink.tmp[0]))
		return "cannot make a folder in " + o.outdir + ": " + strerror(errno);
	hold_temporary(sink.tmp);
	chmod(sink.tmp.c_str(), 0777 & ~current_umask()); /* as a folder made by mkdir */
	why = read_into(src, o, sink, sink.target, exists);
	if (!why.empty() && !stop_signal) {
		struct stat st;
		if (lstat(sink.tmp.c_str(), &st) == 0) /* not put in place */
			remove_path(sink.tmp);
		release_temporary(sink.tmp);
	}
	return why;
}

static std::string convert_to_stream(const std::string &src, const options &o)
{
	stream_sink sink;
	sink.target = frame_path(o, src);
	sink.look.o = &o;
	sink.look.src = src;
	struct stat st;
	bool exists = lstat(sink.target.c_str(), &st) == 0;
	if (exists && !S_ISREG(st.st_mode))
		return sink.target + " exists and is no frame file: left alone";
	sink.tmp = temporary_template(o.outdir);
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
