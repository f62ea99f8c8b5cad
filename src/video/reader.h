/*
 * The video reader's units (video.cpp is the run, and says what each does), for
 * them alone: what they share, and the calls one makes of another.  The reader
 * runs a decoding thread, a filtering thread and a few converters, all started
 * and joined by video.cpp, handing their work over through queues (queue.h);
 * each thread's own state is a struct of its own, and what two threads touch is
 * said where it is declared.
 */
#ifndef READER_H
#define READER_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "converter.h"
#include "queue.h"
#include "video.h"

/* a picture of libav's, freed with it */
struct free_picture {
	void operator()(AVFrame *p) const { av_frame_free(&p); }
};
typedef std::unique_ptr<AVFrame, free_picture> picture;

/* libav's messages (messages.cpp) */
void capture_messages(); /* from here on into this process's store, empty */
void forget_messages();  /* the store emptied: what comes next is of the video */
std::string av_reason(int err);       /* libav's error, with the last message at error level */
/* damaged, "damaged: <the demuxer's first>", once it has logged one; else complete */
ending logged_damage();
/* The decoder's errors, each noted against the packet it was met in: the tag,
 * 1 for the first packet sent and on, kept in the codec's reordered_opaque so
 * that its threads' messages carry it, and in the pictures it gives.  A packet
 * with errors is one decoding error, its reason the decoder's first message, else
 * what the caller noted. */
void sent_packet(int64_t tag);                                /* messages without a tag belong to the next one */
void note_decoding_error(int64_t tag, const std::string &why); /* a failure or a damaged picture of packet tag's */
int take_decoding_errors(int64_t upto, std::string *first);   /* those of tags up to upto, forgotten; *first the earliest's reason if empty */
bool take_refused_size(int *w, int *h); /* a picture size libav's size check refused since the last call */

/* the source (open.cpp) */
struct source {
	AVFormatContext *format = nullptr;
	AVCodecContext *codec = nullptr;
	AVStream *stream = nullptr;
	int64_t offset = 0; /* added to every timestamp, in AV_TIME_BASE units: the start becomes 0 */
	AVRational rate = {0, 1}; /* the clip's frame rate, as the ffmpeg program guesses it */
};
/* Opens path's best video stream and its decoder, seeked to start; "" or why not. */
std::string open_source(source &s, const std::string &path, const video_choice &c);
void close_source(source &s);

/* the filter graph (graph.cpp) */
/* the groups of rows and of columns of a picture that hold its sampled pixels,
 * given to the graph one after another (gather_part): rows (columns) a group,
 * 0 for all of them.  Groups of columns are pairs (or the chroma's columns);
 * groups of rows start at a multiple of row_align (the chroma's rows, or 1 for
 * the sampled rows alone), and where rows is more, they are a window of rows
 * around the sampled one. */
struct gather {
	int rows = 0, cols = 0;
	int row_align = 0;
	bool rows_alone = false; /* converters ask the scaler for the sampled rows of it alone (scale_rows) */
	/* -1, or the format the part is gathered in: the picture's planes with the
	 * chroma of every column, the columns being the sampled ones alone, each
	 * with the chroma of its pair (see widened_format) */
	int format = -1;
};

struct graph {
	AVFilterGraph *g = nullptr;
	AVFilterContext *in = nullptr, *out = nullptr;
	int w = 0, h = 0, format = -1; /* the decoded pictures it was made for */
	gather part;                   /* the part of each picture it is given (gather_part) */
	int convert = -1;              /* the RGB format converters make of what it gives (see converters); -1: it converts */
	int threads = 0;               /* its own threads, for filters that slice; 0: one a core */
	int scaler_threads = 1;        /* the conversion's, each a slice of the picture */
	/* Made again midway (a new size or format), a graph gives what the first gave,
	 * as the program's encoder is already open: scaled to that size (to_w x
	 * to_h, when rescale) and in that format (to_format; -1: any of the PNG
	 * encoder's).  Its trim ends where the first's would (end_pts, in the
	 * stream's time base; none: --duration from its own first picture). */
	int to_w = 0, to_h = 0, to_format = -1;
	bool rescale = false;
	int64_t end_pts = AV_NOPTS_VALUE;
};
void free_graph(graph &f);
/* The filters the ffmpeg program puts before the user's: turning, then the trim. */
std::string lead_filters(const source &s, const video_choice &c, int64_t end_pts = AV_NOPTS_VALUE);
/* A graph for pictures like first, but width x height (their part, see gather). */
std::string make_graph(graph &f, const source &s, const video_choice &c, const AVFrame *first, int width,
		       int height);

