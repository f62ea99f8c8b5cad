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

static bool put_copy(filterer &d, const uint32_t *source, int64_t number, int64_t next)
{
	std::unique_ptr<video_frame> f(new video_frame); /* not zeroed: its codes go unread, the rest is set here */
	memcpy(f->source, source, sizeof f->source);
	f->number = number;
	f->time = next * av_q2d(av_inv_q(d.sync.rate));
	f->preview = f->sampled = nullptr;
	if (stop_signal || !put_item(d.queues->frames, std::move(f)))
		d.stopped = true;
	return !d.stopped;
}

/* A sampled picture written as often as job says (see sync_frames), the one
 * before it first where it repeats that one. */
static void write_picture(filterer &d, std::vector<uint32_t> &now, const conversion &job)
{
	for (int i = 0; i < job.total && !d.stopped; i++)
		put_copy(d, i < job.repeat && d.have_last ? d.last.data() : now.data(), job.number + i + 1, job.next + i);
	d.last.swap(now);
	d.have_last = true;
}

/* The converted pictures written in turn, waiting for the next one back while
 * more than most are on their way; "" or why one failed. */
static std::string write_converted(filterer &d, int64_t most)
{
	queue<std::unique_ptr<conversion>> &back = d.queues->converted;
	while (d.written < d.sent && !d.stopped) {
		if (d.back.empty() || d.back.begin()->first != d.written) {
			bool wait = d.sent - d.written > most;
			std::unique_ptr<conversion> job = take_item(back, wait);
			if (job) {
				int64_t turn = job->turn;
				d.back.emplace(turn, std::move(job));
				continue;
			}
			if (!wait)
				return "";
			ending e = ending_of(back); /* a converter could not go on, or a signal */
			d.stopped = e.kind == video_end::stopped;
			return e.why;
		}
		conversion &job = *d.back.begin()->second;
		if (!job.why.empty())
			return job.why;
		write_picture(d, job.sampled, job);
		d.back.erase(d.back.begin());
		d.written++;
	}
	return "";
}

