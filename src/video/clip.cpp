/*
 * The preview clip of a video: every converted frame in the palette's preview
 * colours, each pixel a clip_scale x clip_scale block with hard edges, as H.264
 * in MP4 so that any browser or player shows it.  With the sampled source beside
 * it when asked.
 *
 * Why yuv420p keeps the colours: each frame pixel becomes a 4 x 4 block starting
 * on an even row and column, so every 2 x 2 chroma sample covers one colour alone
 * and subsampling loses nothing; the RGB to YUV step is ours (BT.601, limited
 * range, tagged as such), and a low constant quantizer keeps the encoder within
 * a few levels of it.  Players that ignore 4:4:4 H.264 still play this.
 */
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}
#include <allegro.h>

#include <cstdint>
#include <string>

#include "converter.h"
#include "input.h"
#include "look.h"
#include "video.h"

/* x264 at a constant quantizer of 1 (0 would be lossless, but in a profile that
 * browsers do not play), the chroma's 2 finer, and tuning: 4 x 4 transforms
 * alone (no-8x8dct), so that each covers one frame pixel's block, which is flat;
 * no coefficient rounded down to 0 more than others (deadzones of 0); flat areas
 * get no fewer bits than busy ones (aq-mode=0), and hard edges are neither
 * smoothed (no-deblock) nor sharpened for the eye (psy=0).  Together they keep
 * every pixel within 5 levels of its colour on 1080p clips of noisy detail
 * (bench/clip_levels.sh) and on frames of noise alone, where 3 is what the trip
 * through YUV alone costs; a constant quality of 3 with 8 x 8 transforms let
 * them stray by 8 and 9, the quantizer of 1 with them by 6, and the deadzones
 * noise by 6.  A constant quantizer, unlike a constant quality, leaves the
 * encoder no decision made in floating point. */
static const int clip_quantizer = 1;
static const int clip_threads = 8;   /* the encoder's threads, however many cores */
static const char clip_tuning[] =
	"no-8x8dct=1:deadzone-inter=0:deadzone-intra=0:chroma-qp-offset=-2:aq-mode=0:no-deblock=1:psy=0";

struct preview_clip {
	AVFormatContext *muxer;
	AVCodecContext *encoder;
	AVStream *stream;
	AVFrame *picture;
	AVPacket *packet;
	int64_t next_pts;
	bool beside; /* source on the left, result on the right */
};

static std::string av_reason(const char *what, int err)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(err, text, sizeof text);
	return std::string(what) + ": " + text;
}

void abandon_clip(preview_clip *c)
{
	if (!c)
		return;
	if (c->muxer && c->muxer->pb)
		avio_closep(&c->muxer->pb);
	avformat_free_context(c->muxer);
	avcodec_free_context(&c->encoder);
	av_frame_free(&c->picture);
	av_packet_free(&c->packet);
	delete c;
}

static std::string open_encoder(preview_clip &c, int w, int h, int rate_num, int rate_den)
{
	AVCodecContext *&encoder = c.encoder;
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	if (!codec)
		codec = avcodec_find_encoder(AV_CODEC_ID_H264);
	if (!codec)
		return "no H.264 encoder in this FFmpeg";
	encoder = avcodec_alloc_context3(codec);
	if (!encoder)
		return "out of memory";
	encoder->width = w;
	encoder->height = h;
	encoder->pix_fmt = AV_PIX_FMT_YUV420P;
	encoder->framerate = AVRational{rate_num, rate_den};
	encoder->time_base = AVRational{rate_den, rate_num};
	encoder->color_range = AVCOL_RANGE_MPEG;
	encoder->colorspace = AVCOL_SPC_SMPTE170M;
	encoder->color_primaries = AVCOL_PRI_SMPTE170M;
	encoder->color_trc = AVCOL_TRC_SMPTE170M;
	if (c.muxer->oformat->flags & AVFMT_GLOBALHEADER)
		encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	/* x264's output depends on how many threads it runs, so a fixed number: the
	 * same clip, colour for colour, on any machine */
	encoder->thread_count = clip_threads;
	av_opt_set(encoder->priv_data, "preset", "veryfast", 0);
	av_opt_set(encoder->priv_data, "x264-params", clip_tuning, 0);
	av_opt_set_int(encoder->priv_data, "qp", clip_quantizer, 0);
	int err = avcodec_open2(encoder, codec, nullptr);
	return err < 0 ? av_reason("cannot start the H.264 encoder", err) : "";
}

static std::string open_file(AVFormatContext *muxer, const std::string &path)
{
	int err = avio_open(&muxer->pb, muxer->url, AVIO_FLAG_WRITE);
	if (err < 0)
		return av_reason(("cannot write " + path).c_str(), err);
	AVDictionary *opts = nullptr;
	av_dict_set(&opts, "movflags", "+faststart", 0);
	err = avformat_write_header(muxer, &opts);
	av_dict_free(&opts);
	return err < 0 ? av_reason(("cannot write " + path).c_str(), err) : "";
}

/* The clip at path, of frames at rate_num / rate_den a second.  Written as MP4
 * whatever path's extension, so a temporary name will do. */