/* the sampler and the parts of pictures (sample.cpp) */
bool sampled_format(int format); /* a format out of the graph the sampler reads */
/* p's sampled pixels, p being the part (see gather) of a picture width x height */
void sample_picture(const AVFrame *p, int width, int height, gather part, uint32_t *source);
/* null when out of memory; noisy: what it does not copy holds noise */
picture gather_part(const AVFrame *p, gather part, bool noisy = false);
int sampled_row(int height, gather part, int j); /* where sampled row j stands in the part */
/* The part to give the graph for pictures like p, converted to format (-1: the
 * one it picks, told in *picked); none: all of them. */
gather gathering(const source &s, const video_choice &c, const AVFrame *p, int format, int *picked);

/* the constant output rate (rate.cpp) */
struct rate_sync {
	AVRational rate = {0, 1}; /* output frames a second; 0 until the graph is made */
	bool late_start = false;  /* a late first picture starts the output late, not repeated */
	int64_t next = 0;         /* the time of the next output frame, in output frames */
	int64_t count = 0;        /* output frames so far */
	int recent[3] = {};       /* repeats of the picture before, for the last three pictures */
};
/* How often the picture before (repeat) and this one (total - repeat) are written. */
void sync_frames(rate_sync &r, double at, double duration, int *repeat, int *total);
int repeats_at_end(const rate_sync &r);
double frame_time(const rate_sync &r, const AVFrame *p, AVRational tb); /* in output frames */

/* ---- the threads (video.cpp starts and joins them all) ---- */

/* what every thread reads: set before they start, read only after */
struct reader_setup {
	source src;           /* its codec and format the decoding thread's alone */
	picture header;       /* a picture as the stream's header describes it: size, format, colours; no pixels */
	video_choice choice;
	bool own_durations = false; /* no filter of the user's: a picture lasts its packet's duration */
	int converters = 0;         /* the converters' threads */
};

/* A decoded picture on its way to the filtering thread, with the decoding errors
 * met since the picture before it (p null: those at the end, and where the last
 * picture ends). */
struct decoded {
	picture p;
	int errors = 0;
	std::string first; /* the first one's reason */
	int64_t end = AV_NOPTS_VALUE; /* p null: where the last picture ends, in the stream's time base */
	int grown_w = 0, grown_h = 0, grown_format = -1; /* set: the pictures grew past the limits here, to this */
	uint64_t most = 0; /* grown: what the decode may take */
};

/* A picture on its way through a converter and back: the filtering thread fills
 * it, one converter converts it, and the filtering thread writes it in turn. */
struct conversion {
	int64_t turn = 0;             /* 0 for the first sent, then 1, 2, ...: the order they are written in */
	picture p;                    /* as the graph gave it; freed once converted */
	int w = 0, h = 0;             /* the size of the decoded picture */
	gather part;                  /* the part of it that p is */
	int format = -1;              /* the RGB format to make */
	std::vector<uint32_t> sampled; /* once converted */
	std::string why;              /* once converted: "" or why it failed */
	int repeat = 0, total = 0;    /* as sync_frames says */
	int64_t number = 0, next = 0; /* its first frame's number less one, and time in output frames */
};

/* the queues between the threads, each with one putting and one taking side (the
 * converters' two with several) */
struct reader_queues {
	queue<std::unique_ptr<decoded>> pictures{3};      /* decoding thread -> filtering thread */
	queue<std::unique_ptr<conversion>> to_convert{8}; /* filtering thread -> converters */
	queue<std::unique_ptr<conversion>> converted{64}; /* converters -> filtering thread, in any order */
	queue<std::unique_ptr<video_frame>> frames{8};    /* filtering thread -> the caller's */
};

/* What the caller's thread reads of the filtering thread's, under lock: the
 * filtering thread alone writes it. */
struct reader_news {
	mutable std::mutex lock;            /* guards every field below */
	mutable std::condition_variable told; /* info told */
	video_info info{25, 1, 0};          /* the rate and length of the frames, told once the first graph is made */
	bool info_known = false;            /* or the video is over */
	int64_t errors = 0;                 /* decoding errors */
	std::string first_error, first_reason; /* "at frame 104 (4.160 s)", and libav's reason */
	int64_t jumps = 0;                  /* pictures whose jump in time was not filled (hold_jump) */
	std::string first_jump;             /* "the timestamps jump by 9544.100 s at frame 13 (0.480 s)" */
};

