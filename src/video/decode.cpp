/*
 * The decoding thread.
 *
 * Packets reach the decoder with their timestamps mended as the ffmpeg program
 * mends them: moved so that the start is at 0; in a format whose timestamps may
 * jump (MPEG-TS, MPEG-PS), moved again where they go back or leap by more than
 * 10 s, so that recordings joined end to end play on; and each packet's decoding
 * time the one the program predicts from the packets before.  A packet the
 * decoder refuses is skipped and decoding goes on, as there.
 */
#include <algorithm>
#include <cstdlib>

#include "input.h"
#include "reader.h"
#include "stills.h"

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
static int64_t packet_step(const decoder &d, int64_t packet_duration)
{
	const AVCodecContext *codec = d.setup->src.codec;
	if (packet_duration)
		return av_rescale_q(packet_duration, d.setup->src.stream->time_base, AV_TIME_BASE_Q);
	if (!codec->framerate.num || !codec->framerate.den)
		return 0;
	const AVCodecParserContext *parser = av_stream_get_parser(d.setup->src.stream);
	int ticks = parser ? parser->repeat_pict + 1 : codec->ticks_per_frame;
	return int64_t(AV_TIME_BASE) * codec->framerate.den * ticks / codec->framerate.num /
	       std::max(codec->ticks_per_frame, 1);
}

/* One turn of the program's decoding loop: pkt (unless null) sent with the
 * predicted decoding time, one picture taken into p.  libav's error, or 0 with
 * *got telling whether a picture came. */
static int decode_once(decoder &d, AVPacket *pkt, bool eof, AVFrame *p, bool *got)
{
	timeline &t = d.clock;
	AVRational tb = d.setup->src.stream->time_base;
	*got = false;
	if (!eof && pkt && pkt->size == 0)
		return 0;
	int64_t dts = t.dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t.dts, AV_TIME_BASE_Q, tb);
	if (pkt)
		pkt->dts = dts;
	if (eof)
		t.flushed.push_back(dts);
	if (pkt) {
		d.setup->src.codec->reordered_opaque = ++d.packets;
		sent_packet(d.packets);
	}
	int err = pkt ? avcodec_send_packet(d.setup->src.codec, pkt) : 0;
	if (err < 0 && err != AVERROR_EOF)
		return err;
	err = avcodec_receive_frame(d.setup->src.codec, p);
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

/* p to the filtering thread (null: the end, which the last picture's end goes
 * with), with the decoding errors of the packets up to its own not handed over
 * yet; false when out of memory */
static bool hand_over(decoder &d, AVFrame *p, int64_t end = AV_NOPTS_VALUE)
{
	auto item = std::make_unique<decoded>();
	int64_t tag = !p ? INT64_MAX : p->reordered_opaque > 0 ? p->reordered_opaque : d.packets;
	if (p) {
		item->p.reset(av_frame_alloc());
		if (!item->p)
			return false;
		av_frame_move_ref(item->p.get(), p);
	}
	item->errors = take_decoding_errors(tag, &item->first);
	item->end = end;
	d.refused = !put_item(*d.pictures, std::move(item));
	return true;
}

/* A packet (null: the end of the file) through the decoder the way the program's
 * loop takes it, each picture handed over; a failure of the decoder's, or an
 * error it logged, is one decoding error.  "" or why it cannot go on. */
static std::string decode_packet(decoder &d, AVPacket *pkt, AVPacket *blank, AVFrame *p)
{
	timeline &t = d.clock;
	AVRational tb = d.setup->src.stream->time_base;
	if (!t.started) {
		AVRational fr = d.setup->src.stream->avg_frame_rate;
		t.dts = fr.num ? static_cast<int64_t>(-d.setup->src.codec->has_b_frames * AV_TIME_BASE / av_q2d(fr)) : 0;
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
			note_decoding_error(d.packets, "decoding failed: " + av_reason(err));
		if (err < 0 || !got)
			break;
		/* A picture's error flags are copied when another thread outputs it,
		 * maybe before its own thread has set them: with frame threads only the
		 * messages count. */
		bool flagged = p->decode_error_flags || (p->flags & AV_FRAME_FLAG_CORRUPT);
		if (flagged && !(d.setup->src.codec->active_thread_type & FF_THREAD_FRAME))
			note_decoding_error(p->reordered_opaque > 0 ? p->reordered_opaque : d.packets,
					    "a picture decoded with errors");
		if (!hand_over(d, p))
			return "out of memory";
	}
	return "";
}