/* p to a converter, its frames written when their turn comes */
static std::string convert_later(filterer &d, const AVFrame *p, std::unique_ptr<conversion> job)
{
	const graph &f = d.filters;
	job->p.reset(av_frame_clone(p));
	if (!job->p)
		return "out of memory";
	job->w = f.w, job->h = f.h, job->part = f.part, job->format = f.to_format, job->turn = d.sent;
	if (!put_item(d.queues->to_convert, std::move(job))) {
		d.stopped = true;
		return "";
	}
	d.sent++;
	return write_converted(d, 2 * d.setup->converters);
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
static void hold_jump(filterer &d, double *at, double *duration)
{
	static const double leeway = 60; /* seconds */
	double rate = av_q2d(d.sync.rate), stated = stated_seconds(d.setup->src, d.setup->choice);
	double gap = *at - d.sync.next;
	bool far = stated >= 0 ? *at + *duration > (stated + leeway) * rate : gap + *duration > leeway * rate;
	if (!far || rate <= 0)
		return;
	if (gap > 1.1) {
		std::lock_guard<std::mutex> hold(d.news->lock);
		if (d.news->jumps++ == 0) {
			char told[160];
			snprintf(told, sizeof told, "the timestamps jump by %.3f s at frame %lld (%.3f s)", gap / rate,
				 static_cast<long long>(d.sync.count + 1), d.sync.next / rate);
			d.news->first_jump = told;
		}
		*at = d.sync.next;
	}
	*duration = 1;
}

/* One picture out of the graph: sampled (by a converter, when the graph leaves
 * the conversion to them), then written as often as the rate says. */
static std::string take_picture(filterer &d, const AVFrame *p)
{
	const graph &f = d.filters;
	if (f.convert < 0 && !sampled_format(p->format))
		return std::string("the filter graph gives pictures in ") + av_get_pix_fmt_name(AVPixelFormat(p->format));
	AVRational tb = av_buffersink_get_time_base(d.filters.out);
	double at = p->pts == AV_NOPTS_VALUE ? d.sync.next : frame_time(d.sync, p, tb);
	double duration = 1;
	if (d.setup->own_durations) {
		long own = lrintf(p->pkt_duration * av_q2d(d.setup->src.stream->time_base) * av_q2d(d.sync.rate));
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
static std::string drain_graph(filterer &d, bool flush, bool *done)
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
static std::string remake_graph(filterer &d, const AVFrame *p)
{
	graph &f = d.filters;
	const video_choice &c = d.setup->choice;
	bool again = f.to_format >= 0;
	bool same = !again || (p->width == f.to_w && p->height == f.to_h);
	int picked = f.to_format;
	gather part = same ? gathering(d.setup->src, c, p, f.to_format, &picked) : gather();
	bool group = part.rows || part.cols;
	f.rescale = again && !group;
	bool deep = picked == AV_PIX_FMT_RGB48BE || picked == AV_PIX_FMT_RGBA64BE;
	f.convert = part.cols && (deep || !part.rows) ? picked : -1;
	if (again && c.duration >= 0 && d.first_pts != AV_NOPTS_VALUE)
		f.end_pts = d.first_pts + av_rescale_q(llround(c.duration * 1e6), AV_TIME_BASE_Q, d.setup->src.stream->time_base);
	f.part = part;
	std::string why = make_graph(f, d.setup->src, c, p, part.cols ? frame_width * part.cols : p->width,
				     part.rows ? frame_height * part.rows : p->height);
	if (!why.empty())
		return why;
	f.w = p->width, f.h = p->height, f.format = p->format;
	if (again)
		return "";
	f.to_w = group ? p->width : av_buffersink_get_w(f.out);
	f.to_h = group ? p->height : av_buffersink_get_h(f.out);
	f.to_format = f.convert >= 0 ? f.convert : av_buffersink_get_format(f.out);
	AVRational rate = av_buffersink_get_frame_rate(f.out);
	bool known = rate.num > 0 && rate.den > 0;
	d.sync.rate = known ? rate : AVRational{25, 1};
	std::lock_guard<std::mutex> hold(d.news->lock);
	d.news->info = {d.sync.rate.num, d.sync.rate.den, known ? expected_frames(d.setup->src, c, rate) : 0};
	d.news->info_known = true;
	d.news->told.notify_all();
	return "";
}

/* A decoded picture into the graph, made (again) for its size and format. */
static std::string filter_picture(filterer &d, AVFrame *p, bool *done)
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
static std::string next_frame_place(const filterer &d)
{
	double rate = av_q2d(d.sync.rate);
	char at[80];
	snprintf(at, sizeof at, "at frame %lld (%.3f s)", static_cast<long long>(d.sync.count + 1),
		 rate > 0 ? d.sync.next / rate : 0.0);
	return at;
}

/* Decoding errors met before the next frame: counted, the first one placed.
 * Under --strict the first one ends the video there, as damage. */
static ending count_errors(filterer &d, const decoded &item)
{
	if (!item.errors)
		return ending();
	std::lock_guard<std::mutex> hold(d.news->lock); /* decoding_errors_of reads them meanwhile */
	if (d.news->errors == 0) {
		d.news->first_error = next_frame_place(d);
		d.news->first_reason = item.first;
	}
	d.news->errors += item.errors;
	if (!d.setup->choice.strict)
		return ending();
	return {video_end::damaged, "damaged: decoding error " + d.news->first_error + ": " + d.news->first_reason};
}

/* "--start 12 is past the end of clip.mp4 (9.6 s)": the clip's length as its
 * container tells it, else as its last picture ended. */
static std::string past_end(const filterer &d)
{
	std::string name = d.setup->src.format && d.setup->src.format->url ? d.setup->src.format->url : "the clip";
	name = name.substr(name.rfind('/') + 1);
	double length = -1;
	if (d.setup->src.format && d.setup->src.format->duration > 0)
		length = d.setup->src.format->duration / double(AV_TIME_BASE);
	else if (d.end != AV_NOPTS_VALUE && d.setup->src.stream)
		length = d.end * av_q2d(d.setup->src.stream->time_base);
	if (length > d.setup->choice.start)
		return "no frames in the chosen part"; /* it starts within the last picture */
	char text[64];
	snprintf(text, sizeof text, "--start %g is past the end of ", d.setup->choice.start);
	std::string why = text + name;
	if (length >= 0) {
		snprintf(text, sizeof text, " (%.1f s)", length);
		why += text;
	}
	return why;
}

/* The picture of noise tried (see gathering) for pictures as the header
 * describes them, while the decoder makes its first: where the first is like
 * that, its graph is made at once. */
static void prove_ahead(const filterer &d)
{
	int picked = -1;
	if (d.setup->header)
		gathering(d.setup->src, d.setup->choice, d.setup->header.get(), -1, &picked);
}

/* Each picture the decoding thread hands over through the graph and the
 * sampler; once that thread has ended, the graph's last pictures.  How the
 * frames ended. */
static ending run_filter(filterer &d)
{
	ending e;
	auto failed = [&e](const std::string &why) {
		if (!why.empty())
			e = {video_end::failed, why};
	};
	bool done = false, ended = false;
	std::unique_ptr<decoded> grown; /* pictures grown past the limits: the frames before it, then the failure */
	prove_ahead(d);
	while (e.why.empty() && !done && !d.stopped) {
		std::unique_ptr<decoded> item = take_item(d.queues->pictures);
		if (!item) {
			ending got = ending_of(d.queues->pictures);
			ended = got.kind != video_end::stopped;
			d.stopped = !ended;
			if (ended)
				e = got;
			break;
		}
		if (item->grown_w) {
			grown = std::move(item);
			d.end = grown->end;
			ended = true;
			break;
		}
		if (!item->p)
			d.end = item->end;
		e = count_errors(d, *item);
		if (e.why.empty() && item->p)
			failed(filter_picture(d, item->p.get(), &done));
	}
	std::string late = write_converted(d, 0); /* the pictures before, whatever ended the video */
	if (e.why.empty())
		failed(late);
	abandon_queue(d.queues->pictures);
	if (e.why.empty())
		e = logged_damage();
	if (e.why.empty() && ended && !done && d.filters.g) {
		int err = av_buffersrc_close(d.filters.in, d.end, AV_BUFFERSRC_FLAG_PUSH);
		failed(err < 0 ? "filtering failed: " + av_reason(err) : drain_graph(d, true, &done));
	}
	d.back.clear();
	if (e.why.empty() && grown && !d.stopped) /* as the header check would have refused it, where it grows */
		failed(refuse_size(grown->grown_w, grown->grown_h, grown->grown_format, grown->most,
				   " " + next_frame_place(d)));
	const video_choice &c = d.setup->choice;
	if (e.why.empty() && !d.stopped && c.start > 0 && d.first_pts == AV_NOPTS_VALUE)
		e = {video_end::past_end, past_end(d)}; /* no picture from the start on */
	if (e.why.empty() && !d.filters.g && !d.stopped)
		e = c.start > 0		? ending{video_end::no_frames, "no frames in the chosen part"}
		    : d.news->errors > 0 ? ending{video_end::damaged, "damaged: " + d.news->first_reason}
					 : ending{video_end::failed, "it holds no video frames"};
	return e;
}

/* The filtering thread; the caller is told the rate whatever happens. */
void filter_all(filterer *d)
{
	ending e = out_of_memory_caught([d] { return run_filter(*d); });
	{
		std::lock_guard<std::mutex> hold(d->news->lock);
		d->news->info_known = true;
		d->news->told.notify_all();
	}
	end_queue(d->queues->frames, e);
}
