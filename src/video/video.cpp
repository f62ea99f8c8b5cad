/*
 * The video reader: any file the FFmpeg libraries read, frame by frame, each frame
 * sampled to 160 x 96 exactly as the batch converter samples the PNG that
 * `ffmpeg -i clip f%06d.png` writes for it.
 *
 * So the picture reaches RGB the way the ffmpeg program takes it there: a filter
 * graph  buffer -> [rotation, trim, fps, the user's graph] -> format -> buffersink,
 * the format filter listing the PNG encoder's pixel formats, the scaler with the
 * program's default flags (bicubic).  The graph picks one of those formats (rgb24
 * for most videos, rgba for GIF, rgb48be for deeper ones); the sampler then reads
 * the sampled pixels of it as the PNG reader reads that kind of PNG.  The frames
 * kept are those the program writes at its constant output rate, repeating or
 * dropping frames of a clip whose rate varies the way it does (sync_frames).
 * Where it gives the same bytes, the graph is given only the rows the sampler
 * reads (gathering).
 *
 * The packets before it take the program's path too: the same seek (open_source),
 * the same mending of timestamps and the same decoding loop (the decoding thread),
 * so that a recording entered between keyframes, damaged or joined from parts
 * gives the same frames; decoding errors are concealed by the decoder, as there,
 * and counted.  A change of size or format midway makes the graph again, giving
 * what the first gave (remake_graph).
 *
 * Three threads in a row, each handing its work on through a small queue: the
 * decoding thread (demuxer, and the decoder with threads of its own), the filtering
 * thread (the filter graph and the sampler) and the caller's, which takes the
 * sampled frames in order and runs the classifier and the outputs on them.  So the
 * conversion to RGB of one picture runs while the next ones are decoded.
 */
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}
#include <allegro.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>
#include <vector>

#include "converter.h"
#include "input.h"
#include "look.h"
#include "video.h"

static const int queue_pictures = 3; /* decoded pictures waiting for the filtering thread */
static const int queue_frames = 8;   /* sampled frames waiting for the taking side */
static_assert(video_frame_pixels == frame_bytes, "a video frame is a frame");

/* a picture of libav's, freed with it */
struct free_picture {
	void operator()(AVFrame *p) const { av_frame_free(&p); }
};
typedef std::unique_ptr<AVFrame, free_picture> picture;

/* ---- libav's messages ------------------------------------------------------
 * The libraries log their reasons instead of returning them.  Nothing of it goes
 * to stderr.  A message at error level from the demuxer or from reading the file
 * is damage: the video is cut short there.  One from the decoder is a decoding
 * error: the decoder conceals it and goes on, as in the ffmpeg program; the
 * decoding thread counts them.  The others (the filters') explain a call that
 * failed. */

static std::mutex log_lock;
static std::string last_error;            /* the last message at error level, "" if none */
static std::string damage;                /* the first one of the demuxer's since the video began */
static std::atomic<int> errors_seen{0};   /* how many of the demuxer's since the video began */
static std::string decoder_said;          /* the decoder's first since take_decoder_message() */

/* fmt and args as one string, however long */
static std::string formatted(const char *fmt, va_list args)
{
	va_list again;
	va_copy(again, args);
	int n = vsnprintf(nullptr, 0, fmt, args);
	std::string text(std::max(n, 0), '\0');
	if (n > 0)
		vsnprintf(&text[0], n + 1, fmt, again);
	va_end(again);
	return text;
}

static bool is_reading(void *ctx, const AVClass *cls)
{
	AVClassCategory c = cls->get_category ? cls->get_category(ctx) : cls->category;
	return c == AV_CLASS_CATEGORY_DEMUXER || c == AV_CLASS_CATEGORY_INPUT ||
	       !strcmp(cls->class_name, "AVIOContext") || !strcmp(cls->class_name, "URLContext");
}

static bool is_decoding(void *ctx, const AVClass *cls)
{
	AVClassCategory c = cls ? (cls->get_category ? cls->get_category(ctx) : cls->category) : AV_CLASS_CATEGORY_NA;
	return c == AV_CLASS_CATEGORY_DECODER || c == AV_CLASS_CATEGORY_NA;
}

static void keep_error(void *ctx, int level, const char *fmt, va_list args)
{
	if (level > AV_LOG_ERROR)
		return;
	std::string line = formatted(fmt, args);
	while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
		line.pop_back();
	AVClass *cls = ctx ? *static_cast<AVClass **>(ctx) : nullptr;
	if (cls && cls->item_name)
		line = std::string(cls->item_name(ctx)) + ": " + line;
	std::lock_guard<std::mutex> hold(log_lock);
	last_error = line;
	if (cls && is_reading(ctx, cls)) {
		if (errors_seen++ == 0)
			damage = line;
	} else if (is_decoding(ctx, cls)) {
		if (decoder_said.empty())
			decoder_said = line;
	}
}

static std::string av_reason(int err)
{
	char text[AV_ERROR_MAX_STRING_SIZE];
	av_strerror(err, text, sizeof text);
	std::lock_guard<std::mutex> hold(log_lock);
	return last_error.empty() ? text : std::string(text) + " (" + last_error + ")";
}

static std::string logged_reason()
{
	std::lock_guard<std::mutex> hold(log_lock);
	return damage;
}

/* the decoder's first message since the last call, "" if none */
static std::string take_decoder_message()
{
	std::lock_guard<std::mutex> hold(log_lock);
	std::string line;
	line.swap(decoder_said);
	return line;
}

static void forget_messages()
{
	std::lock_guard<std::mutex> hold(log_lock);
	last_error.clear();
	damage.clear();
	decoder_said.clear();
	errors_seen = 0;
}

/* ---- the source -------------------------------------------------------------- */

struct source {
	AVFormatContext *format = nullptr;
	AVCodecContext *codec = nullptr;
	AVStream *stream = nullptr;
	int64_t offset = 0; /* added to every timestamp, in AV_TIME_BASE units: the start becomes 0 */
	AVRational rate = {0, 1}; /* the clip's frame rate, as the ffmpeg program guesses it */
};

static void close_source(source &s)
{
	avcodec_free_context(&s.codec);
	close_input(s.format);
}

/* blocking reads give up once a stop signal is caught */
static int stopping(void *)
{
	return stop_signal != 0;
}