/* The buffers of the decoder's pictures where it takes ours (buffers.cpp): of
 * one layout for pictures of one size and format, made anew when those change. */
struct picture_pools {
	std::mutex lock;            /* guards all below */
	int w = 0, h = 0, format = -1;
	int linesize[4] = {};
	AVBufferPool *pools[4] = {}; /* each plane's; null past the last */
	picture_pools() = default;
	picture_pools(const picture_pools &) = delete;
	picture_pools &operator=(const picture_pools &) = delete;
	~picture_pools();
};
/* f's buffers from p, for the decoder c (a get_buffer2); AVERROR(ENOSYS) where
 * ours would not do and the decoder's own must */
int pooled_buffer(AVCodecContext *c, AVFrame *f, picture_pools &p);

/* The size of every picture the decoder allocates, watched from its own threads
 * (the decoder's get_buffer2): one over the limits is not allocated, and the
 * first such size is kept, so the video fails as the header check would fail it. */
struct size_watch {
	uint64_t most = 0;             /* what the decode may take (video_choice's most_bytes, or the header's); set first */
	std::mutex lock;               /* guards w, h and format */
	int w = 0, h = 0, format = -1; /* the first picture over the limits; w 0 while none */
	picture_pools pools;           /* where those within them come from */
};

/* the timestamps as the ffmpeg program keeps them (see mend_packet), in AV_TIME_BASE units */
struct timeline {
	int64_t offset = 0;               /* added to every timestamp */
	int64_t last_ts = AV_NOPTS_VALUE; /* the last packet's decoding time */
	int64_t next_dts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE; /* the next packet's decoding time, and this one's */
	int64_t next_pts = AV_NOPTS_VALUE, pts = AV_NOPTS_VALUE; /* the same for the pictures */
	bool started = false;
	std::deque<int64_t> flushed;      /* decoding times at the end, for pictures that come without a time */
};

/* the decoding thread's own */
struct decoder {
	reader_setup *setup;          /* its src.format and src.codec this thread's alone */
	queue<std::unique_ptr<decoded>> *pictures;
	size_watch sizes;             /* also the decoder's threads' */
	bool refused = false;         /* the filtering thread takes no more */
	timeline clock;
	int64_t packets = 0;          /* sent to the decoder: the last one's tag */
};

/* the filtering thread's own */
struct filterer {
	const reader_setup *setup;
	reader_queues *queues;        /* it takes pictures and converted, puts to_convert and frames */
	reader_news *news;            /* it alone writes it, under its lock */
	graph filters;
	rate_sync sync;
	std::vector<uint32_t> last;   /* the last picture sampled, for repeats */
	bool have_last = false;
	int64_t sent = 0, written = 0; /* pictures sent to the converters, and written back in turn */
	std::map<int64_t, std::unique_ptr<conversion>> back; /* converted, by turn, not written yet */
	bool stopped = false;         /* the taking side stopped, or a signal */
	int64_t first_pts = AV_NOPTS_VALUE; /* the first picture at or after the start, in the stream's time base */
	int64_t end = AV_NOPTS_VALUE; /* where the last picture ends (the decoding thread's last word) */
};

/* How body, a thread's work, ended: where an allocation of it (or a lock) throws,
 * "out of memory", as a failed allocation says. */
template <class F> ending out_of_memory_caught(F body)
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
	} catch (const std::system_error &) {
	}
	return {video_end::failed, "out of memory"};
}

void decode_all(decoder *d);  /* the decoding thread */
void filter_all(filterer *f); /* the filtering thread */
/* a converter's thread: pictures from q.to_convert, each back on q.converted, until to_convert ends */
void convert_all(reader_queues *q, const reader_setup *setup);
int converter_count();
/* The scaler the graph's conversion makes for pictures like p to format, and the
 * sampled rows alone of p (a part of a picture height rows high) converted by it
 * into out; null or false when it cannot. */
SwsContext *make_row_scaler(const AVFrame *p, int format, gather part);
bool scale_rows(SwsContext *c, const AVFrame *p, AVFrame *out, int height, gather part);

#endif
