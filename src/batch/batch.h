/*
 * quillmoss-batch: the window's conversion for whole sequences of frames.
 *
 * The run (main.cpp) reads the command line (options.cpp), refuses outputs that
 * would clash (clashes.cpp), makes OUTDIR (folders.cpp), starts a pool of worker
 * processes (workers.cpp) and hands them the inputs, stills a few at a time.
 * A worker converts each input (convert.cpp): a reader of the core fills the 160 x 96
 * frame from the source, the classifier of the window turns it into codes, and
 * its outputs are written (writers.cpp, png_write.cpp, sheet.cpp) into
 * temporaries (temporaries.cpp) that are put in place together or not at all
 * (place.cpp), under the names of names.cpp: the frame file, the preview, a
 * video's folder or stream of frames (frames.cpp), its preview clip and contact
 * sheet; frame files given as inputs are drawn again (pgf_input.cpp).  A video
 * is read frame by frame through the video floor (video.h).  The parent counts
 * and prints (progress.cpp) and writes the --report file (report.cpp).
 *
 * This header declares what those units share; the floors below are declared in
 * converter.h and look.h (core) and video.h.  Start reading main.cpp.
 */
#ifndef BATCH_H
#define BATCH_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "converter.h"
#include "frame_file.h"
#include "settings.h"
#include "stills.h"
#include "toolbox.h"
#include "look.h"
#include "frame_rate.h"
#include "stop.h"
#include "video.h"

struct BITMAP;

/* An input as the run found it before any work: stat()'s answer (links
 * followed), the one look the parent takes at it. */
struct input_found {
	bool there = false; /* stat() answered */
	dev_t dev = 0;
	ino_t ino = 0;
	off_t size = 0;
};

/* The names in OUTDIR as the run began, read once: an output not among them is
 * not there to be looked at.  An OUTDIR that cannot be read has every name. */
struct outdir_names {
	bool unread = false;
	std::set<std::string> names;
	bool count(const std::string &name) const { return unread || names.count(name); }
};

/* the command line (options.cpp) */
struct options {
	std::string outdir;              /* -o: where the outputs go */
	int jobs = 0;                    /* -j: worker processes; 0 until parse() fills it in */
	bool preview = false;            /* --preview: also the frame in the preview colours */
	bool quiet = false;              /* --quiet: errors only */
	bool stream = false;             /* --stream: a video's frames back to back in OUTDIR/<stem>.pgf */
	video_choice video;              /* the frames taken from each video */
	bool side = false;               /* --preview=side: a video's preview clip shows the source beside it */
	bool sheet = false;              /* --sheet: a video's contact sheet, OUTDIR/<stem>.sheet.png */
	std::string report;              /* --report: the flicker of every video's frames, as CSV; "" for none */
	bool fit = false;                /* --auto: the classifier's settings fitted to each scene */
	uint64_t max_memory = 0;         /* --max-memory: bytes all workers' decodes may take at once; 0 until parse() */
	std::vector<std::string> files;  /* the inputs, in the order given; folders and lists expanded */
	std::vector<struct input_found> found; /* each of files as parse() found it */
	bool recursive = false;          /* -r: a folder's subfolders are looked into too */
	std::vector<std::string> skipped;         /* files in the folders given that are neither stills nor videos */
	std::vector<std::string> not_looked_into; /* without -r: the subfolders of the folders given */
	std::string no_videos;           /* why no video can be read, when files in the folders given may be some */
	enum class asked { run, help, version } asked = asked::run; /* --help or --version: only that is printed */
	outdir_names there;              /* OUTDIR's names before any work (refuse_clashes) */
};
/* A bad command line: thrown by usage_error with the reason, printed by the run, which ends with status 2. */
struct usage_fault {
	std::string why;
};
options parse(int argc, char **argv); /* throws usage_fault */
[[noreturn]] void usage_error(const std::string &why);
std::string usage_text(); /* --help's */
extern const char version_text[]; /* --version's line */

