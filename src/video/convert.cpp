/*
 * Converting pictures side by side.
 *
 * Where converting to RGB is the slower stage (pictures of more than 8 bits, or
 * whose rows are all converted), one thread cannot keep up with the decoder's.
 * Then the graph gives its pictures as they were decoded (their sampled part),
 * several converters take them in turn, each through a graph of the conversion
 * alone to the format the whole graph would pick, and the filtering thread
 * writes their frames in order.  The scaler keeps nothing from one picture to
 * the next, so a picture gives the same bytes whichever converter takes it.
 */
extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}
#include <algorithm>

#include "reader.h"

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
void convert_in_turn(converters *c)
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

int converter_count()
{
	return std::min(4, std::max(2, av_cpu_count() / 2));
}

/* the converters' threads ended, the pictures not converted dropped */
void stop_converters(converters &c)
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
