// The decoder's picture buffers of our own, against libavcodec's own.
extern "C" {
#include <libavutil/pixdesc.h>
}
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "reader.h"

namespace {

struct free_frame {
	void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct free_context {
	void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using frame_ref = std::unique_ptr<AVFrame, free_frame>;

// The decoder's pictures in buffers of ours: laid out as the decoder's own would
// be, rows and planes aligned for its SIMD, a new buffer all zeros as its own,
// reused once given back, and laid out anew when the size or format changes.
TEST(DecoderBuffers, LaidOutAsTheDecodersOwnAndNewOnesHoldZeros)
{
	struct {
		AVCodecID codec;
		AVPixelFormat format;
		int w, h;
		bool ours; /* false: a decoder that takes only its own (no AV_CODEC_CAP_DR1) */
	} cases[] = {
		// codec               format                   w     h     ours
		{AV_CODEC_ID_H264,     AV_PIX_FMT_YUV420P10LE,  1920, 1080, true},
		{AV_CODEC_ID_PRORES,   AV_PIX_FMT_YUV422P10LE,  1920, 1080, true},
		{AV_CODEC_ID_FFV1,     AV_PIX_FMT_GBRP,         321,  203,  true},
		{AV_CODEC_ID_MJPEG,    AV_PIX_FMT_YUVJ420P,     121,  403,  true},
		{AV_CODEC_ID_FFV1,     AV_PIX_FMT_YUV410P,      120,  800,  true},
		{AV_CODEC_ID_FFV1,     AV_PIX_FMT_YUVA420P,     64,   48,   true},
		{AV_CODEC_ID_GIF,      AV_PIX_FMT_PAL8,         90,   50,   false},
		{AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_NV12,         120,  400,  false},
	};
	picture_pools pools; // one for all: each case is a new size or format
	for (const auto &k : cases) {
		std::string what = std::string(avcodec_get_name(k.codec)) + " " + av_get_pix_fmt_name(k.format);
		const AVCodec *codec = avcodec_find_decoder(k.codec);
		std::unique_ptr<AVCodecContext, free_context> context(avcodec_alloc_context3(codec));
		AVCodecContext *c = context.get();
		ASSERT_TRUE(c) << what;
		c->pix_fmt = k.format, c->width = k.w, c->height = k.h, c->thread_count = 1;
		ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0) << what;
		c->pix_fmt = k.format; // as the decoder sets it once it knows
		frame_ref ours_ref(av_frame_alloc()), theirs_ref(av_frame_alloc());
		AVFrame *ours = ours_ref.get(), *theirs = theirs_ref.get();
		for (AVFrame *f : {ours, theirs})
			f->width = k.w, f->height = k.h, f->format = k.format;
		if (!k.ours) {
			EXPECT_EQ(pooled_buffer(c, ours, pools), AVERROR(ENOSYS)) << what;
			EXPECT_FALSE(ours->buf[0]) << what;
			continue;
		}
		ASSERT_EQ(pooled_buffer(c, ours, pools), 0) << what;
		ASSERT_EQ(avcodec_default_get_buffer2(c, theirs, 0), 0) << what;
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(ours->linesize[i], theirs->linesize[i]) << what << " plane " << i;
			EXPECT_EQ(!ours->data[i], !theirs->data[i]) << what << " plane " << i;
			if (!ours->data[i])
				continue;
			EXPECT_EQ(reinterpret_cast<uintptr_t>(ours->data[i]) % 64, 0u) << what << " plane " << i;
			ASSERT_TRUE(ours->buf[i]) << what;
			EXPECT_GE(ours->buf[i]->size, theirs->buf[i] ? theirs->buf[i]->size : 0) << what << " plane " << i;
			const uint8_t *b = ours->buf[i]->data;
			EXPECT_TRUE(std::all_of(b, b + ours->buf[i]->size, [](uint8_t v) { return v == 0; }))
				<< what << " plane " << i;
		}
		uint8_t *first = ours->data[0];
		ours->data[0][0] = 1;
		av_frame_unref(ours);
		ours->width = k.w, ours->height = k.h, ours->format = k.format;
		ASSERT_EQ(pooled_buffer(c, ours, pools), 0) << what;
		EXPECT_EQ(ours->data[0], first) << what << ": the buffer given back is the one taken next";
	}
}

} // namespace
