/*
 * quillmoss-batch: the window's conversion for whole sequences of frames.
 *
 * The run (main.cpp) reads the command line (options.cpp), starts a pool of
 * worker processes (workers.cpp) and hands each of them one input at a time.
 * A worker converts its input (convert.cpp): a reader fills the 160 x 96 frame
 * from the source (the still readers of source.cpp, or png.cpp), the classifier
 * of the window turns it into codes, and outputs.cpp writes the frame file and
 * the preview without ever leaving a partial one.  The parent only counts and
 * prints (progress.cpp).
 *
 * This header declares what those units share; the program's own units
 * (palette, classifier, sources) are in converter.h.  Start reading main.cpp.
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

struct BITMAP;

/* the command line (options.cpp) */
struct options {
	std::string outdir;              /* -o: where the outputs go */
	int jobs = 0;                    /* -j: worker processes; 0 until parse() fills it in */
	bool preview = false;            /* --preview: also the frame in the preview colours */
	bool quiet = false;              /* --quiet: errors only */
	bool side = false;               /* --preview=side: a video's preview clip shows the source beside it */
	bool sheet = false;              /* --sheet: a video's contact sheet, OUTDIR/<stem>.sheet.png */
	std::string report;              /* --report: the flicker of every video's frames, as CSV; "" for none */
	uint64_t max_memory = 0;         /* --max-memory: bytes all workers' decodes may take at once; 0 until parse() */
	std::vector<std::string> files;  /* the inputs, in the order given */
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
std::string write_preview(const std::string &path, BITMAP *preview);         /* "" or why not */

/* Temporaries: every file or folder this process is writing and has not yet put
 * in place, so that a run that stops early leaves none of them behind. */
void hold_temporary(const std::string &path);    /* a file or folder being written */
void release_temporary(const std::string &path); /* renamed into place, or removed already */
void remove_temporaries();                       /* files unlinked, folders removed with their contents */
extern volatile sig_atomic_t stop_signal;        /* SIGINT or SIGTERM once caught, else 0 */
void catch_stop_signals();                       /* the handler only sets stop_signal; SIGXFSZ ignored */
/* A fresh name for mkstemp/mkdtemp in dir, ".qm-<pid>-XXXXXX": short, and telling
 * whose it is, so that the parent can remove what a dead worker left. */
std::string temporary_template(const std::string &dir);
void remove_temporaries_of(pid_t pid, const std::string &dir);

/* readers: fill this 160 x 96 frame from that source, or say why not (png.cpp) */
bool is_png(const std::string &path);
std::string read_png(int fd, BITMAP *frame); /* "" or why not */

/* one input, in a worker (convert.cpp): "" when converted, else why not */
std::string convert_one(const std::string &src, const options &o);

/* the worker pool (workers.cpp): converts every input, reporting each to progress */
struct progress;
size_t run_workers(const options &o, progress &p); /* the number of inputs that failed */

/* progress on stderr (progress.cpp) */
struct progress {
	size_t total, done = 0;
	bool live;  /* stderr is a terminal: one line, redrawn */
	bool quiet; /* errors only */
	double start;

	progress(size_t total, bool live, bool quiet);
	void failed(const std::string &file, const std::string &why);
	void finished(const std::string &file, bool ok);
	void clear() const;
};
double seconds_now(); /* monotonic */
std::string escaped(const std::string &text); /* control characters as \xNN, for the terminal */

#endif