/* the run's words on stderr (say.cpp), printed by the parent alone */
void say(const std::string &line);       /* "quillmoss-batch: <line>" */
void say_live(const std::string &text);  /* a terminal's one line, drawn again in place */
void end_live(bool keep);                /* that line kept (a newline after it) or wiped */
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2))); /* snprintf's text */

/* the names of the outputs (names.cpp): only these, and the --report file */
std::string stem_of(const std::string &path);     /* "dir/0001.png" -> "0001" */
std::string frame_path(const options &o, const std::string &src);   /* OUTDIR/<stem>.pgf */
std::string preview_path(const options &o, const std::string &src); /* OUTDIR/<stem>.preview.png */
std::string clip_path(const options &o, const std::string &src);    /* OUTDIR/<stem>.preview.mp4 */
std::string sheet_path(const options &o, const std::string &src);   /* OUTDIR/<stem>.sheet.png */
bool is_frame_file(const char *name);              /* NNNNNN.pgf, the one file of ours in a video's folder */
/* (clashes.cpp) exits 2 when two outputs (the report among them) share a name,
 * an output is an input, or the report would replace a file that is no report of ours */
void refuse_clashes(options &o); /* ... and reads OUTDIR's names into o.there */
bool is_report_of_ours(const std::string &path);  /* a regular file opening with the report's header */
/* OUTDIR (folders.cpp) */
bool make_folders(const std::string &dir);         /* mkdir -p; false with errno set */
void note_outdir(const std::string &dir);          /* OUTDIR as made: its removal fails what goes in it */
/* why an output at path cannot go into OUTDIR, removed or replaced since it was made; "" while it is there */
std::string outdir_changed(const std::string &path);
/* the frame files (writers.cpp) */
std::string write_error(const std::string &path, int error); /* "cannot write path: errno text" (png_write.cpp) */
/* a frame file made new at path in a folder of the run's own (a video's
 * temporary one): created exclusively, written whole; reasons name shown */
std::string write_new_frame(const std::string &path, const std::string &shown, const unsigned char *codes);
/* A still's frame file and, when preview_to is not "", its preview, put in place
 * together or not at all: "" or why not. */
std::string write_still(const std::string &frame, const unsigned char *codes, const std::string &preview_to,
			BITMAP *preview);
/* PNG files (png_write.cpp): bmp as 24-bit RGB at zlib's level into fd, which is
 * closed, its last chunk the stamp of the frames it shows: "" or why not, naming path */
std::string write_png(int fd, const std::string &path, BITMAP *bmp, int level, uint64_t stamp);

/*
 * An output of one input being written (place.cpp): a temporary made exclusively
 * beside path and held, put in place with the input's other outputs when all are
 * complete, or dropped.  Reasons name path, never the temporary.
 */
struct output {
	std::string path;     /* where it goes: OUTDIR/<stem>.pgf, OUTDIR/<stem> (a folder), ... */
	std::string tmp;      /* its temporary; "" when none is held */
	bool folder = false;  /* a folder of frame files */
	dev_t dev = 0;        /* the temporary as made, to tell it from one put in its place */
	ino_t ino = 0;
	int placed = 0;       /* how put_in_place moved it (place.cpp) */
	std::string note;     /* after put_in_place: what came into an earlier folder, and where it is kept */
};
std::string shown(const output &out);   /* path, "/"-ended for a folder: the output as the user has it */
int create_output(output &out);         /* a file: its descriptor, or -1 with errno set */
bool create_output_folder(output &out); /* a folder: false with errno set */
std::string cannot_create(const output &out); /* why either failed, from errno: "cannot write path: ..." */
/* why (from a library given out's temporary by name) told of out's own path:
 * the temporary's name in it replaced, else the path put before it; "" stays "" */
std::string told_of_path(const output &out, std::string why);
std::string check_output(const output &out); /* "" while its temporary and OUTDIR are the ones made */
/* All of them in place, each swapped with its earlier version, which then goes
 * (a folder's frame files alone), or none: "" or why not. */
std::string put_in_place(const std::vector<output *> &outs);
void drop_output(output &out);          /* the temporary removed, if one is held */
/* A file with no name yet (O_TMPFILE) in path's folder, which a run that stops
 * or is killed leaves nothing of: its descriptor, or -1 with errno set where the
 * file system or kernel makes none.  link_new gives it path as a new name, never
 * over anything there: false with errno set (EEXIST when path is there). */