/* Opens path's best video stream and its decoder, seeked to start; "" or why not. */
static std::string open_source(source &s, const std::string &path, const video_choice &c)
{
	s.format = avformat_alloc_context();
	if (!s.format)
		return "out of memory";
	s.format->interrupt_callback = {stopping, nullptr};
	int err = 0;
	std::string why = open_input(s.format, path, &err);
	if (why.empty() && err >= 0)
		why = find_streams(s.format, &err);
	if (err < 0)
		return "cannot read it as a video: " + av_reason(err);
	if (!why.empty())
		return why;
	const AVCodec *dec = nullptr;
	int index = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
	if (index < 0)
		return index == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video" : "it holds no video";
	s.stream = s.format->streams[index];
	s.codec = avcodec_alloc_context3(dec);
	if (!s.codec || avcodec_parameters_to_context(s.codec, s.stream->codecpar) < 0)
		return "out of memory";
	s.codec->pkt_timebase = s.stream->time_base;
	s.codec->framerate = s.stream->avg_frame_rate; /* as the program sets it; the decoder may correct it */
	s.codec->thread_count = decoder_threads(s.stream->codecpar);
	s.codec->max_pixels = int64_t(max_video_side) * max_video_side; /* a size changed midway too */
	if ((err = avcodec_open2(s.codec, dec, nullptr)) < 0)
		return "cannot decode its video: " + av_reason(err);
	/* As the ffmpeg program seeks: to the chosen start, or where the format seeks
	 * by decoding times and pictures may come late, a little before it; a format
	 * that cannot seek is read from its start.  Timestamps start at 0 at the file's
	 * start, or at the chosen start. */
	int64_t begin = (s.format->start_time == AV_NOPTS_VALUE ? 0 : s.format->start_time) +
			llround(c.start * AV_TIME_BASE);
	int64_t seek = begin;
	bool late = false;
	for (unsigned i = 0; i < s.format->nb_streams; i++)
		late = late || s.format->streams[i]->codecpar->video_delay;
	if (late && !(s.format->iformat->flags & AVFMT_SEEK_TO_PTS))
		seek -= 3 * AV_TIME_BASE / 23;
	if (c.start > 0)
		avformat_seek_file(s.format, -1, INT64_MIN, seek, seek, 0);
	for (unsigned i = 0; i < s.format->nb_streams; i++)
		if (static_cast<int>(i) != index)
			s.format->streams[i]->discard = AVDISCARD_ALL;
	s.offset = -begin;
	s.rate = av_guess_frame_rate(s.format, s.stream, nullptr);
	return "";
}

/* ---- the filter graph ------------------------------------------------------------ */

/* the groups of rows and of columns of a picture that hold its sampled pixels,
 * given to the graph one after another (gather_part): rows (columns) a group,
 * 0 for all of them */
struct gather {
	int rows = 0, cols = 0;
};

struct graph {
	AVFilterGraph *g = nullptr;
	AVFilterContext *in = nullptr, *out = nullptr;
	int w = 0, h = 0, format = -1; /* the decoded pictures it was made for */
	gather part;                   /* the part of each picture it is given (gather_part) */
	int convert = -1;              /* the RGB format converters make of what it gives (see converters); -1: it converts */
	int threads = 0;               /* its own threads, for filters that slice; 0: one a core */
	int slices = 1;                /* the converter's threads, each converting a slice of the picture */
	/* Made again midway (a new size or format), a graph gives what the first gave,
	 * as the program's encoder is already open: scaled to that size (to_w x
	 * to_h, when rescale) and in that format (to_format; -1: any of the PNG
	 * encoder's).  Its trim ends where the first's would (end_pts, in the
	 * stream's time base; none: --duration from its own first picture). */
	int to_w = 0, to_h = 0, to_format = -1;
	bool rescale = false;
	int64_t end_pts = AV_NOPTS_VALUE;
};

static void free_graph(graph &f)
{
	avfilter_graph_free(&f.g);
	f.in = f.out = nullptr;
}

/* The filters the ffmpeg program puts before the user's: turning by the stream's
 * display matrix, then the trim of --start and --duration. */