/* The decoder's allocation of each picture, within the limits (size_watch). */
static int watched_buffer(AVCodecContext *c, AVFrame *f, int flags)
{
	size_watch &w = *static_cast<size_watch *>(c->opaque);
	if (refuse_size(f->width, f->height, f->format, w.most, "").empty()) {
		int err = pooled_buffer(c, f, w.pools);
		return err == AVERROR(ENOSYS) ? avcodec_default_get_buffer2(c, f, flags) : err;
	}
	std::lock_guard<std::mutex> hold(w.lock);
	if (!w.w)
		w.w = f->width, w.h = f->height, w.format = f->format;
	return AVERROR(ENOMEM);
}

/* A size over the limits, met by the decoder as it allocated a picture, or
 * refused by libav's own size check (over max_pixels) before it would: true
 * with it in d.sizes. */
static bool grown_too_big(decoder &d)
{
	size_watch &w = d.sizes;
	int rw, rh;
	bool refused = take_refused_size(&rw, &rh);
	std::lock_guard<std::mutex> hold(w.lock);
	if (!w.w && refused)
		w.w = rw, w.h = rh, w.format = d.setup->src.codec->pix_fmt;
	return w.w;
}

/* where the last picture ends, in the stream's time base */
static int64_t last_end(const decoder &d)
{
	return av_rescale_q_rnd(d.clock.pts, AV_TIME_BASE_Q, d.setup->src.stream->time_base,
				AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

/* Reads packets until the file ends or the filtering thread takes no more; how
 * it stopped. */
static ending run_decoder(decoder &d)
{
	AVPacket *pkt = av_packet_alloc(), *blank = av_packet_alloc();
	AVFrame *p = av_frame_alloc();
	ending e;
	if (!pkt || !blank || !p)
		e = {video_end::failed, "out of memory"};
	const source &src = d.setup->src;
	AVRational tb = src.stream->time_base;
	bool jumps = src.format->iformat->flags & AVFMT_TS_DISCONT;
	d.clock.offset = src.offset;
	const AVCodecParameters *header = src.stream->codecpar;
	uint64_t most = d.setup->choice.most_bytes ? std::min(d.setup->choice.most_bytes, max_decode_bytes) : max_decode_bytes;
	d.sizes.most = std::max(most, decode_bytes(header->width, header->height, header->format));
	src.codec->opaque = &d.sizes;
	src.codec->get_buffer2 = watched_buffer;
	auto failed = [&e](const std::string &why) {
		if (!why.empty())
			e = {video_end::failed, why};
	};
	bool too_big = false;
	while (e.why.empty() && !d.refused && !too_big) {
		int err = av_read_frame(src.format, pkt);
		if (err == AVERROR_EOF)
			break;
		if (err < 0) {
			e = {video_end::damaged, "damaged: " + av_reason(err)};
		} else if (pkt->stream_index == src.stream->index) {
			mend_packet(d.clock, pkt, tb, jumps);
			failed(decode_packet(d, pkt, blank, p));
			too_big = grown_too_big(d);
		}
		av_packet_unref(pkt);
		if (e.why.empty())
			e = logged_damage();
	}
	if (too_big) { /* the pictures before it go on, then the video fails there */
		if (e.why.empty() && !d.refused)
			failed(decode_packet(d, nullptr, blank, p));
		if (e.why.empty() && !d.refused) {
			auto item = std::make_unique<decoded>();
			item->grown_w = d.sizes.w, item->grown_h = d.sizes.h, item->grown_format = d.sizes.format;
			item->most = d.sizes.most, item->end = last_end(d);
			d.refused = !put_item(*d.pictures, std::move(item));
		}
		e = {video_end::failed, "larger than the limit"};
	}
	if (e.why.empty() && !d.refused)
		failed(decode_packet(d, nullptr, blank, p));
	if (e.why.empty())
		e = logged_damage();
	if (e.why.empty() && !d.refused && !hand_over(d, nullptr, last_end(d)))
		e = {video_end::failed, "out of memory"};
	av_packet_free(&pkt);
	av_packet_free(&blank);
	av_frame_free(&p);
	return e;
}

void decode_all(decoder *d)
{
	end_queue(*d->pictures, out_of_memory_caught([d] { return run_decoder(*d); }));
}