int create_unnamed(const std::string &path);
bool link_new(int fd, const std::string &path);

/* the --report file (report.cpp): its temporary made at the start, the rows of
 * each video added by the parent before the video is put in place, put in place
 * at the end */
std::string start_report(const std::string &path); /* "" or why not */
/* rows written whole at the report's end (*at: where they begin): false, the
 * report failed and nothing of them left, when they cannot be */
bool add_report_rows(const std::string &rows, off_t *at);
bool drop_report_rows(off_t at, size_t n);         /* rows added at at taken out again: false if they cannot be */
std::string finish_report();                       /* "" or why not; "" without --report */
void forget_report();                              /* in a new worker: the parent's alone */

/* Temporaries (temporaries.cpp): every file or folder this process is writing
 * and has not yet put in place, so that a run that stops early leaves none of
 * them behind. */
/* A new file (its descriptor) or folder (0) in dir, ".qm-<pid>-XXXXXX", made
 * exclusively and held, its name in name; -1 with errno set. */
int make_temporary(const std::string &dir, bool folder, std::string &name);
void release_temporary(const std::string &path); /* no longer held: put in place, or removed */
void remove_temporaries();                       /* all this process holds */
bool remove_own(const std::string &path);        /* a file, or a folder's frame files and then it: true when gone */
void catch_stop_signals();                       /* the handler only sets stop_signal; SIGXFSZ ignored */
void remove_temporaries_of(pid_t pid, const std::string &dir);
size_t remove_leftovers(const std::string &dir); /* of this user's runs that are gone: how many went */
void forget_parents_outputs();                   /* in a new worker */

/* a video's outputs (frames.cpp): "" when converted, else why not */
std::string convert_video(const std::string &src, const options &o);

/* --auto for a video (scenes.cpp): its frames held back until their scene ends,
 * then classified with the settings fitted to it and passed on to inner; the
 * settings of a scene into *note before its first frame is passed on, and its
 * line ("frames 1 to 400: --color-mode ...") into lines. */
struct fitted_scenes;
fitted_scenes *start_scenes(video_sink &inner, std::string *note, std::vector<std::string> *lines);
video_sink &scenes_sink(fitted_scenes *s);
std::string end_scenes(fitted_scenes *s); /* the frames still held passed on: "" or why not */
void free_scenes(fitted_scenes *s);       /* null is fine */

/* a frame file or a stream of them drawn again (pgf_input.cpp): "" or why not */
std::string convert_pgf(const std::string &src, const options &o);

/* The stamp of the frames a preview or sheet shows (stamps.cpp), kept at its end */
constexpr uint64_t stamp_start = 0xcbf29ce484222325ULL; /* of no frames */
extern uint64_t frames_stamp;  /* of the frames of the input being converted, set by its converter */
uint64_t add_stamp_frame(uint64_t stamp, const unsigned char *codes); /* ... and this frame */
std::string stamp_text(uint64_t stamp);                               /* 16 hex digits */
/* Whether a still's stamp is made as it is converted: with --preview, or where
 * OUTDIR held its preview as the run began; the run makes the others' from their
 * frame files, if their previews came after all (main.cpp). */
bool still_stamp_made(const options &o, const std::string &src);
std::string append_clip_stamp(const output &clip, uint64_t stamp);    /* to the clip's temporary: "" or why not */
bool stamped(const std::string &path, uint64_t stamp); /* the file at path ends with this stamp */

/* one input, in a worker (convert.cpp): "" when converted, else why not */
std::string convert_one(const std::string &src, const options &o);
void report_progress(int64_t done, int64_t expected); /* a video's frames so far (workers.cpp) */
/* Before a still is decoded: its decode within the memory budget, waiting for
 * room if need be; false when the run stops meanwhile (workers.cpp). */