preview_clip *open_clip(const std::string &path, bool side, int rate_num, int rate_den, std::string &why)
{
	catch_libav_log(); /* the encoder's chatter never reaches stderr */
	preview_clip *c = new preview_clip{nullptr, nullptr, nullptr, nullptr, nullptr, 0, side};
	AVFormatContext *&muxer = c->muxer;
	AVStream *&stream = c->stream;
	AVFrame *&picture = c->picture;
	if (rate_num <= 0 || rate_den <= 0)
		rate_num = 25, rate_den = 1;
	int w = frame_width * clip_scale * (side ? 2 : 1), h = frame_height * clip_scale;
	why.clear();
	/* a local file whatever the name holds: "pipe:1/x" is a folder here (the
	 * muxer opens the file again by this name to move its index to the front) */
	std::string url = "file:" + path;
	if (avformat_alloc_output_context2(&muxer, nullptr, "mp4", url.c_str()) < 0 || !muxer)
		why = "cannot start an MP4 file";
	if (why.empty())
		why = open_encoder(*c, w, h, rate_num, rate_den);
	if (why.empty() && (!(stream = avformat_new_stream(muxer, nullptr)) ||
			    avcodec_parameters_from_context(stream->codecpar, c->encoder) < 0))
		why = "out of memory";
	if (why.empty()) {
		stream->time_base = c->encoder->time_base;
		stream->avg_frame_rate = c->encoder->framerate;
		why = open_file(muxer, path);
	}
	picture = why.empty() ? av_frame_alloc() : nullptr;
	c->packet = picture ? av_packet_alloc() : nullptr;
	if (why.empty() && c->packet) {
		picture->format = c->encoder->pix_fmt;
		picture->width = w;
		picture->height = h;
		if (av_frame_get_buffer(picture, 0) < 0)
			why = "out of memory";
	} else if (why.empty()) {
		why = "out of memory";
	}
	if (why.empty())
		return c;
	abandon_clip(c);
	return nullptr;
}

/* BT.601 in limited range, rounded: the matrix players assume for this size */
static void yuv_of(int c, int &y, int &u, int &v)
{
	int r = getr32(c), g = getg32(c), b = getb32(c);
	y = (16829 * r + 33039 * g + 6416 * b + 65536 * 16 + 32768) >> 16;
	u = (-9714 * r - 19071 * g + 28784 * b + 65536 * 128 + 32768) >> 16;
	v = (28784 * r - 24103 * g - 4681 * b + 65536 * 128 + 32768) >> 16;
}

/* frame pixels onto the picture, each a block, its left edge at frame column x0 */
static void paint(AVFrame *picture, BITMAP *frame, int x0)
{
	const int s = clip_scale;
	for (int fy = 0; fy < frame_height; fy++) {
		const uint32_t *in = reinterpret_cast<const uint32_t *>(frame->line[fy]);
		for (int fx = 0; fx < frame_width; fx++) {
			int y, u, v, px = (x0 + fx) * s;
			yuv_of(in[fx], y, u, v);
			for (int j = 0; j < s; j++)
				for (int i = 0; i < s; i++)
					picture->data[0][(fy * s + j) * picture->linesize[0] + px + i] = uint8_t(y);
			for (int j = 0; j < s / 2; j++)
				for (int i = 0; i < s / 2; i++) {
					int at = (fy * s / 2 + j) * picture->linesize[1] + px / 2 + i;
					picture->data[1][at] = uint8_t(u);
					picture->data[2][at] = uint8_t(v);
				}
		}
	}
}

/* Packets the encoder has ready, into the file. */
static std::string drain(preview_clip &c)
{
	AVCodecContext *encoder = c.encoder;
	AVPacket *packet = c.packet;
	for (;;) {
		int err = avcodec_receive_packet(encoder, packet);
		if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
			return "";
		if (err < 0)
			return av_reason("the H.264 encoder failed", err);
		av_packet_rescale_ts(packet, encoder->time_base, c.stream->time_base);
		packet->stream_index = c.stream->index;
		err = av_interleaved_write_frame(c.muxer, packet);
		if (err < 0)
			return av_reason("cannot write the preview clip", err);
	}
}

std::string add_clip_frame(preview_clip *c, BITMAP *source, BITMAP *preview)
{
	int err = av_frame_make_writable(c->picture);
	if (err < 0)
		return av_reason("the H.264 encoder failed", err);
	if (c->beside)
		paint(c->picture, source, 0);
	paint(c->picture, preview, c->beside ? frame_width : 0);
	c->picture->pts = c->next_pts++;
	err = avcodec_send_frame(c->encoder, c->picture);
	return err < 0 ? av_reason("the H.264 encoder failed", err) : drain(*c);
}

std::string close_clip(preview_clip *c)
{
	int err = avcodec_send_frame(c->encoder, nullptr);
	std::string why = err < 0 ? av_reason("the H.264 encoder failed", err) : drain(*c);
	if (why.empty() && (err = av_write_trailer(c->muxer)) < 0)
		why = av_reason("cannot finish the preview clip", err);
	if (why.empty() && (err = avio_closep(&c->muxer->pb)) < 0)
		why = av_reason("cannot finish the preview clip", err);
	abandon_clip(c);
	return why;
}
