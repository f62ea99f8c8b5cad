/*
 * quillmoss-batch: the window's conversion for whole sequences of frames.
 *
 * The run (main.cpp) reads the command line (options.cpp), starts a pool of
 * worker processes (workers.cpp) and hands each of them one input at a time.
 * A worker converts its input (convert.cpp): a reader of the core fills the
 * 160 x 96 frame from the source, the classifier of the window turns it into
 * codes, and outputs.cpp writes the frame file and the preview without ever
 * leaving a partial one.  A video (the video reader, video.h) is read frame by
 * frame, and its frames go to a folder or one stream file (frames.cpp).
 * The parent only counts and prints (progress.cpp).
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
#include <string>
#include <vector>

#include "converter.h"
#include "look.h"
#include "video.h"

struct BITMAP;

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
	uint64_t max_memory = 0;         /* --max-memory: bytes all workers' decodes may take at once; 0 until parse() */
	std::vector<std::string> files;  /* the inputs, in the order given; folders and lists expanded */
};
options parse(int argc, char **argv); /* exits 0 for --help/--version, 2 for a bad command line */
[[noreturn]] void usage_error(const std::string &why);

/* outputs (outputs.cpp): only OUTDIR/<stem>.pgf and OUTDIR/<stem>.preview.png */
std::string stem_of(const std::string &path);     /* "dir/0001.png" -> "0001" */
std::string frame_path(const options &o, const std::string &src);   /* OUTDIR/<stem>.pgf */
std::string preview_path(const options &o, const std::string &src); /* OUTDIR/<stem>.preview.png */
void refuse_clashes(const options &o);             /* exits 2 when an output is an input or two inputs share one */
bool make_folders(const std::string &dir);         /* mkdir -p; false with errno set */
std::string write_frame(const std::string &path, const unsigned char *codes); /* "" or why not */
/* a frame file made new in a folder of the run's own (a video's temporary one):
 * created exclusively, written whole, no temporary of its own */
std::string write_new_frame(const std::string &path, const unsigned char *codes);
std::string write_error(const std::string &path, int error); /* "cannot write path: errno text" (png_write.cpp) */
/* A still's frame file and, when preview_to is not "", its preview, put in place
 * together or not at all: "" or why not. */
std::string write_still(const std::string &frame, const unsigned char *codes, const std::string &preview_to,
			BITMAP *preview);
/* An output written by a writer that wants a name (the preview clip, the sheet):
 * begin_output creates an exclusive temporary beside path and holds it; the
 * writer fills it; end_output puts it in place when failed is "", else removes
 * it.  Either answers "" or why not. */
std::string begin_output(const std::string &path, std::string &tmp);
std::string end_output(const std::string &tmp, const std::string &path, const std::string &failed);
/* PNG files (png_write.cpp): bmp as 24-bit RGB at zlib's level into fd, which is
 * closed, or into the file tmp (begin_output's; made if missing, never through a
 * link): "" or why not, naming path or tmp */
std::string write_png(int fd, const std::string &path, BITMAP *bmp, int level);
std::string fill_png(const std::string &tmp, BITMAP *bmp, int level);
std::string clip_path(const options &o, const std::string &src);  /* OUTDIR/<stem>.preview.mp4 */
std::string sheet_path(const options &o, const std::string &src); /* OUTDIR/<stem>.sheet.png */

/* Temporaries: every file or folder this process is writing and has not yet put
 * in place, so that a run that stops early leaves none of them behind. */
void hold_temporary(const std::string &path);    /* a file or folder being written */
void release_temporary(const std::string &path); /* renamed into place, or removed already */
void remove_temporaries();                       /* files unlinked, folders removed with their contents */
void remove_path(const std::string &path);       /* a file, or a folder of files with them */
void catch_stop_signals();                       /* the handler only sets stop_signal; SIGXFSZ ignored */
/* A fresh name for mkstemp/mkdtemp in dir, ".qm-<pid>-XXXXXX": short, and telling
 * whose it is, so that the parent can remove what a dead worker left. */
std::string temporary_template(const std::string &dir);
void remove_temporaries_of(pid_t pid, const std::string &dir);

/* a video's outputs (frames.cpp): "" when converted, else why not */
std::string convert_video(const std::string &src, const options &o);

/* one input, in a worker (convert.cpp): "" when converted, else why not */
std::string convert_one(const std::string &src, const options &o);
void report_progress(int64_t done, int64_t expected); /* a video's frames so far (workers.cpp) */
void report_note(const std::string &line);            /* a line about the input, printed by the parent */

/* the worker pool (workers.cpp): converts every input, reporting each to progress */
struct progress;
size_t run_workers(const options &o, progress &p); /* the number of inputs that failed */

/* progress on stderr (progress.cpp) */
struct progress {
	size_t total, done = 0;
	bool live;  /* stderr is a terminal: one line, redrawn */
	bool quiet; /* errors only */
	double start;

	double last_line = 0; /* when the last line was printed, off a terminal */
	std::string video;    /* the video of the last video line, and when it began */
	double video_start = 0;

	progress(size_t total, bool live, bool quiet);
	void failed(const std::string &file, const std::string &why);
	void finished(const std::string &file, bool ok);
	void video_frames(const std::string &file, int64_t done, int64_t expected);
	void note(const std::string &file, const std::string &line); /* printed even under --quiet */
	void clear() const;
};
constexpr double progress_every = 5; /* seconds between progress lines off a terminal */
double seconds_now(); /* monotonic */
std::string escaped(const std::string &text); /* control characters as \xNN, for the terminal */

/* the contact sheet (sheet.cpp) */
constexpr int sheet_frames = 12;
void start_sheet();
void add_sheet_frame(BITMAP *source, BITMAP *preview, int64_t number, double seconds);
std::string write_sheet(const std::string &path);

#endif