bool wait_for_memory(const std::string &path);
still_gate memory_gate(); /* the same for read_still, which samples a BMP without it where it can */
/* What a video's decode may take in a worker, however its pictures grow: its
 * share of the memory budget, at least what its header's pictures take (the
 * reader holds it to that); 0 outside the pool (workers.cpp). */
uint64_t video_allowance();
void report_note(const std::string &line);            /* a line about the input, printed by the parent */
/* A video's --report rows, added by the parent before the video is put in place:
 * "" when they are in the report, else why not (and nothing may be put in place). */
std::string report_rows(const std::string &rows);

/* In a worker, or the cost-reckoning child: its parent, the run, is gone (killed),
 * so nothing may be put in place any more.  False in the run itself. */
bool orphaned();

/* the worker pool (workers.cpp): converts every input, reporting each to progress */
struct progress;
struct pool_end {
	int stopped = 0;   /* the stop signal that ended it early, its workers gone; 0 */
	std::string fault; /* why the run cannot go on (no pipe, no process), its workers gone; "" */
};
pool_end run_workers(const options &o, progress &p);

/* progress on stderr (progress.cpp) */
struct progress {
	size_t total, done = 0;
	bool live;  /* stderr is a terminal: one line, redrawn */
	bool quiet; /* errors only */
	double start;

	std::vector<std::string> converted; /* the inputs converted, in the order they were */
	std::vector<uint64_t> stamps;       /* ... and the stamp of each one's frames */
	std::vector<std::pair<int64_t, std::string>> failures; /* the inputs that failed: place among the inputs, name */
	double last_line;                   /* when the last line was printed, off a terminal */
	struct video_state {
		double start;            /* when its first frame came */
		int tenth;               /* tenths of its frames done at its last line; -1: unknown; -2: no line yet */
		int64_t frames, expected; /* as its worker last said */
	};
	std::map<std::string, video_state> videos; /* the videos being converted */

	progress(size_t total, bool live, bool quiet);
	/* frames: a video's frames converted when it ended, as its worker said; -1: unknown */
	void failed(int64_t index, const std::string &file, const std::string &why, int64_t frames);
	void finished(const std::string &file, bool ok, int64_t frames, uint64_t stamp);
	void video_frames(const std::string &file, int64_t done, int64_t expected);
	void video_ended(const std::string &file, bool ok, int64_t frames);
	void note(const std::string &file, const std::string &line); /* printed even under --quiet */
	void clear() const;
	/* The run's last line: converted, failed (named) and skipped, and also_failed
	 * when not "" (what failed beside the files); true when nothing failed. */
	bool summary(size_t skipped, const std::string &also_failed) const;
};
constexpr double progress_every = 5; /* seconds between progress lines off a terminal */
int tenths_of(int64_t done, int64_t expected); /* 0..10; -1 when expected is unknown (0) */

/* the contact sheet (sheet.cpp) */
constexpr int sheet_frames = 12;
struct sheet_tile {
	std::vector<uint8_t> source, result; /* frame_bytes pixels each, r, g, b, row order */
	int64_t number;                       /* from 1 */
	double seconds;
};
struct contact_sheet {
	std::vector<sheet_tile> kept; /* every stride-th frame so far, thinned when full */
	int64_t stride = 1;
};
contact_sheet start_sheet(); /* a new video: no frame kept */
void add_sheet_frame(contact_sheet &s, BITMAP *source, BITMAP *preview, int64_t number, double seconds);
/* into fd, which is closed, stamped with the frames' stamp; reasons name path */
std::string write_sheet(const contact_sheet &s, int fd, const std::string &path, uint64_t stamp);

/* The clip and the sheet as outputs (look_files.cpp), whole in their temporaries
 * for the caller to put in place: "" or why not, naming their paths.  The clip
 * at clip.path begun in *writer (null when it cannot be), then finished and
 * stamped, *writer null again; the sheet written and stamped. */
std::string begin_clip_output(output &clip, bool side, int rate_num, int rate_den, preview_clip **writer);
std::string end_clip_output(output &clip, preview_clip **writer, uint64_t stamp);
std::string write_sheet_output(output &sheet, const contact_sheet &kept, uint64_t stamp);

#endif
