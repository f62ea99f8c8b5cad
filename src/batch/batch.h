/*
 * quillmoss-batch: the window's conversion for whole sequences of frames.
 *
 * The run (main.cpp) reads the command line (options.cpp), starts a pool of
 * worker processes (workers.cpp) and hands each of them one input at a time.
 * A worker converts its input (convert.cpp): a reader fills the 160 x 96 frame
 * from the source (the still readers of source.cpp, or png.cpp), the classifier
 * of the window turns it into codes, and outputs.cpp writes the frame file and
 * the preview without ever leaving a partial one.  A video (video.cpp) is read
 * frame by frame, and its frames go to a folder or one stream file (frames.cpp).
 * The parent only counts and prints (progress.cpp).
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

/* which frames of a video are taken (the --fps, --start, --duration, --filter flags) */
struct video_choice {
	std::string fps;      /* output rate as the fps filter takes it ("12", "30000/1001"); "" = the clip's own */
	double start = 0;     /* seconds skipped at the start; 0 = from the first frame */
	double duration = -1; /* seconds taken; < 0 = to the end */
	std::string filter;   /* an FFmpeg filter graph run before sampling; "" = none */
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
extern volatile sig_atomic_t stop_signal;        /* SIGINT or SIGTERM once caught, else 0 */
void catch_stop_signals();                       /* the handler only sets stop_signal; SIGXFSZ ignored */
/* A fresh name for mkstemp/mkdtemp in dir, ".qm-<pid>-XXXXXX": short, and telling
 * whose it is, so that the parent can remove what a dead worker left. */
std::string temporary_template(const std::string &dir);
void remove_temporaries_of(pid_t pid, const std::string &dir);

/* readers: fill this 160 x 96 frame from that source, or say why not (png.cpp) */
bool is_png(const std::string &path);
std::string read_png(int fd, BITMAP *frame); /* "" or why not */

/*
 * Videos (video.cpp).  Per frame of a video the run has three places:
 *   (a) a video_frame's source and time are known       (video.cpp, the sampler)
 *   (b) the frame is classified into codes and preview  (classify_video_frame)
 *   (c) the outputs are written                         (the video_sink's frame())
 * and at the end of a complete video the sink's finish().  (a) runs in the decoding
 * thread; (b) and (c) run in order, one frame at a time, in the thread that called
 * read_video(), so they may keep state across frames and use the classifier's
 * globals.
 */
constexpr int video_frame_pixels = 160 * 96;
struct video_frame {
	uint32_t source[video_frame_pixels];     /* (a) the sampled 160 x 96 picture, makecol32 pixels, row by row */
	double time;                             /* (a) seconds from the first frame taken */
	int64_t number;                          /* 1 for the first frame taken, then 2, 3, ... */
	unsigned char codes[video_frame_pixels]; /* (b) the frame file's bytes */
	BITMAP *preview;                         /* (b) the frame in the preview colours (160 x 96, 32-bit) */
	BITMAP *sampled;                         /* (b) source as a bitmap, as the classifier read it */
};
/* What a video's frames go to.  A non-empty answer from either call stops the
 * video with that reason. */
struct video_sink {
	virtual ~video_sink() = default;
	virtual std::string begin(int rate_num, int rate_den) = 0; /* before the first frame: the rate they come at */
	virtual std::string frame(const video_frame &f) = 0; /* (c), for each frame in order */
	virtual std::string finish(int64_t frames) = 0;      /* after the last frame of a complete video */
	virtual void progress(int64_t, int64_t) {}           /* frames done, expected (0: not known) */
};
struct video_result {
	std::string why;      /* "" when complete */
	int64_t frames = 0;   /* how many the sink took */
	bool damaged = false; /* the file is damaged: the frames before the damage were taken */
};
void classify_video_frame(video_frame &f, BITMAP *scratch); /* (b): f.source into f.codes, f.preview */
bool is_still_name(const std::string &path); /* BMP, PCX, TGA, LBM, PNG by extension; else probed as video */
video_result read_video(const std::string &path, const video_choice &c, video_sink &sink);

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

#endif
