/*
 * Converting pictures side by side.
 *
 * Where converting to RGB is the slower stage (pictures of more than 8 bits, or
 * whose rows are all converted), one thread cannot keep up with the decoder's.
 * Then the graph gives its pictures as they were decoded (their sampled part),
 * several converters take them from one queue, each through a graph of the
 * conversion alone to the format the whole graph would pick, and hand them back
 * on another, where the filtering thread puts them back in turn and writes their
 * frames.  The scaler keeps nothing from one picture to
 * the next, so a picture gives the same bytes whichever converter takes it.
 *
 * Where the test picture of noise shows it gives the same pixels (see gathering),
 * a converter asks the scaler itself for the sampled rows alone: the scaler then
 * reads just the rows of the picture those take, and makes an eighth of the rows
 * of a window (a half of pairs).  Where the chroma is of pairs of columns, the
 * part may hold the sampled columns alone, each with its pair's chroma, in the
 * format whose chroma has every column: the scaler then makes a colour of each
 * pixel's own, half the pixels of pairs.
 */
extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}
#include <algorithm>

#include "reader.h"

/* Made as the scale filter makes the one the graph puts before its sink: the
 * flags the graph gives it, on one thread, the chroma where the scaler puts it by
 * default, and the colour matrix and range of the picture.  A part gathered with
 * its chroma widened to every column (see gather) is asked for a colour of each
 * pixel's own, where the picture's pairs of pixels share one. */
SwsContext *make_row_scaler(const AVFrame *p, int format, gather part)
{
	SwsContext *c = sws_alloc_context();
	if (!c)
		return nullptr;
	av_opt_set_int(c, "srcw", p->width, 0);
	av_opt_set_int(c, "srch", p->height, 0);
	av_opt_set_int(c, "src_format", p->format, 0);
	av_opt_set_int(c, "dstw", p->width, 0);
	av_opt_set_int(c, "dsth", p->height, 0);
	av_opt_set_int(c, "dst_format", format, 0);
	av_opt_set_int(c, "sws_flags", SWS_BICUBIC | (part.format >= 0 ? SWS_FULL_CHR_H_INT : 0), 0);
	av_opt_set_int(c, "threads", 1, 0);
	if (sws_init_context(c, nullptr, nullptr) < 0 || sws_receive_slice_alignment(c) != 1) {
		sws_freeContext(c);
		return nullptr;
	}
	int *inverse, *table, in_full, out_full, brightness, contrast, saturation;
	sws_getColorspaceDetails(c, &inverse, &in_full, &table, &out_full, &brightness, &contrast, &saturation);
	int space = p->colorspace < 1 || p->colorspace > 10 || p->colorspace == 8 ? AVCOL_SPC_BT470BG : p->colorspace;
	const int *matrix = sws_getCoefficients(space);
	if (p->color_range != AVCOL_RANGE_UNSPECIFIED)
		in_full = p->color_range == AVCOL_RANGE_JPEG;
	sws_setColorspaceDetails(c, matrix, in_full, matrix, out_full, brightness, contrast, saturation);
	return c;
}

bool scale_rows(SwsContext *c, const AVFrame *p, AVFrame *out, int height, gather part)
{
	if (sws_frame_start(c, out, p) < 0)
		return false;
	bool ok = sws_send_slice(c, 0, p->height) >= 0;
	for (int j = 0, last = -1; ok && j < frame_height; j++) {
		int y = sampled_row(height, part, j);
		if (y != last)
			ok = sws_receive_slice(c, y, 1) >= 0;
		last = y;
	}
	sws_frame_end(c);
	return ok;
}

/* a converter's own: its graph, or its scaler of the sampled rows and their picture */
struct converter {
	graph f;
	SwsContext *rows = nullptr;
	picture out;
	int w = 0, h = 0, format = -1; /* the pictures the scaler was made for */
	int space = -1, range = -1;    /* their colour matrix and range, which the scaler is set up with */
};

/* p's sampled rows to c.format through the scaler (made again for their size and format) */
static std::string scale_one(converter &k, conversion &job)
{
	AVFrame *p = job.p.get();
	if (!k.rows || p->width != k.w || p->height != k.h || p->format != k.format || p->colorspace != k.space ||
	    p->color_range != k.range) {
		sws_freeContext(k.rows);
		k.out.reset(av_frame_alloc());
		k.rows = k.out ? make_row_scaler(p, job.format, job.part) : nullptr;
		if (!k.rows)
			return "cannot make the scaler of the sampled rows";
		k.w = p->width, k.h = p->height, k.format = p->format, k.space = p->colorspace, k.range = p->color_range;
	}
	if (!scale_rows(k.rows, p, k.out.get(), job.h, job.part))
		return "the scaler failed on the sampled rows";
	job.sampled.resize(frame_bytes);
	sample_picture(k.out.get(), job.w, job.h, job.part, job.sampled.data());
	job.p.reset();
	return "";
}

/* p to c.format through f (made again for its size and format), then sampled */
static std::string convert_one(graph &f, const source &s, conversion &job)
{
	AVFrame *p = job.p.get();
	if (!f.g || p->width != f.w || p->height != f.h || p->format != f.format || job.format != f.to_format) {
		f.to_format = job.format, f.threads = 1;
		std::string why = make_graph(f, s, video_choice(), p, p->width, p->height);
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

/* job converted by k: complete, or failed and why */
static ending convert_job(converter &k, const source &s, conversion &job)
{
	std::string why = job.part.rows_alone ? scale_one(k, job) : convert_one(k.f, s, job);
	return {why.empty() ? video_end::complete : video_end::failed, why};
}

/* A converter's thread.  An allocation that throws fails the picture, or where
 * none can be handed back, the queue. */
void convert_all(reader_queues *q, const reader_setup *setup)
{
	converter k;
	ending e = out_of_memory_caught([&] {
		while (std::unique_ptr<conversion> job = take_item(q->to_convert)) {
			job->why = out_of_memory_caught([&] { return convert_job(k, setup->src, *job); }).why;
			if (!put_item(q->converted, std::move(job)))
				break;
		}
		return ending();
	});
	if (!e.why.empty())
		end_queue(q->converted, e);
	free_graph(k.f);
	sws_freeContext(k.rows);
}

int converter_count()
{
	return std::min(4, std::max(2, av_cpu_count() / 2));
}
