/*
 * The video reader (video.cpp) and the preview clip (clip.cpp): all that needs the
 * FFmpeg libraries, so that nothing above this floor includes them.  A video is
 * read from its own file only, sampled frame by frame to 160 x 96 exactly as the
 * PNGs that `ffmpeg -i clip %06d.png` extracts are sampled.
 *
 * Two ways in: read_video() runs a whole video into a video_sink (the batch
 * converter), open_video() and next_video_frame() hand its frames over one at a
 * time (the tuner).
 */
#ifndef VIDEO_H
#define VIDEO_H

#include <cstdint>
#include <string>

struct BITMAP;

/* The decoder's threads, on every machine: with another number a damaged video
 * would give other frames (fewer for pictures too big for so many). */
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
};

/*
 * Videos (video.cpp).  Per frame of a video the run has three places:
 *   (a) a video_frame's source and time are known       (sample.cpp, the sampler)
 *   (b) the frame is classified into codes and preview  (classify_video_frame)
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
	stopped,   /* by stop_signal ("stopped by Interrupt") */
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
/* "3 decoding errors, the first at frame 104 (4.160 s): h264: ..." */
std::string decoding_errors_line(const video_result &r);
struct look_state;
void classify_video_frame(video_frame &f, BITMAP *scratch, look_state &look); /* (b): f.source into f.codes, f.preview */
/* Inputs (input.cpp): a video is read from its own file only, opened as a file
 * (never a URL, a protocol or a pattern), a regular file or refused; demuxers
 * that read other files are refused, and so are pictures over 8192 x 8192 or
 * over what a worker may take (max_decode_bytes). */
bool is_video_name(const std::string &path); /* by an extension the linked libraries declare for video */
/* What decoding the video at path takes in memory, from its header, opened as
 * read_video opens it and with nothing decoded: over max_decode_bytes when it
 * will be refused, 0 when it cannot be read at all. */
uint64_t video_decode_cost(const std::string &path);
video_result read_video(const std::string &path, const video_choice &c, video_sink &sink);
/* A JPEG still through the same reader (run.cpp): its picture sampled into frame
 * (160 x 96, 32-bit), the frame the batch writes for the PNG `ffmpeg -i pic.jpg
 * pic.png` gives: "" or why not. */
std::string read_picture(const std::string &path, BITMAP *frame);
/* The reader made ready in this process, so that the processes it forks next have
 * it without loading it each: "" or why it cannot be (the batch's module, see
 * load.cpp; linked in, it always is). */
std::string load_video_floor();

/* The same frames one at a time.  open_video answers null with why set when the
 * file cannot be read as a video; next_video_frame fills f's (a) fields and
 * answers frame, or how the frames ended (complete with why "", else why set). */
struct video_reader;
struct video_info {
	int rate_num, rate_den; /* the rate the frames come at, after --fps and --filter */
	int64_t expected;       /* frames the chosen part should give; 0 if not known */
};
video_reader *open_video(const std::string &path, const video_choice &c, std::string &why);
video_info video_info_of(const video_reader *r); /* waits for the first frame to be made */
video_end next_video_frame(video_reader *r, video_frame &f, std::string &why);
void close_video(video_reader *r); /* also before the end; null is fine */
/* "the timestamps jump by 9544.100 s at frame 13 (0.480 s), past the video's end:
 * not filled with copies": a picture whose time leaps past what the file says it
 * lasts, and a minute more, comes next instead; "" while none has */
std::string timestamp_jump_of(video_reader *r);
/* the decoding errors r has met so far (see video_result), and the first one's reason */
int64_t decoding_errors_of(video_reader *r, std::string *reason, std::string *where = nullptr);

/* "" when the --filter graph opens nothing by name (files, plugins, models,
 * sockets), else why it is refused, naming the filter or its option (opens.cpp) */
std::string refuse_opening_filters(const std::string &graph);

/* the preview clip (clip.cpp) */
constexpr int clip_scale = 4; /* each frame pixel becomes clip_scale x clip_scale */
struct preview_clip;
/* null with why set when the clip cannot be started */
preview_clip *open_clip(const std::string &path, bool side, int rate_num, int rate_den, std::string &why);
std::string add_clip_frame(preview_clip *c, BITMAP *source, BITMAP *preview);
std::string close_clip(preview_clip *c); /* flushes and finishes the file; c is freed */
void abandon_clip(preview_clip *c);      /* c is freed (null is fine); the caller removes the file */

#endif