static std::string lead_filters(const source &s, const video_choice &c, int64_t end_pts = AV_NOPTS_VALUE)
{
	std::string chain;
	const int32_t *m = reinterpret_cast<const int32_t *>(
		av_stream_get_side_data(s.stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
	double theta = m ? -round(av_display_rotation_get(m)) : 0;
	theta -= 360 * floor(theta / 360 + 0.9 / 360);
	if (fabs(theta - 90) < 1.0)
		chain = m[3] > 0 ? "transpose=cclock_flip," : "transpose=clock,";
	else if (fabs(theta - 180) < 1.0)
		chain = std::string(m[0] < 0 ? "hflip," : "") + (m[4] < 0 ? "vflip," : "");
	else if (fabs(theta - 270) < 1.0)
		chain = m[3] < 0 ? "transpose=clock_flip," : "transpose=cclock,";
	else if (fabs(theta) > 1.0)
		chain = "rotate=" + std::to_string(theta) + "*PI/180,";
	else if (m && m[4] < 0)
		chain = "vflip,";
	if (c.start > 0 || c.duration >= 0) {
		chain += "trim=starti=0us";
		if (c.duration >= 0 && end_pts != AV_NOPTS_VALUE)
			chain += ":end_pts=" + std::to_string(end_pts);
		else if (c.duration >= 0)
			chain += ":durationi=" + std::to_string(llround(c.duration * 1e6)) + "us";
		chain += ",";
	}
	return chain;
}

/* "rgb24|rgba|...": what the PNG encoder takes, in its order of preference */
static std::string png_formats()
{
	std::string list;
	const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
	for (const enum AVPixelFormat *p = png ? png->pix_fmts : nullptr; p && *p != AV_PIX_FMT_NONE; p++)
		list += std::string(list.empty() ? "" : "|") + av_get_pix_fmt_name(*p);
	return list.empty() ? "rgb24" : list;
}

/* A graph for pictures like first, but height rows high. */
static std::string make_graph(graph &f, const source &s, const video_choice &c, const AVFrame *first, int width,
			      int height)
{
	free_graph(f);
	f.g = avfilter_graph_alloc();
	if (!f.g)
		return "out of memory";
	f.g->nb_threads = f.threads;
	/* The converter on one thread: it has one of its own beside the decoder, and
	 * slices on helper threads, which wait for cores the decoder keeps busy, made
	 * the run two to three times slower.  Slicing does not change the bytes. */
	f.g->scale_sws_opts = av_strdup(("flags=bicubic:threads=" + std::to_string(f.slices)).c_str());
	AVRational tb = s.stream->time_base, sar = first->sample_aspect_ratio, fr = s.rate;
	if (!sar.den)
		sar = {0, 1};
	std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
			   ":pix_fmt=" + std::to_string(first->format) + ":time_base=" + std::to_string(tb.num) +
			   "/" + std::to_string(tb.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
			   std::to_string(sar.den);
	if (fr.num && fr.den)
		args += ":frame_rate=" + std::to_string(fr.num) + "/" + std::to_string(fr.den);
	int err = avfilter_graph_create_filter(&f.in, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, f.g);
	if (err >= 0)
		err = avfilter_graph_create_filter(&f.out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, f.g);
	if (err < 0)
		return "cannot make the filter graph: " + av_reason(err);

	std::string user = c.fps.empty() ? c.filter : "fps=" + c.fps + (c.filter.empty() ? "" : "," + c.filter);
	std::string lead = lead_filters(s, c, f.end_pts);
	int to = f.convert >= 0 ? first->format : f.to_format;
	std::string tail = "format=pix_fmts=" + (to >= 0 ? av_get_pix_fmt_name(AVPixelFormat(to)) : png_formats());
	if (f.rescale)
		tail = "scale=" + std::to_string(f.to_w) + ":" + std::to_string(f.to_h) + ":flags=bicubic," + tail;
	/* the user's graph between labels of its own, so that its first input and
	 * last output are linked however it is written */
	std::string desc = user.empty() ? lead + tail
					: (lead.empty() ? "null" : lead.substr(0, lead.size() - 1)) + "[user_in];[user_in]" +
						  user + "[user_out];[user_out]" + tail;
	AVFilterInOut *outs = avfilter_inout_alloc(), *ins = avfilter_inout_alloc();
	if (!outs || !ins) {
		avfilter_inout_free(&outs);
		avfilter_inout_free(&ins);
		return "out of memory";
	}
	outs->name = av_strdup("in");
	outs->filter_ctx = f.in;
	ins->name = av_strdup("out");
	ins->filter_ctx = f.out;
	err = avfilter_graph_parse_ptr(f.g, desc.c_str(), &ins, &outs, nullptr);
	avfilter_inout_free(&outs);
	avfilter_inout_free(&ins);
	if (err >= 0)
		err = avfilter_graph_config(f.g, nullptr);
	if (err < 0)
		return (user.empty() ? "cannot make the filter graph: " : "cannot use the filter '" + user + "': ") +
		       av_reason(err);
	return "";
}

/* ---- the sampler: (a) ----------------------------------------------------------
 * The sampled pixels of a picture in one of the PNG encoder's formats, each as
 * the PNG reader takes that kind of PNG: 16-bit channels by their high byte,
 * grey as equal channels, alpha dropped, a palette's colours as stored. */

static uint32_t sample_pixel(const AVFrame *p, int x, int y)
{
	const uint8_t *row = p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0];
	switch (p->format) {
	case AV_PIX_FMT_RGB24:    return makecol32(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
	case AV_PIX_FMT_RGBA:     return makecol32(row[4 * x], row[4 * x + 1], row[4 * x + 2]);
	case AV_PIX_FMT_RGB48BE:  return makecol32(row[6 * x], row[6 * x + 2], row[6 * x + 4]);
	case AV_PIX_FMT_RGBA64BE: return makecol32(row[8 * x], row[8 * x + 2], row[8 * x + 4]);
	case AV_PIX_FMT_GRAY8:    return makecol32(row[x], row[x], row[x]);
	case AV_PIX_FMT_YA8:      return makecol32(row[2 * x], row[2 * x], row[2 * x]);
	case AV_PIX_FMT_GRAY16BE: return makecol32(row[2 * x], row[2 * x], row[2 * x]);
	case AV_PIX_FMT_YA16BE:   return makecol32(row[4 * x], row[4 * x], row[4 * x]);
	case AV_PIX_FMT_MONOBLACK: {
		int v = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
		return makecol32(v, v, v);
	}
	case AV_PIX_FMT_PAL8: {
		uint32_t argb = reinterpret_cast<const uint32_t *>(p->data[1])[row[x]];
		return makecol32((argb >> 16) & 255, (argb >> 8) & 255, argb & 255);
	}
	default:                  return 0; /* refused before sampling: see sampled_format */
	}
}

static bool sampled_format(int format)
{
	static const int known[] = {AV_PIX_FMT_RGB24,    AV_PIX_FMT_RGBA,   AV_PIX_FMT_RGB48BE,
				    AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_GRAY8,  AV_PIX_FMT_YA8,
				    AV_PIX_FMT_GRAY16BE, AV_PIX_FMT_YA16BE, AV_PIX_FMT_MONOBLACK,
				    AV_PIX_FMT_PAL8};
	for (int k : known)
		if (k == format)
			return true;
	return false;
}

/* Where sampled row (or column) j of a picture size rows (columns) long stands in
 * its gathered part of groups of group rows (columns) each, one after another, or
 * with group 0 in that picture itself. */
static int gathered_index(int size, int samples, int group, int j)
{
	int y = sample_index(size, samples, j);
	return group ? j * group + y % group : y;
}

/* p's sampled pixels, p being the part (see gather) of a picture width x height */
static void sample_picture(const AVFrame *p, int width, int height, gather part, uint32_t *source)
{
	int cols[frame_width];
	for (int k = 0; k < frame_width; k++)
		cols[k] = gathered_index(width, frame_width, part.cols, k);
	for (int j = 0; j < frame_height; j++) {
		int y = gathered_index(height, frame_height, part.rows, j);
		for (int k = 0; k < frame_width; k++)
			source[j * frame_width + k] = sample_pixel(p, cols[k], y);
	}
}

/* ---- converting only the sampled pixels -------------------------------------------
 * The sampler reads 96 rows and 160 columns of a picture, but the graph converts it
 * whole.  Where the conversion makes each pixel of RGB from its own pixels of the
 * picture alone (as the scaler's conversion of an unscaled picture does, in pairs
 * of columns, and for 8-bit 4:2:0 or 4:2:2 in pairs of rows), the graph can be
 * given just the groups of rows, or of columns, or both, that hold the sampled
 * ones, one after another: the same bytes for a fraction of the work (192 of 720
 * rows, 320 of 1280 columns).  That it does is not assumed but tried, for each
 * graph: a picture of noise of the same size, format and colour properties,
 * converted whole and as its part, must give the same sampled pixels.  Only for
 * pictures that go through nothing but the conversion (no user's graph, no
 * turning), so the pixels reach the scaler as they are, and only where it at least
 * halves the rows or the columns. */

static const AVPixFmtDescriptor *row_format(int format)
{
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(format));
	bool plain = d && !(d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL));
	return plain ? d : nullptr;
}

/* rows of plane i of format d for a picture's row: chroma planes may hold fewer */
static int plane_shift(const AVPixFmtDescriptor *d, int plane)
{
	return (plane == 1 || plane == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB) ? d->log2_chroma_h : 0;
}

/* the first of the group of group rows (columns) holding sampled one j */
static int group_start(int size, int samples, int group, int j)
{
	return sample_index(size, samples, j) / group * group;
}

/* p's part: its groups of rows and of columns that hold the sampled pixels */
static picture gather_part(const AVFrame *p, gather part)
{
	const AVPixFmtDescriptor *d = row_format(p->format);
	picture g(av_frame_alloc());
	if (!d || !g)
		return nullptr;
	AVPixelFormat format = AVPixelFormat(p->format);
	g->format = p->format;
	g->width = part.cols ? frame_width * part.cols : p->width;
	g->height = part.rows ? frame_height * part.rows : p->height;
	if (av_frame_get_buffer(g.get(), 0) < 0 || av_frame_copy_props(g.get(), p) < 0)
		return nullptr;
	int groups = part.rows ? frame_height : 1, tall = part.rows ? part.rows : p->height;
	for (int i = 0; i < av_pix_fmt_count_planes(format); i++) {
		int shift = plane_shift(d, i), from[frame_width], bytes = g->linesize[i], cols = 1;
		if (part.cols) { /* the bytes of each group of columns, all groups alike */
			bytes = av_image_get_linesize(format, part.cols, i), cols = frame_width;
			for (int k = 0; k < frame_width; k++)
				from[k] = av_image_get_linesize(format, group_start(p->width, frame_width, part.cols, k), i);
		} else {
			bytes = av_image_get_linesize(format, p->width, i), from[0] = 0;
		}
		for (int j = 0; j < groups; j++) {
			int y = part.rows ? group_start(p->height, frame_height, part.rows, j) >> shift : 0;
			for (int r = 0; r < tall >> shift; r++) {
				const uint8_t *row = p->data[i] + (ptrdiff_t)(y + r) * p->linesize[i];
				uint8_t *to = g->data[i] + (ptrdiff_t)((j * tall >> shift) + r) * g->linesize[i];
				for (int k = 0; k < cols; k++, to += bytes)
					memcpy(to, row + from[k], bytes);
			}
		}
	}
	return g;
}

/* p through a graph of the conversion alone, to format (-1: the one it picks),
 * in slices on as many threads */
static picture convert_alone(const source &s, const AVFrame *p, int format, int slices = 1)
{
	graph f;
	f.to_format = format, f.slices = slices;
	picture out(av_frame_alloc());
	bool ok = out && make_graph(f, s, video_choice(), p, p->width, p->height).empty() &&
		  av_buffersrc_add_frame_flags(f.in, const_cast<AVFrame *>(p), AV_BUFFERSRC_FLAG_KEEP_REF) >= 0 &&
		  av_buffersink_get_frame(f.out, out.get()) >= 0;
	free_graph(f);
	return ok ? std::move(out) : nullptr;
}

/* a picture like p (size, format, colour properties) of noise */
static picture noise_like(const AVFrame *p)
{
	picture n(av_frame_alloc());
	if (!n)
		return nullptr;
	n->format = p->format, n->width = p->width, n->height = p->height;
	if (av_frame_get_buffer(n.get(), 0) < 0 || av_frame_copy_props(n.get(), p) < 0)
		return nullptr;
	n->pts = 0;
	uint32_t seed = 12345; /* xorshift, four bytes a step */
	for (int i = 0; i < AV_NUM_DATA_POINTERS && n->buf[i]; i++)
		for (size_t k = 0; k < n->buf[i]->size; k += 4) {
			seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
			memcpy(n->buf[i]->data + k, &seed, std::min<size_t>(4, n->buf[i]->size - k));
		}
	return n;
}

/* whether noise n, converted as part, gives the sampled pixels of whole, its whole conversion */
static bool same_samples(const source &s, const AVFrame *n, const AVFrame *whole, gather part)
{
	picture g = gather_part(n, part);
	g = g ? convert_alone(s, g.get(), whole->format) : nullptr;
	if (!g || g->format != whole->format)
		return false;
	std::vector<uint32_t> want(frame_bytes), got(frame_bytes);
	sample_picture(whole, n->width, n->height, gather(), want.data());
	sample_picture(g.get(), n->width, n->height, part, got.data());
	return want == got;
}

/* The part to give the graph for pictures like p, converted to format (-1: the
 * one it picks, told in *picked; see above); none: all of them. */
static gather gathering(const source &s, const video_choice &c, const AVFrame *p, int format, int *picked)
{
	const AVPixFmtDescriptor *d = row_format(p->format);
	if (!d || !c.filter.empty() || !lead_filters(s, video_choice()).empty())
		return gather();
	int rows = std::max(2, 1 << d->log2_chroma_h), cols = std::max(2, 1 << d->log2_chroma_w);
	rows = p->height % rows || frame_height * rows * 2 > p->height ? 0 : rows;
	cols = p->width % cols || frame_width * cols * 2 > p->width ? 0 : cols;
	if (!rows && !cols)
		return gather();
	/* the picture of noise whole in slices: it is converted once a graph */
	picture n = noise_like(p), whole = n ? convert_alone(s, n.get(), format, av_cpu_count()) : nullptr;
	if (!whole || !sampled_format(whole->format) || whole->format == AV_PIX_FMT_PAL8)
		return gather();
	*picked = whole->format;
	for (gather part : {gather{rows, cols}, gather{0, cols}, gather{rows, 0}})
		if ((part.rows || part.cols) && same_samples(s, n.get(), whole.get(), part))
			return part;
	return gather();
}

/* ---- the queues between the threads ------------------------------------------------
 * Decoded pictures go from the decoding thread to the filtering thread, sampled
 * frames from there to the taking side; each queue holds a few, so a slow side
 * holds the others back and memory stays bounded. */

template <class T> struct queue {
	std::mutex lock;
	std::condition_variable changed;
	std::deque<T> items;
	size_t room;            /* items at most */
	bool ended = false;     /* the putting side has put its last item */
	bool abandoned = false; /* the taking side has stopped: put nothing more */
	std::string why;        /* the putting side's reason, once ended */
	bool damaged = false;
	explicit queue(size_t n) : room(n) {}
};

/* false when the taking side has stopped */
template <class T> static bool put_item(queue<T> &q, T item)
{
	std::unique_lock<std::mutex> hold(q.lock);
	q.changed.wait(hold, [&] { return q.abandoned || q.items.size() < q.room; });
	if (q.abandoned)
		return false;
	q.items.push_back(std::move(item));
	q.changed.notify_all();
	return true;
}

template <class T> static void end_queue(queue<T> &q, const std::string &why, bool damaged)
{
	std::lock_guard<std::mutex> hold(q.lock);
	q.ended = true;
	q.why = why;
	q.damaged = damaged;
	q.changed.notify_all();
}

/* the next item, or null once the queue has ended (or stop_signal is raised) */
template <class T> static T take_item(queue<T> &q)
{
	std::unique_lock<std::mutex> hold(q.lock);
	while (q.items.empty() && !q.ended && !stop_signal)
		q.changed.wait_for(hold, std::chrono::milliseconds(50));
	if (q.items.empty())
		return nullptr;
	T item = std::move(q.items.front());
	q.items.pop_front();
	q.changed.notify_all();
	return item;
}

template <class T> static void abandon_queue(queue<T> &q)
{
	std::lock_guard<std::mutex> hold(q.lock);
	q.abandoned = true;
	q.changed.notify_all();
}

/* ---- the constant output rate --------------------------------------------------
 * The ffmpeg program writes an image sequence at a constant rate: each picture,
 * by its time in output frames, is dropped, written once, or written again (and
 * the one before it repeated) to keep that rate; at the end the last picture is
 * repeated as often as the middle of the last three repeats of earlier ones.
 * From a file holding nothing but the video it does not fill the gap before a
 * late first picture. */

struct rate_sync {
	AVRational rate = {0, 1}; /* output frames a second; 0 until the graph is made */
	bool late_start = false;  /* a late first picture starts the output late, not repeated */
	int64_t next = 0;         /* the time of the next output frame, in output frames */
	int64_t count = 0;        /* output frames so far */
	int recent[3] = {};       /* repeats of the picture before, for the last three pictures */
};

/* How often the picture before (repeat) and this one (total - repeat) are written. */
static void sync_frames(rate_sync &r, double at, double duration, int *repeat, int *total)
{
	double delta0 = at - r.next, delta = delta0 + duration;
	*repeat = 0;
	*total = 1;
	if (delta0 < 0 && delta > 0)
		delta0 = 0;
	if (r.late_start && r.count == 0 && delta0 >= 0.5) {
		delta = duration;
		delta0 = 0;
		r.next = llrint(at);
	}
	if (delta < -1.1) {
		*total = 0;
	} else if (delta > 1.1) {
		*total = static_cast<int>(lrintf(delta));
		if (delta0 > 1.1)
			*repeat = static_cast<int>(llrintf(delta0 - 0.6));
	}
	*repeat = std::min(*repeat, *total);
	r.recent[2] = r.recent[1];
	r.recent[1] = r.recent[0];
	r.recent[0] = *repeat;
}

static int repeats_at_end(const rate_sync &r)
{
	int a = r.recent[0], b = r.recent[1], c = r.recent[2];
	return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

/* A picture's time in output frames, as the program rounds it. */
static double frame_time(const rate_sync &r, const AVFrame *p, AVRational tb)
{
	AVRational out = av_inv_q(r.rate);
	int extra = av_clip(29 - av_log2(out.den), 0, 16);
	AVRational fine = {out.num, out.den << extra};
	double t = static_cast<double>(av_rescale_q(p->pts, tb, fine)) / (1 << extra);
	return t + (t > 0 ? 1.0 : -1.0) / (1 << 17); /* off exact midpoints, as the program does */
}

/* ---- converting pictures side by side ------------------------------------------
 * Where converting to RGB is the slower stage (pictures of more than 8 bits, or
 * whose rows are all converted), one thread cannot keep up with the decoder's.
 * Then the graph gives its pictures as they were decoded (their sampled part),
 * several converters take them in turn, each through a graph of the conversion
 * alone to the format the whole graph would pick, and the filtering thread
 * writes their frames in order.  The scaler keeps nothing from one picture to
 * the next, so a picture gives the same bytes whichever converter takes it. */

/* a picture on its way through a converter, and the frames it becomes */
struct conversion {
	picture p;                    /* as the graph gave it; freed once converted */
	int w = 0, h = 0;             /* the size of the decoded picture */
	gather part;                  /* the part of it that p is */
	std::vector<uint32_t> sampled; /* set once done */
	std::string why;              /* set once done: "" or why it failed */
	bool done = false;
	int repeat = 0, total = 0;    /* as sync_frames says */
	int64_t number = 0, next = 0; /* its first frame's number less one, and time in output frames */
};

struct converters {
	std::mutex lock;
	std::condition_variable changed;
	std::deque<conversion *> waiting; /* not taken by a converter yet */
	bool ending = false;
	int format = -1;                  /* the RGB format they make */
	const source *src = nullptr;
	std::vector<std::thread> threads;
};

/* p to c.format through f (made again for its size and format), then sampled */
static std::string convert_one(graph &f, const converters &c, conversion &job)
{
	AVFrame *p = job.p.get();
	if (!f.g || p->width != f.w || p->height != f.h || p->format != f.format) {
		f.to_format = c.format, f.threads = 1;
		std::string why = make_graph(f, *c.src, video_choice(), p, p->width, p->height);
		if (!why.empty())
			return why;
		f.w = p->width, f.h = p->height, f.format = p->format;
	}
	picture out(av_frame_alloc());
	int err = out ? av_buffersrc_add_frame_flags(f.in, p, AV_BUFFERSRC_FLAG_KEEP_REF) : AVERROR(ENOMEM);
	if (err >= 0)
		err = av_buffersink_get_frame(f.out, out.get());
	if (err < 0)
		return "filtering failed: " + av_reason(err);
	if (!sampled_format(out->format))
		return std::string("the filter graph gives pictures in ") + av_get_pix_fmt_name(AVPixelFormat(out->format));
	job.sampled.resize(frame_bytes);
	sample_picture(out.get(), job.w, job.h, job.part, job.sampled.data());
	job.p.reset();
	return "";
}

/* a converter's thread: the waiting pictures, one at a time, until the end */
static void convert_in_turn(converters *c)
{
	graph f;
	std::unique_lock<std::mutex> hold(c->lock);
	for (;;) {
		c->changed.wait(hold, [&] { return c->ending || !c->waiting.empty(); });
		if (c->waiting.empty())
			break;
		conversion *job = c->waiting.front();
		c->waiting.pop_front();
		hold.unlock();
		std::string why = convert_one(f, *c, *job);
		hold.lock();
		job->why = why;
		job->done = true;
		c->changed.notify_all();
	}
	hold.unlock();
	free_graph(f);
}

static int converter_count()
{
	return std::min(4, std::max(2, av_cpu_count() / 2));
}

/* the converters' threads ended, the pictures not converted dropped */
static void stop_converters(converters &c)
{
	{
		std::lock_guard<std::mutex> hold(c.lock);
		c.ending = true;
		c.waiting.clear();
		c.changed.notify_all();
	}
	for (std::thread &t : c.threads)
		t.join();
	c.threads.clear();
}

/* ---- the filtering thread ---------------------------------------------------------- */

/* A decoded picture on its way to the filtering thread, with the decoding errors
 * met since the picture before it (p null: those at the end). */
struct decoded {
	picture p;
	int errors = 0;
	std::string first; /* the first one's reason */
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

struct decoding {
	source src;
	graph filters;
	const video_choice *choice;
	queue<std::unique_ptr<decoded>> *pictures;    /* decoding thread -> filtering thread */
	queue<std::unique_ptr<video_frame>> *frames;  /* filtering thread -> taking side */
	rate_sync sync;
	bool own_durations;           /* no filter of the user's: a picture lasts its packet's duration */
	std::vector<uint32_t> last;   /* the last picture sampled, for repeats */
	bool have_last = false;
	converters pool;              /* when the graph's convert is set; their threads started with the first */
	std::deque<std::unique_ptr<conversion>> order; /* pictures given to them, not written yet, in order */
	bool stopped = false;         /* the taking side stopped, or a signal */

	/* the decoding thread's */
	bool refused = false;         /* the filtering thread takes no more */
	timeline clock;
	int pending = 0;              /* decoding errors not handed over yet, and the first one's reason */
	std::string pending_first;
	int64_t end = AV_NOPTS_VALUE; /* where the last picture ends, in the stream's time base; read at the end */

	/* the filtering thread's; the taking side reads the errors once the frames have ended */
	int64_t first_pts = AV_NOPTS_VALUE; /* the first picture at or after the start, in the stream's time base */
	int64_t errors = 0;                 /* decoding errors */
	std::string first_error, first_reason; /* "at frame 104 (4.160 s)", and libav's reason */

	/* the rate and length of the frames, told once the first graph is made (or the video is over) */
	mutable std::mutex info_lock;
	mutable std::condition_variable info_told;
	video_info info{25, 1, 0};
	bool info_known = false;
};

static bool put_copy(decoding &d, const uint32_t *source, int64_t number, int64_t next)
{
	auto f = std::make_unique<video_frame>();
	memcpy(f->source, source, sizeof f->source);
	f->number = number;
	f->time = next * av_q2d(av_inv_q(d.sync.rate));
	f->preview = nullptr;
	if (stop_signal || !put_item(*d.frames, std::move(f)))
		d.stopped = true;
	return !d.stopped;
}

/* A sampled picture written as often as job says (see sync_frames), the one
 * before it first where it repeats that one. */
static void write_picture(decoding &d, std::vector<uint32_t> &now, const conversion &job)
{
	for (int i = 0; i < job.total && !d.stopped; i++)
		put_copy(d, i < job.repeat && d.have_last ? d.last.data() : now.data(), job.number + i + 1, job.next + i);
	d.last.swap(now);
	d.have_last = true;
}

/* The converted pictures written in order, waiting for the first one while more
 * than most are on their way; "" or why one failed. */
static std::string write_converted(decoding &d, size_t most)
{
	while (!d.order.empty() && !d.stopped) {
		conversion &job = *d.order.front();
		{
			std::unique_lock<std::mutex> hold(d.pool.lock);
			if (!job.done && d.order.size() <= most)
				return "";
			d.pool.changed.wait(hold, [&] { return job.done; });
		}
		if (!job.why.empty())
			return job.why;
		write_picture(d, job.sampled, job);
		d.order.pop_front();
	}
	return "";
}

/* p to a converter, its frames written when their turn comes */
static std::string convert_later(decoding &d, const AVFrame *p, std::unique_ptr<conversion> job)
{
	const graph &f = d.filters;
	job->p.reset(av_frame_clone(p));
	if (!job->p)
		return "out of memory";
	job->w = f.w, job->h = f.h, job->part = f.part;
	converters &c = d.pool;
	if (c.threads.empty()) {
		c.src = &d.src, c.format = f.to_format;
		for (int i = converter_count(); i > 0; i--)
			c.threads.emplace_back(convert_in_turn, &c);
	}
	{
		std::lock_guard<std::mutex> hold(c.lock);
		c.waiting.push_back(job.get());
		c.changed.notify_all();
	}
	d.order.push_back(std::move(job));
	return write_converted(d, 2 * c.threads.size());
}

/* One picture out of the graph: sampled (by a converter, when the graph leaves
 * the conversion to them), then written as often as the rate says. */
static std::string take_picture(decoding &d, const AVFrame *p)
{
	const graph &f = d.filters;
	if (f.convert < 0 && !sampled_format(p->format))
		return std::string("the filter graph gives pictures in ") + av_get_pix_fmt_name(AVPixelFormat(p->format));
	AVRational tb = av_buffersink_get_time_base(d.filters.out);
	double at = p->pts == AV_NOPTS_VALUE ? d.sync.next : frame_time(d.sync, p, tb);
	double duration = 1;
	if (d.own_durations) {
		long own = lrintf(p->pkt_duration * av_q2d(d.src.stream->time_base) * av_q2d(d.sync.rate));
		if (own > 0)
			duration = own;
	}
	auto job = std::make_unique<conversion>();
	sync_frames(d.sync, at, duration, &job->repeat, &job->total);
	job->number = d.sync.count, job->next = d.sync.next;
	d.sync.count += job->total, d.sync.next += job->total;
	if (f.convert >= 0)
		return convert_later(d, p, std::move(job));
	std::string why = write_converted(d, 0);
	if (!why.empty())
		return why;
	std::vector<uint32_t> now(frame_bytes);
	sample_picture(p, f.part.cols ? f.w : p->width, f.part.rows ? f.h : p->height, f.part, now.data());
	write_picture(d, now, *job);
	return "";
}

/* Everything the graph has ready; at the end of the input, its last pictures and
 * the final repeats.  Sets *done once the graph will give no more. */
static std::string drain_graph(decoding &d, bool flush, bool *done)
{
	AVFrame *p = av_frame_alloc();
	std::string why = p ? "" : "out of memory";
	while (why.empty() && !d.stopped) {
		int err = av_buffersink_get_frame_flags(d.filters.out, p, flush ? 0 : AV_BUFFERSINK_FLAG_NO_REQUEST);
		if (err == AVERROR(EAGAIN))
			break;
		if (err == AVERROR_EOF) {
			*done = true;
			why = write_converted(d, 0);
			for (int i = repeats_at_end(d.sync); why.empty() && i > 0 && d.have_last && !d.stopped; i--)
				put_copy(d, d.last.data(), ++d.sync.count, d.sync.next++);
			break;
		}
		if (err < 0) {
			why = "filtering failed: " + av_reason(err);
			break;
		}
		why = take_picture(d, p);
		av_frame_unref(p);
	}
	av_frame_free(&p);
	return why;
}

/* the frames the chosen part should give, from the stream's duration and rate; 0 if unknown */
static int64_t expected_frames(const source &s, const video_choice &c, AVRational rate)
{
	double seconds = s.stream->duration != AV_NOPTS_VALUE ? s.stream->duration * av_q2d(s.stream->time_base)
			 : s.format->duration != AV_NOPTS_VALUE ? s.format->duration / double(AV_TIME_BASE)
								  : 0;
	seconds = std::max(0.0, seconds - c.start);
	if (c.duration >= 0)
		seconds = std::min(seconds, c.duration);
	return rate.num > 0 ? llround(seconds * av_q2d(rate)) : 0;
}

/* The first graph for pictures like p, or one made again midway for their new
 * size or format (see graph): without its trim's own count of --duration, and
 * given only the sampled rows where that gives the same bytes in the new format. */
static std::string remake_graph(decoding &d, const AVFrame *p)
{
	graph &f = d.filters;
	const video_choice &c = *d.choice;
	bool again = f.to_format >= 0;
	bool same = !again || (p->width == f.to_w && p->height == f.to_h);
	int picked = f.to_format;
	gather part = same ? gathering(d.src, c, p, f.to_format, &picked) : gather();
	bool group = part.rows || part.cols;
	f.rescale = again && !group;
	bool deep = picked == AV_PIX_FMT_RGB48BE || picked == AV_PIX_FMT_RGBA64BE;
	f.convert = part.cols && (deep || !part.rows) ? picked : -1;
	if (again && c.duration >= 0 && d.first_pts != AV_NOPTS_VALUE)
		f.end_pts = d.first_pts + av_rescale_q(llround(c.duration * 1e6), AV_TIME_BASE_Q, d.src.stream->time_base);
	std::string why = make_graph(f, d.src, c, p, part.cols ? frame_width * part.cols : p->width,
				     part.rows ? frame_height * part.rows : p->height);
	if (!why.empty())
		return why;
	f.w = p->width, f.h = p->height, f.format = p->format, f.part = part;
	if (again)
		return "";
	f.to_w = group ? p->width : av_buffersink_get_w(f.out);
	f.to_h = group ? p->height : av_buffersink_get_h(f.out);
	f.to_format = f.convert >= 0 ? f.convert : av_buffersink_get_format(f.out);
	AVRational rate = av_buffersink_get_frame_rate(f.out);
	bool known = rate.num > 0 && rate.den > 0;
	d.sync.rate = known ? rate : AVRational{25, 1};
	std::lock_guard<std::mutex> hold(d.info_lock);
	d.info = {d.sync.rate.num, d.sync.rate.den, known ? expected_frames(d.src, c, rate) : 0};
	d.info_known = true;
	d.info_told.notify_all();
	return "";
}

/* A decoded picture into the graph, made (again) for its size and format. */
static std::string filter_picture(decoding &d, AVFrame *p, bool *done)
{
	graph &f = d.filters;
	if (!f.g || p->width != f.w || p->height != f.h || p->format != f.format) {
		std::string why = f.g ? drain_graph(d, false, done) : "";
		if (why.empty())
			why = remake_graph(d, p);
		if (!why.empty())
			return why;
	}
	if (d.first_pts == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE && p->pts >= 0)
		d.first_pts = p->pts;
	bool group = f.part.rows || f.part.cols;
	picture rows = group ? gather_part(p, f.part) : nullptr;
	if (group && !rows)
		return "out of memory";
	int err = av_buffersrc_add_frame_flags(f.in, rows ? rows.get() : p, AV_BUFFERSRC_FLAG_PUSH);
	if (err < 0)
		return "filtering failed: " + av_reason(err);
	/* pulled like the ffmpeg program pulls: so a trim's end reaches the filters after it */
	err = avfilter_graph_request_oldest(f.g);
	if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_EOF)
		return "filtering failed: " + av_reason(err);
	return drain_graph(d, err == AVERROR_EOF, done);
}

/* Decoding errors met before the next frame: counted, the first one placed.
 * Under --strict the first one ends the video there, as damage. */
static std::string count_errors(decoding &d, const decoded &item)
{
	if (!item.errors)
		return "";
	std::lock_guard<std::mutex> hold(d.info_lock); /* decoding_errors_of reads them meanwhile */
	if (d.errors == 0) {
		double rate = av_q2d(d.sync.rate);
		char at[80];
		snprintf(at, sizeof at, "at frame %lld (%.3f s)", static_cast<long long>(d.sync.count + 1),
			 rate > 0 ? d.sync.next / rate : 0.0);
		d.first_error = at;
		d.first_reason = item.first;
	}
	d.errors += item.errors;
	return d.choice->strict ? "damaged: decoding error " + d.first_error + ": " + d.first_reason : "";
}

/* The filtering thread: each picture the decoding thread hands over through the
 * graph and the sampler; once that thread has ended, the graph's last pictures. */
static void filter_all(decoding *d)
{
	std::string why;
	bool done = false, ended = false;
	while (why.empty() && !done && !d->stopped) {
		std::unique_ptr<decoded> item = take_item(*d->pictures);
		if (!item) {
			std::lock_guard<std::mutex> hold(d->pictures->lock);
			ended = d->pictures->ended;
			why = d->pictures->why;
			d->stopped = !ended;
			break;
		}
		why = count_errors(*d, *item);
		if (why.empty() && item->p)
			why = filter_picture(*d, item->p.get(), &done);
	}
	std::string late = write_converted(*d, 0); /* the pictures before, whatever ended the video */
	if (why.empty())
		why = late;
	abandon_queue(*d->pictures);
	if (why.empty() && errors_seen > 0)
		why = "damaged: " + logged_reason();
	if (why.empty() && ended && !done && d->filters.g) {
		int err = av_buffersrc_close(d->filters.in, d->end, AV_BUFFERSRC_FLAG_PUSH);
		why = err < 0 ? "filtering failed: " + av_reason(err) : drain_graph(*d, true, &done);
	}
	stop_converters(d->pool);
	d->order.clear();
	if (why.empty() && !d->filters.g && !d->stopped)
		why = d->choice->start > 0 ? "no frames in the chosen part"
		      : d->errors > 0    ? "damaged: " + d->first_reason
					 : "it holds no video frames";
	{
		std::lock_guard<std::mutex> hold(d->info_lock);
		d->info_known = true;
		d->info_told.notify_all();
	}
	end_queue(*d->frames, why, why.rfind("damaged: ", 0) == 0);
}

/* ---- the decoding thread ---------------------------------------------------------------
 * Packets reach the decoder with their timestamps mended as the ffmpeg program
 * mends them: moved so that the start is at 0; in a format whose timestamps may
 * jump (MPEG-TS, MPEG-PS), moved again where they go back or leap by more than
 * 10 s, so that recordings joined end to end play on; and each packet's decoding
 * time the one the program predicts from the packets before.  A packet the
 * decoder refuses is skipped and decoding goes on, as there. */

static const int64_t leap = 10LL * AV_TIME_BASE;         /* a jump mended where timestamps may jump */
static const int64_t wrong = 30LL * 3600 * AV_TIME_BASE; /* one dropped elsewhere */

static int64_t in_us(int64_t ts, AVRational tb)
{
	return av_rescale_q_rnd(ts, tb, AV_TIME_BASE_Q, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

static void move_packet(timeline &t, AVPacket *pkt, int64_t delta, AVRational tb)
{
	t.offset -= delta;
	pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
	if (pkt->pts != AV_NOPTS_VALUE)
		pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
}

static void mend_packet(timeline &t, AVPacket *pkt, AVRational tb, bool jumps)
{
	int64_t offset = av_rescale_q(t.offset, AV_TIME_BASE_Q, tb);
	if (pkt->dts != AV_NOPTS_VALUE)
		pkt->dts += offset;
	if (pkt->pts != AV_NOPTS_VALUE)
		pkt->pts += offset;
	int64_t dts = in_us(pkt->dts, tb);
	if (dts != AV_NOPTS_VALUE && t.next_dts == AV_NOPTS_VALUE && jumps && t.last_ts != AV_NOPTS_VALUE &&
	    llabs(dts - t.last_ts) > leap)
		move_packet(t, pkt, dts - t.last_ts, tb);
	dts = in_us(pkt->dts, tb);
	if (dts != AV_NOPTS_VALUE && t.next_dts != AV_NOPTS_VALUE) {
		int64_t delta = dts - t.next_dts;
		if (jumps && (llabs(delta) > leap || dts + AV_TIME_BASE / 10 < std::max(t.pts, t.dts))) {
			move_packet(t, pkt, delta, tb);
		} else if (!jumps) {
			if (llabs(delta) > wrong)
				pkt->dts = AV_NOPTS_VALUE;
			if (pkt->pts != AV_NOPTS_VALUE && llabs(av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q) - t.next_dts) > wrong)
				pkt->pts = AV_NOPTS_VALUE;
		}
	}
	if (pkt->dts != AV_NOPTS_VALUE)
		t.last_ts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
}

/* how far the next packet's decoding time is from this one's, packet_duration its own */
static int64_t packet_step(const decoding &d, int64_t packet_duration)
{
	const AVCodecContext *codec = d.src.codec;
	if (packet_duration)
		return av_rescale_q(packet_duration, d.src.stream->time_base, AV_TIME_BASE_Q);
	if (!codec->framerate.num || !codec->framerate.den)
		return 0;
	const AVCodecParserContext *parser = av_stream_get_parser(d.src.stream);
	int ticks = parser ? parser->repeat_pict + 1 : codec->ticks_per_frame;
	return int64_t(AV_TIME_BASE) * codec->framerate.den * ticks / codec->framerate.num /
	       std::max(codec->ticks_per_frame, 1);
}

/* One turn of the program's decoding loop: pkt (unless null) sent with the
 * predicted decoding time, one picture taken into p.  libav's error, or 0 with
 * *got telling whether a picture came. */
static int decode_once(decoding &d, AVPacket *pkt, bool eof, AVFrame *p, bool *got)
{
	timeline &t = d.clock;
	AVRational tb = d.src.stream->time_base;
	*got = false;
	if (!eof && pkt && pkt->size == 0)
		return 0;
	int64_t dts = t.dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t.dts, AV_TIME_BASE_Q, tb);
	if (pkt)
		pkt->dts = dts;
	if (eof)
		t.flushed.push_back(dts);
	int err = pkt ? avcodec_send_packet(d.src.codec, pkt) : 0;
	if (err < 0 && err != AVERROR_EOF)
		return err;
	err = avcodec_receive_frame(d.src.codec, p);
	if (err < 0 && err != AVERROR(EAGAIN))
		return err;
	*got = err >= 0;
	if (*got) {
		int64_t best = p->best_effort_timestamp;
		if (eof && best == AV_NOPTS_VALUE && !t.flushed.empty()) {
			best = t.flushed.front();
			t.flushed.pop_front();
		}
		if (best != AV_NOPTS_VALUE)
			t.next_pts = t.pts = av_rescale_q(p->pts = best, tb, AV_TIME_BASE_Q);
	}
	return 0;
}

/* p to the filtering thread, with the decoding errors met since the last one;
 * false when out of memory */
static bool hand_over(decoding &d, AVFrame *p)
{
	auto item = std::make_unique<decoded>();
	if (p) {
		item->p.reset(av_frame_alloc());
		if (!item->p)
			return false;
		av_frame_move_ref(item->p.get(), p);
	}
	item->errors = d.pending;
	item->first.swap(d.pending_first);
	d.pending = 0;
	d.refused = !put_item(*d.pictures, std::move(item));
	return true;
}

/* A packet (null: the end of the file) through the decoder the way the program's
 * loop takes it, each picture handed over; a failure of the decoder's, or an
 * error it logged, is one decoding error.  "" or why it cannot go on. */
static std::string decode_packet(decoding &d, AVPacket *pkt, AVPacket *blank, AVFrame *p)
{
	timeline &t = d.clock;
	AVRational tb = d.src.stream->time_base;
	if (!t.started) {
		AVRational fr = d.src.stream->avg_frame_rate;
		t.dts = fr.num ? static_cast<int64_t>(-d.src.codec->has_b_frames * AV_TIME_BASE / av_q2d(fr)) : 0;
		t.pts = 0;
		t.started = true;
	}
	if (t.next_dts == AV_NOPTS_VALUE)
		t.next_dts = t.dts;
	if (t.next_pts == AV_NOPTS_VALUE)
		t.next_pts = t.pts;
	if (pkt && pkt->dts != AV_NOPTS_VALUE)
		t.next_dts = t.dts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
	int64_t duration = pkt ? pkt->duration : 0;
	std::string failed;
	bool corrupt = false;
	for (bool repeating = false; !d.refused; repeating = true) {
		t.pts = t.next_pts;
		t.dts = t.next_dts;
		bool got;
		int err = decode_once(d, repeating ? nullptr : pkt ? pkt : blank, !pkt, p, &got);
		int64_t step = 0;
		if (!repeating || !pkt || got) {
			step = packet_step(d, duration);
			t.next_dts = t.dts != AV_NOPTS_VALUE && step ? t.next_dts + step : AV_NOPTS_VALUE;
		}
		if (got)
			t.next_pts += p->pkt_duration > 0 ? av_rescale_q(p->pkt_duration, tb, AV_TIME_BASE_Q) : step;
		if (err == AVERROR_EOF)
			break;
		if (err < 0)
			failed = av_reason(err);
		if (err < 0 || !got)
			break;
		corrupt = corrupt || p->decode_error_flags || (p->flags & AV_FRAME_FLAG_CORRUPT);
		if (!hand_over(d, p))
			return "out of memory";
	}
	std::string said = take_decoder_message();
	if (!said.empty() || !failed.empty() || corrupt) {
		if (d.pending++ == 0)
			d.pending_first = !said.empty() ? said : !failed.empty() ? "decoding failed: " + failed
									: "a picture decoded with errors";
	}
	return "";
}

/* Reads packets until the file ends or the filtering thread takes no more; "" or
 * why it stopped. */
static std::string run_decoder(decoding &d)
{
	AVPacket *pkt = av_packet_alloc(), *blank = av_packet_alloc();
	AVFrame *p = av_frame_alloc();
	std::string why = pkt && blank && p ? "" : "out of memory";
	AVRational tb = d.src.stream->time_base;
	bool jumps = d.src.format->iformat->flags & AVFMT_TS_DISCONT;
	d.clock.offset = d.src.offset;
	while (why.empty() && !d.refused) {
		int err = av_read_frame(d.src.format, pkt);
		if (err == AVERROR_EOF)
			break;
		if (err < 0) {
			why = "damaged: " + av_reason(err);
		} else if (pkt->stream_index == d.src.stream->index) {
			mend_packet(d.clock, pkt, tb, jumps);
			why = decode_packet(d, pkt, blank, p);
		}
		av_packet_unref(pkt);
		if (why.empty() && errors_seen > 0)
			why = "damaged: " + logged_reason();
	}
	if (why.empty() && !d.refused)
		why = decode_packet(d, nullptr, blank, p);
	if (why.empty() && errors_seen > 0)
		why = "damaged: " + logged_reason();
	d.end = av_rescale_q_rnd(d.clock.pts, AV_TIME_BASE_Q, tb, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
	if (why.empty() && !d.refused && d.pending && !hand_over(d, nullptr))
		why = "out of memory";
	av_packet_free(&pkt);
	av_packet_free(&blank);
	av_frame_free(&p);
	return why;
}

static void decode_all(decoding *d)
{
	end_queue(*d->pictures, run_decoder(*d), false);
}

/* ---- (b) and the run --------------------------------------------------------------- */



/* ---- the run ------------------------------------------------------------------------ */

struct video_reader {
	queue<std::unique_ptr<decoded>> pictures{queue_pictures};
	queue<std::unique_ptr<video_frame>> frames{queue_frames};
	decoding d;
	video_choice choice;
	std::thread decoder, filterer;
	bool ended = false;
};

video_reader *open_video(const std::string &path, const video_choice &c, std::string &why)
{
	av_log_set_callback(keep_error);
	forget_messages();
	auto r = std::make_unique<video_reader>();
	r->choice = c;
	decoding &d = r->d;
	d.choice = &r->choice;
	d.pictures = &r->pictures;
	d.frames = &r->frames;
	d.own_durations = c.fps.empty() && c.filter.empty();
	why = open_source(d.src, path, c);
	if (!why.empty()) {
		close_source(d.src);
		return nullptr;
	}
	forget_messages(); /* from here on, the demuxer's errors are damage, the decoder's counted */
	d.sync.late_start = d.src.format->nb_streams == 1;
	r->decoder = std::thread(decode_all, &d);
	r->filterer = std::thread(filter_all, &d);
	return r.release();
}

/* The rate is the graph's (after --fps and --filter): known once the first
 * picture has been through it. */
video_info video_info_of(const video_reader *r)
{
	std::unique_lock<std::mutex> hold(r->d.info_lock);
	while (!r->d.info_known && !stop_signal)
		r->d.info_told.wait_for(hold, std::chrono::milliseconds(50));
	return r->d.info;
}

bool next_video_frame(video_reader *r, video_frame &f, std::string &why)
{
	why.clear();
	if (r->ended)
		return false;
	std::unique_ptr<video_frame> got = stop_signal ? nullptr : take_item(r->frames);
	if (got) {
		memcpy(f.source, got->source, sizeof f.source);
		f.time = got->time;
		f.number = got->number;
		return true;
	}
	r->ended = true;
	if (stop_signal) {
		why = "stopped by " + std::string(strsignal(stop_signal));
	} else {
		std::lock_guard<std::mutex> hold(r->frames.lock);
		why = r->frames.why;
	}
	return false;
}

void close_video(video_reader *r)
{
	if (!r)
		return;
	abandon_queue(r->frames);
	abandon_queue(r->pictures);
	r->filterer.join();
	r->decoder.join();
	free_graph(r->d.filters);
	close_source(r->d.src);
	delete r;
}

/* The whole video into the sink: (b) and (c) for each frame, in order. */


bool parse_rate(const std::string &text, int *num, int *den)
{
	AVRational r;
	if (av_parse_video_rate(&r, text.c_str()) < 0 || r.num <= 0 || r.den <= 0)
		return false;
	*num = r.num, *den = r.den;
	return true;
}

int64_t decoding_errors_of(video_reader *r, std::string *reason, std::string *where)
{
	std::lock_guard<std::mutex> hold(r->d.info_lock);
	*reason = r->d.first_reason;
	if (where)
		*where = r->d.first_error;
	return r->d.errors;
}
