/*
 * The video floor's contract.  The video reader (video.cpp) and the preview clip
 * (clip.cpp): all that needs the FFmpeg libraries, so that nothing above this
 * floor includes them.  A video is read from its own file only, sampled frame by
 * frame to 160 x 96 exactly as the PNGs that `ffmpeg -i clip %06d.png` extracts
 * are sampled.
 *
 * Two ways in: read_video() runs a whole video into a video_sink (the batch
 * converter), open_video() and next_video_frame() hand its frames over one at a
 * time (the tuner).  The calls of the module the batch loads are listed once,
 * in VIDEO_CALLS at the end.
 */
#ifndef VIDEO_H
#define VIDEO_H

#include <cstdint>
#include <string>

struct BITMAP;

/* The decoder's threads, on every machine: with another number a damaged video
 * would give other frames (fewer for pictures too big for so many; for codecs
 * that code each picture alone, the decoder's own choice: see decoder_threads). */
constexpr int decoding_threads = 8;

/* which frames of a video are taken (the --fps, --start, --duration, --filter flags) */
struct video_choice {
	std::string fps;      /* output rate as the fps filter takes it ("12", "30000/1001"); "" = the clip's own */
	double start = 0;     /* seconds skipped at the start; 0 = from the first frame */
	double duration = -1; /* seconds taken; < 0 = to the end */
	std::string filter;   /* an FFmpeg filter graph run before sampling; "" = none */
	bool strict = false;  /* a decoding error is damage: the video stops there (--strict) */
	/* what decoding may take in memory, whatever size the pictures grow to midway:
	 * at least what the header's pictures take; 0 = max_decode_bytes */
	uint64_t most_bytes = 0;
	/* frames the caller is woken for at once where it waits for the next (fewer
	 * at the end): more spares a caller that keeps up a wake-up a frame, and
	 * holds the frames back until there are that many; 1 = each as it comes */
	int batch = 1;
};

/*
 * Videos (video.cpp).  Per frame of a video the run has three places:
 *   (a) a video_frame's source and time are known       (sample.cpp, the sampler)
 *   (b) the frame is classified into codes and preview  (run.cpp)
 *   (c) the outputs are written                         (the video_sink's frame())
 * and at the end of a complete video the sink's finish().  (a) runs in the reader's
 * own threads (the filtering thread, or its converters); (b) and (c) run in
 * order, one frame at a time, in the thread that called read_video(), so they may
 * keep state across frames and use the classifier's globals.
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
/* How a video's frames ended (next_video_frame, read_video); the words for it
 * come beside it.  The reader reads stop_signal (stop.h): raised, blocking reads
 * give up and its threads stop. */
enum class video_end {
	frame,     /* not ended: a frame came */
	complete,  /* after the last frame */
	no_frames, /* none in the chosen part ("no frames in the chosen part") */
	past_end,  /* none: the chosen start is at or past the clip's end */
	damaged,   /* the file is damaged there ("damaged: ..."): the frames before it are whole */
	failed,    /* any other fault, or the sink's */
	stopped,   /* by stop_signal ("stopped by SIGINT") */
};
/* Decoding errors (a damaged picture the decoder concealed, a packet it could not
 * take, a start on a picture that needs others) do not stop a video: the frames
 * are those the ffmpeg program extracts.  They are counted, the first placed. */
struct video_result {
	std::string why;      /* "" when complete */
	int64_t frames = 0;   /* how many the sink took */
	video_end end = video_end::complete; /* how it ended: damaged, the frames before the damage were taken */
	int64_t decoding_errors = 0; /* how many */
	std::string first_error;     /* "at frame 104 (4.160 s): h264: <libav's reason>" */
	std::string jump;            /* where the timestamps jumped past the video's end unfilled, "" if nowhere */
};
/* A whole video into sink (run.cpp, beside the reader, not in the module). */
video_result read_video(const std::string &path, const video_choice &c, video_sink &sink);
/* A JPEG still through the same reader (run.cpp): its picture sampled into frame
 * (160 x 96, 32-bit), the frame the batch writes for the PNG `ffmpeg -i pic.jpg
 * pic.png` gives: "" or why not. */
std::string read_picture(const std::string &path, BITMAP *frame);
/* The reader made ready in this process, so that the processes it forks next have
 * it without loading it each: "" or why it cannot be (the batch's module, see
 * load.cpp; linked in, it always is). */
std::string load_video_floor();

