/*
 * A video's outputs: its frames as OUTDIR/<stem>/000001.pgf, 000002.pgf, ..., or
 * with --stream all of them back to back in OUTDIR/<stem>.pgf; beside them the
 * look of the whole video (look.h): the preview clip OUTDIR/<stem>.preview.mp4
 * with --preview, the contact sheet OUTDIR/<stem>.sheet.png with --sheet, the
 * flicker figure as a note for the parent to print, and with --report its rows.
 *
 * Nothing is written in the outputs' places until the video is complete: the
 * frames go to a temporary folder (or file) beside their place, the clip and the
 * sheet to temporaries of their own, the report rows into memory, and only when
 * all are whole, every frame written is still there and the folder may be
 * replaced do they all take their places together (place.cpp).  An existing
 * folder of that name is replaced only when it holds nothing but frame files;
 * any other is left alone and the video fails, and what comes into it while it
 * is being replaced is kept.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "converter.h"
#include "fit.h"
#include "look.h"
#include "queue.h"

/* "000001.pgf" */
static std::string frame_name(int64_t number)
{
	char name[32];
	snprintf(name, sizeof name, "%06lld.pgf", static_cast<long long>(number));
	return name;
}

/* Whether dir may be replaced: "" when it is missing or holds frame files alone
 * (regular files of a frame's size), else why not.  *exists (when given) tells which. */
static std::string replaceable(const std::string &dir, bool *exists = nullptr)
{
	struct stat st;
	bool there = lstat(dir.c_str(), &st) == 0;
	if (exists)
		*exists = there;
	if (!there)
		return errno == ENOENT ? "" : "cannot look at " + dir + ": " + strerror(errno);
	if (!S_ISDIR(st.st_mode))
		return dir + " exists and is no folder of frames: left alone";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return "cannot look into " + dir + ": " + strerror(errno);
	std::string stranger;
	struct stat entry;
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && stranger.empty() &&
		    (!is_frame_file(e->d_name) || fstatat(dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
		     !S_ISREG(entry.st_mode) || entry.st_size != frame_bytes))
			stranger = e->d_name; /* a folder, a link or a file of another size by a frame's name too */
	closedir(d);
	if (!stranger.empty())
		return dir + " holds more than frames (" + stranger + "): left alone, nothing written";
	return "";
}

/* ---- the look of the whole video: preview clip, sheet, flicker ------------------ */

/* The colour error of a video's frames, counted on a thread of its own beside
 * the one that classifies them, where nothing asks for a frame's figures as it
 * comes (no report): for a video that decodes fast on many cores, classifying
 * and counting on one thread was the slowest stage.  The tally is of whole
 * numbers, so its figures are the same either way.  The tally and the cache are
 * the counting thread's while it runs (running()), and the caller's otherwise. */
struct error_counter {
	struct frame {
		std::vector<uint32_t> source; /* makecol32 pixels */
		std::vector<unsigned char> codes;
	};
	error_tally *tally = nullptr;
	error_cache *cache = nullptr;
	queue<std::unique_ptr<frame>> frames{8};
	std::vector<uint32_t> rgb; /* the counting thread's: a frame's source, 0xRRGGBB */
	std::thread counting;

	/* false where the thread cannot start: the caller counts, then */
	bool start(error_tally &t, error_cache &c)
	{
		tally = &t, cache = &c;
		try {
			rgb.resize(frame_bytes);
			counting = std::thread([this] { count_all(); });
		} catch (const std::exception &) {
			return false;
		}
		return true;
	}
	bool running() const { return counting.joinable(); }
	/* a frame to count; false (nothing taken) where it cannot be held or the thread has stopped */
	bool add(const uint32_t *source, const unsigned char *codes)
	{
		std::unique_ptr<frame> f;
		try {
			f.reset(new frame{{source, source + frame_bytes}, {codes, codes + frame_bytes}});
		} catch (const std::bad_alloc &) {
			return false;
		}
		return put_item(frames, std::move(f));
	}
	void count_all()
	{
		while (std::unique_ptr<frame> f = take_item(frames)) {
			pixels_to_rgb(f->source.data(), rgb.data(), frame_bytes);
			add_frame_error(*tally, *cache, rgb.data(), f->codes.data());
		}
		abandon_queue(frames); /* stopped early (a stop signal): the caller counts what comes */
	}
	/* every frame added counted, the thread gone */
	void finish()
	{
		if (!running())
			return;
		end_queue(frames, ending());
		counting.join();
	}
	~error_counter() { finish(); }
};

struct look_outputs {
	const options *o = nullptr;
	std::string src;
	output clip, sheet;
	preview_clip *clip_writer = nullptr; /* with --preview, once begun */
	contact_sheet kept;                  /* the sheet's frames, with --sheet */
	flicker_state flicker;
	FILE *report = nullptr; /* the --report rows of this video */
	char *report_text = nullptr;
	size_t report_size = 0;
	error_tally error;        /* the colour error of every frame */
	error_cache errors{video_error_cache_bits};
	std::vector<uint32_t> rgb = std::vector<uint32_t>(frame_bytes); /* a frame's source, 0xRRGGBB */
	error_counter counter;    /* counts the colour error where no report wants it a frame at a time */
	std::string scene_note;   /* --auto: the settings of the scene the next frame begins */
	std::vector<std::string> scene_lines; /* --auto: "frames 1 to 400: --color-mode ..." */

