/*
 * The filtering thread: each decoded picture through the graph (made again for a
 * new size or format) and the sampler, its frames written as often as the
 * constant rate says, in order, to the queue of sampled frames; the decoding
 * errors counted and placed.
 */
extern "C" {
#include <libavutil/pixdesc.h>
}
#include <cmath>
#include <cstring>

#include "input.h"
#include "reader.h"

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

/* The seconds the file says its chosen part lasts: the stream's duration, or the
 * container's, less the start; -1 if it says none. */
static double stated_seconds(const source &s, const video_choice &c)
{
	double seconds = s.stream->duration != AV_NOPTS_VALUE && s.stream->duration > 0
				 ? s.stream->duration * av_q2d(s.stream->time_base)
			 : s.format->duration != AV_NOPTS_VALUE && s.format->duration > 0 ? s.format->duration / double(AV_TIME_BASE)
											   : -1;
	return seconds < 0 ? -1 : std::max(0.0, seconds - c.start);
}

/* A picture whose time (at, in output frames) has jumped past what the file says
 * it lasts, and a minute more (or, where it says nothing, by more than a minute
 * at once), is not held there by copies of the one before: it comes next, once.
 * The first such jump is told (timestamp_jump_of); ordinary gaps are filled as
 * the ffmpeg program fills them. */
static void hold_jump(decoding &d, double *at, double *duration)
{
	static const double leeway = 60; /* seconds */
	double rate = av_q2d(d.sync.rate), stated = stated_seconds(d.src, *d.choice);
	double gap = *at - d.sync.next;
	bool far = stated >= 0 ? *at + *duration > (stated + leeway) * rate : gap + *duration > leeway * rate;
	if (!far || rate <= 0)
		return;
	if (gap > 1.1) {
		std::lock_guard<std::mutex> hold(d.info_lock);
		if (d.jumps++ == 0) {
			char told[160];
			snprintf(told, sizeof told, "the timestamps jump by %.3f s at frame %lld (%.3f s)", gap / rate,
				 static_cast<long long>(d.sync.count + 1), d.sync.next / rate);
			d.first_jump = told;
		}
		*at = d.sync.next;
	}
	*duration = 1;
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
	hold_jump(d, &at, &duration);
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

/* "at frame 104 (4.160 s)": where the next frame comes */
static std::string next_frame_place(const decoding &d)
{
	double rate = av_q2d(d.sync.rate);
	char at[80];
	snprintf(at, sizeof at, "at frame %lld (%.3f s)", static_cast<long long>(d.sync.count + 1),
		 rate > 0 ? d.sync.next / rate : 0.0);
	return at;
}

/* Decoding errors met before the next frame: counted, the first one placed.
 * Under --strict the first one ends the video there, as damage. */
static std::string count_errors(decoding &d, const decoded &item)
{
	if (!item.errors)
		return "";
	std::lock_guard<std::mutex> hold(d.info_lock); /* decoding_errors_of reads them meanwhile */
	if (d.errors == 0) {
		d.first_error = next_frame_place(d);
		d.first_reason = item.first;
	}
	d.errors += item.errors;
	return d.choice->strict ? "damaged: decoding error " + d.first_error + ": " + d.first_reason : "";
}

/* "--start 12 is past the end of clip.mp4 (9.6 s)": the clip's length as its
 * container tells it, else as its last picture ended. */
static std::string past_end(const decoding &d)
{
	std::string name = d.src.format && d.src.format->url ? d.src.format->url : "the clip";
	name = name.substr(name.rfind('/') + 1);
	double length = -1;
	if (d.src.format && d.src.format->duration > 0)
		length = d.src.format->duration / double(AV_TIME_BASE);
	else if (d.end != AV_NOPTS_VALUE && d.src.stream)
		length = d.end * av_q2d(d.src.stream->time_base);
	if (length > d.choice->start)
		return "no frames in the chosen part"; /* it starts within the last picture */
	char text[64];
	snprintf(text, sizeof text, "--start %g is past the end of ", d.choice->start);
	std::string why = text + name;
	if (length >= 0) {
		snprintf(text, sizeof text, " (%.1f s)", length);
		why += text;
	}
	return why;
}

/* The filtering thread: each picture the decoding thread hands over through the
 * graph and the sampler; once that thread has ended, the graph's last pictures. */
void filter_all(decoding *d)
{
	std::string why;
	bool done = false, ended = false;
	std::unique_ptr<decoded> grown; /* pictures grown past the limits: the frames before it, then the failure */
	while (why.empty() && !done && !d->stopped) {
		std::unique_ptr<decoded> item = take_item(*d->pictures);
		if (!item) {
			std::lock_guard<std::mutex> hold(d->pictures->lock);
			ended = d->pictures->ended;
			why = d->pictures->why;
			d->stopped = !ended;
			break;
		}
		if (item->grown_w) {
			grown = std::move(item);
			ended = true;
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
	if (why.empty())
		why = logged_damage();
	if (why.empty() && ended && !done && d->filters.g) {
		int err = av_buffersrc_close(d->filters.in, d->end, AV_BUFFERSRC_FLAG_PUSH);
		why = err < 0 ? "filtering failed: " + av_reason(err) : drain_graph(*d, true, &done);
	}
	stop_converters(d->pool);
	d->order.clear();
	if (why.empty() && grown && !d->stopped) /* as the header check would have refused it, where it grows */
		why = refuse_size(grown->grown_w, grown->grown_h, grown->grown_format, d->sizes.most,
				  " " + next_frame_place(*d));
	bool after_end = why.empty() && !d->stopped && d->choice->start > 0 && d->first_pts == AV_NOPTS_VALUE;
	if (after_end)
		why = past_end(*d); /* no picture from the start on */
	if (why.empty() && !d->filters.g && !d->stopped)
		why = d->choice->start > 0 ? "no frames in the chosen part"
		      : d->errors > 0    ? "damaged: " + d->first_reason
					 : "it holds no video frames";
	{
		std::lock_guard<std::mutex> hold(d->info_lock);
		d->info.after_end = after_end;
		d->info_known = true;
		d->info_told.notify_all();
	}
	end_queue(*d->frames, why, why.rfind("damaged: ", 0) == 0);
}