struct video_reader; /* a video being read, its frames one at a time */
struct video_info {
	int rate_num, rate_den; /* the rate the frames come at, after --fps and --filter */
	int64_t expected;       /* frames the chosen part should give; 0 if not known */
};
constexpr int clip_scale = 4; /* each preview clip's frame pixel becomes clip_scale x clip_scale */
struct preview_clip;          /* a preview clip being written */

/*
 * The module's calls, each written here alone: its result, name, parameters and
 * the names passed on, whether a program that loads the module (the batch,
 * load.cpp) loads it for this call or only passes it on to a module loaded
 * already, and what it answers without the module.  This header declares them;
 * the module's table (calls.h, module.cpp) and the program's side (load.cpp)
 * are made from the same list, so a new call is one line here and its
 * definition.  The notes:
 *
 * Inputs (input.cpp): a video is read from its own file only, opened as a file
 * (never a URL, a protocol or a pattern), a regular file or refused; demuxers
 * that read other files are refused, and so are pictures over 8192 x 8192 or
 * over what a worker may take (max_decode_bytes).
 *   is_video_name: by an extension the linked libraries declare for video.
 *   video_decode_cost: what decoding the video at path takes in memory, from its
 *     header, opened as read_video opens it and with nothing decoded: over
 *     max_decode_bytes when it will be refused, 0 when it cannot be read at all.
 * The frames one at a time (video.cpp):
 *   open_video: null with why set when the file cannot be read as a video.
 *   video_info_of: waits for the first frame to be made.
 *   next_video_frame: fills f's (a) fields and answers frame, or how the frames
 *     ended (complete with why "", else why set).
 *   close_video: also before the end; null is fine.
 *   decoding_errors_of: the decoding errors r has met so far (see video_result),
 *     the first one's reason, and where (may be null): "at frame 104 (4.160 s)".
 *   timestamp_jump_of: "the timestamps jump by 9544.100 s at frame 13 (0.480 s),
 *     past the video's end: not filled with copies": a picture whose time leaps
 *     past what the file says it lasts, and a minute more, comes next instead;
 *     "" while none has.
 * The --filter graph (opens.cpp):
 *   refuse_opening_filters: "" when the graph opens nothing by name (files,
 *     plugins, models, sockets), else why it is refused, naming the filter or
 *     its option.
 * The preview clip (clip.cpp):
 *   open_clip: null with why set when the clip cannot be started.
 *   close_clip: flushes and finishes the file; c is freed.
 *   abandon_clip: c is freed (null is fine); the caller removes the file.
 */
#define VIDEO_CALLS(X)                                                                                                   \
	/*result         name                    parameters                                          passed on        loads  without the module */ \
	X(bool,          is_video_name,          (const std::string &path),                          (path),          true,  false)                   \
	X(uint64_t,      video_decode_cost,      (const std::string &path),                          (path),          true,  0)                       \
	X(video_reader *, open_video,            (const std::string &path, const video_choice &c, std::string &why), \
	                                                                                             (path, c, why),  true,  (why = "cannot read videos: " + module_missing(), nullptr)) \
	X(video_info,    video_info_of,          (const video_reader *r),                            (r),             false, video_info())            \
	X(video_end,     next_video_frame,       (video_reader *r, video_frame &f, std::string &why), (r, f, why),    false, video_end::failed)       \
	X(void,          close_video,            (video_reader *r),                                  (r),             false, void())                  \
	X(int64_t,       decoding_errors_of,     (video_reader *r, std::string *reason, std::string *where), (r, reason, where), false, 0)         \
	X(std::string,   timestamp_jump_of,      (video_reader *r),                                  (r),             false, std::string())           \
	X(std::string,   refuse_opening_filters, (const std::string &graph),                         (graph),         true,  std::string())           \
	X(preview_clip *, open_clip,             (const std::string &path, bool side, int rate_num, int rate_den, std::string &why), \
	                                                                                             (path, side, rate_num, rate_den, why), true, (why = "cannot write preview clips: " + module_missing(), nullptr)) \
	X(std::string,   add_clip_frame,         (preview_clip *c, BITMAP *source, BITMAP *preview), (c, source, preview), false, std::string())    \
	X(std::string,   close_clip,             (preview_clip *c),                                  (c),             false, std::string())           \
	X(void,          abandon_clip,           (preview_clip *c),                                  (c),             false, void())

#define VIDEO_DECLARE(result, name, parameters, passed, loads, without) result name parameters;
VIDEO_CALLS(VIDEO_DECLARE)
#undef VIDEO_DECLARE

#endif