	std::string begin(int rate_num, int rate_den)
	{
		if (!o->report.empty() && !(report = open_memstream(&report_text, &report_size)))
			return "out of memory";
		flicker = start_flicker(report, src);
		kept = start_sheet();
		if (!report)
			counter.start(error, errors);
		if (!o->preview)
			return "";
		clip.path = clip_path(*o, src);
		return begin_clip_output(clip, o->side, rate_num, rate_den, &clip_writer);
	}
	std::string frame(const video_frame &f)
	{
		frames_stamp = add_stamp_frame(frames_stamp, f.codes);
		std::string row;
		if (!counter.running() || !counter.add(f.source, f.codes)) {
			counter.finish(); /* the tally back to this thread, so the frames stay counted in turn */
			pixels_to_rgb(f.source, rgb.data(), frame_bytes);
			row = add_frame_error_row(error, errors, rgb.data(), f.codes);
		}
		row += "," + scene_note;
		scene_note.clear();
		add_flicker_frame(flicker, f.codes, f.time, row);
		if (o->sheet)
			add_sheet_frame(kept, f.sampled, f.preview, f.number, f.time);
		return o->preview ? told_of_path(clip, add_clip_frame(clip_writer, f.sampled, f.preview)) : "";
	}
	/* The clip finished and the sheet written, each whole in its temporary and
	 * added to outs, the report rows ready: "" or why not. */
	std::string complete(std::vector<output *> &outs)
	{
		counter.finish();
		flicker_result(flicker); /* its last rows, before the report closes */
		bool rows = !report || ferror(report) == 0; /* a row that could not be written is lost */
		rows = (!report || fclose(report) == 0) && rows;
		report = flicker.report = nullptr;
		if (!rows)
			return "out of memory";
		if (o->preview) {
			std::string why = end_clip_output(clip, &clip_writer, frames_stamp);
			if (!why.empty())
				return why;
			outs.push_back(&clip);
		}
		if (o->sheet) {
			sheet.path = sheet_path(*o, src);
			std::string why = write_sheet_output(sheet, kept, frames_stamp);
			if (!why.empty())
				return why;
			outs.push_back(&sheet);
		}
		return "";
	}
	/* The whole video about to be put in place: its rows into the report first. */
	std::string add_rows() const
	{
		return report_text ? report_rows(std::string(report_text, report_size)) : "";
	}
	/* The video is in place: its flicker line. */
	void succeeded()
	{
		counter.finish();
		report_note(flicker_line(flicker_result(flicker)) + "; " + error_words(error));
		for (const std::string &line : scene_lines)
			report_note("--auto " + line);
	}
	~look_outputs()
	{
		if (report)
			fclose(report);
		free(report_text);
		abandon_clip(clip_writer); /* whatever is left of it */
		drop_output(clip);
		drop_output(sheet);
	}
};

/* What a video's frames go to here: commit() puts every output of the video in
 * place, also for the frames before damage; finish() is a whole video's end. */
struct batch_sink : video_sink {
	look_outputs look;
	bool whole = false; /* the video ended: its report rows go with it */

	virtual std::string commit(int64_t frames) = 0;
	std::string begin(int rate_num, int rate_den) override
	{
		return look.begin(rate_num, rate_den);
	}
	std::string finish(int64_t frames) override
	{
		whole = true;
		std::string why = commit(frames);
		if (why.empty())
			look.succeeded();
		return why;
	}
	void progress(int64_t done, int64_t expected) override
	{
		report_progress(done, expected);
	}
};

/* ---- OUTDIR/<stem>/NNNNNN.pgf ------------------------------------------------ */

struct folder_sink : batch_sink {
	output frames; /* the folder */

	std::string frame(const video_frame &f) override
	{
		std::string name = frame_name(f.number);
		std::string why = write_new_frame(frames.tmp + "/" + name, frames.path + "/" + name, f.codes);
		if (why.empty())
			return look.frame(f);
		std::string gone = check_output(frames);
		return gone.empty() ? why : gone;
	}
	/* Every frame written still there, whole: "" or why not. */
	std::string all_there(int64_t count) const
	{
		int dir = open(frames.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (dir < 0)
			return check_output(frames);
		int64_t whole = 0;
		struct stat st;
		for (int64_t n = 1; n <= count; n++)
			whole += fstatat(dir, frame_name(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
				 st.st_size == frame_bytes;
		close(dir);
		if (whole == count)
			return "";
		return "cannot put " + shown(frames) + " in place: " + std::to_string(count - whole) + " of its " +
		       std::to_string(count) + " frames were removed or changed while it was written";
	}
	/* Into place with the look, swapped with an earlier run's folder, whose
	 * frames then go. */
	std::string commit(int64_t count) override
	{
		std::vector<output *> outs = {&frames};
		std::string why = look.complete(outs);
		if (why.empty())
			why = all_there(count);
		if (why.empty())
			why = replaceable(frames.path);
		if (why.empty() && whole)
			why = look.add_rows();
		if (why.empty())
			why = put_in_place(outs);
		if (why.empty() && !frames.note.empty())
			report_note(frames.note);
		return why;
	}
};

/* ---- OUTDIR/<stem>.pgf, every frame back to back ---------------------------------- */

struct stream_sink : batch_sink {
	output stream;
	FILE *out = nullptr;

	std::string frame(const video_frame &f) override
	{
		if (fwrite(f.codes, 1, frame_bytes, out) != static_cast<size_t>(frame_bytes))
			return write_error(stream.path, errno ? errno : EIO);
		return look.frame(f);
	}
	std::string commit(int64_t count) override
	{
		errno = 0;
		bool ok = fflush(out) == 0;
		struct stat st;
		bool intact = ok && fstat(fileno(out), &st) == 0 && st.st_size == count * frame_bytes;
		ok = fclose(out) == 0 && ok;
		out = nullptr;
		if (!ok)
			return write_error(stream.path, errno ? errno : EIO);
		if (!intact)
			return "cannot put " + stream.path + " in place: it was changed while it was written";
		std::vector<output *> outs = {&stream};
		std::string why = look.complete(outs);
		if (why.empty() && whole)
			why = look.add_rows();
		return why.empty() ? put_in_place(outs) : why;
	}
};

/* ---- the video ---------------------------------------------------------------------- */

/* "3 decoding errors, the first at frame 104 (4.160 s): h264: ..." */
static std::string decoding_errors_line(const video_result &r)
{
	if (r.decoding_errors == 1)
		return "1 decoding error " + r.first_error;
	return std::to_string(r.decoding_errors) + " decoding errors, the first " + r.first_error;
}

/* The frames written before the damage: kept in the target's place when nothing
 * was there, else dropped; either way the line says which. */
static std::string after_damage(batch_sink &sink, const video_result &r, const std::string &target, bool exists)
{
	std::string why = r.why + "; ";
	std::string frames = r.frames == 1 ? "1 frame" : std::to_string(r.frames) + " frames";
	if (r.frames == 0)
		return why + "no frames written";
	if (exists)
		return why + frames + " before it not kept: " + target + " is left as it was";
	std::string failed = sink.commit(r.frames);
	if (!failed.empty())
		return why + frames + " before it not kept: " + failed;
	return why + frames + " before it kept in " + target;
}

static std::string read_into(const std::string &src, const options &o, batch_sink &sink, const std::string &target,
			     bool exists)
{
	sink.look.o = &o;
	sink.look.src = src;
	video_choice c = o.video;
	c.most_bytes = video_allowance();
	fitted_scenes *scenes = o.fit ? start_scenes(sink, &sink.look.scene_note, &sink.look.scene_lines) : nullptr;
	video_result r = read_video(src, c, scenes ? scenes_sink(scenes) : sink);
	if (scenes && r.end == video_end::damaged && r.frames > 0 && !stop_signal) {
		std::string why = end_scenes(scenes);
		if (!why.empty())
			r.why += "; " + why, r.end = video_end::failed;
	}
	free_scenes(scenes);
	if (r.why.empty() && r.decoding_errors > 0)
		report_note(decoding_errors_line(r));
	if (r.why.empty() && !r.jump.empty())
		report_note(r.jump);
	if (r.why.empty())
		return "";
	if (r.end == video_end::damaged && !stop_signal)
		return after_damage(sink, r, target, exists);
	return r.why;
}

static std::string convert_to_folder(const std::string &src, const options &o)
{
	folder_sink sink;
	sink.frames.path = o.outdir + "/" + stem_of(src);
	bool exists;
	std::string why = replaceable(sink.frames.path, &exists);
	if (!why.empty())
		return why;
	if (!create_output_folder(sink.frames))
		return cannot_create(sink.frames);
	why = read_into(src, o, sink, sink.frames.path, exists);
	drop_output(sink.frames); /* unless put in place */
	return why;
}

static std::string convert_to_stream(const std::string &src, const options &o)
{
	stream_sink sink;
	sink.stream.path = frame_path(o, src);
	struct stat st;
	bool exists = lstat(sink.stream.path.c_str(), &st) == 0;
	if (exists && !S_ISREG(st.st_mode))
		return sink.stream.path + " exists and is no frame file: left alone";
	int fd = create_output(sink.stream);
	if (fd < 0)
		return cannot_create(sink.stream);
	sink.out = fdopen(fd, "wb");
	if (!sink.out) {
		close(fd);
		drop_output(sink.stream);
		return "out of memory";
	}
	std::string why = read_into(src, o, sink, sink.stream.path, exists);
	if (sink.out)
		fclose(sink.out);
	drop_output(sink.stream); /* unless put in place */
	return why;
}

std::string convert_video(const std::string &src, const options &o)
{
	return o.stream ? convert_to_stream(src, o) : convert_to_folder(src, o);
}
