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
 * conversion to RGB of one picture runs while the next ones are decoded.  Where
 * that conversion is the slower stage, the filtering thread hands the pictures to
 * a few converters on one queue and takes them back on another, writing them in
 * turn (convert.cpp).  This file starts every one of these threads when a video
 * is opened and joins them all when it is closed.
 *
 * The units, in the order a picture meets them: open.cpp (the source), decode.cpp
 * (the decoding thread), filter.cpp (the filtering thread), graph.cpp (the
 * graph), sample.cpp (the sampler, and the parts of pictures the graph is given),
 * convert.cpp (the converters), rate.cpp (the constant rate); messages.cpp
 * catches libav's messages, queue.h is the queue between the threads, and
 * reader.h what they share and what each owns.  This file is the run: start reading open_video().
 */
#include <cstring>
#include <new>
#include <system_error>

#include "reader.h"
#include "stopped.h"

struct video_reader {
	reader_setup setup;
	reader_queues queues;
	reader_news news;
	decoder dec;
	filterer filter;
	std::thread decoding, filtering;
	std::vector<std::thread> converting;
	bool ended = false; /* the caller's: the frames have ended */
};

/* Every queue ended and abandoned, so that no thread waits on another, then
 * every thread started joined; also of a run half started. */
static void stop_threads(video_reader &r)
{
	close_queue(r.queues.frames);
	close_queue(r.queues.pictures);
	close_queue(r.queues.to_convert);
	close_queue(r.queues.converted);
	if (r.filtering.joinable())
		r.filtering.join();
	if (r.decoding.joinable())
		r.decoding.join();
	for (std::thread &t : r.converting)
		t.join();
	r.converting.clear();
}

/* the decoding thread, the filtering thread and the converters, started: false
 * when one cannot be (those started are stopped) */
static bool start_threads(video_reader &r)
{
	try {
		r.converting.reserve(r.setup.converters);
		for (int i = 0; i < r.setup.converters; i++)
			r.converting.emplace_back(convert_all, &r.queues, &r.setup);
		r.decoding = std::thread(decode_all, &r.dec);
		r.filtering = std::thread(filter_all, &r.filter);
		return true;
	} catch (const std::system_error &) {
	} catch (const std::bad_alloc &) {
	}
	stop_threads(r);
	return false;
}

/* s.header from the stream's, before the threads read it (null when out of memory) */
static void describe_header(reader_setup &s)
{
	const AVCodecParameters *h = s.src.stream->codecpar;
	s.header.reset(av_frame_alloc());
	if (!s.header)
		return;
	AVFrame *p = s.header.get();
	p->width = h->width, p->height = h->height, p->format = h->format;
	p->colorspace = h->color_space, p->color_range = h->color_range;
	p->color_primaries = h->color_primaries, p->color_trc = h->color_trc;
	p->chroma_location = h->chroma_location, p->sample_aspect_ratio = h->sample_aspect_ratio;
}

static void close_reader(video_reader *r)
{
	stop_threads(*r);
	free_graph(r->filter.filters);
	close_source(r->setup.src);
	delete r;
}

video_reader *open_video(const std::string &path, const video_choice &c, std::string &why)
{
	capture_messages();
	video_reader *r = new (std::nothrow) video_reader;
	if (!r) {
		why = "out of memory";
		return nullptr;
	}
	reader_setup &s = r->setup;
	s.choice = c;
	s.own_durations = c.fps.empty() && c.filter.empty();
	s.converters = converter_count();
	why = open_source(s.src, path, c);
	if (!why.empty()) {
		close_reader(r);
		return nullptr;
	}
	forget_messages(); /* from here on, the demuxer's errors are damage, the decoder's counted */
	describe_header(s);
	r->dec.setup = &s;
	r->dec.pictures = &r->queues.pictures;
	r->filter.setup = &s;
	r->filter.queues = &r->queues;
	r->filter.news = &r->news;
	r->filter.sync.late_start = s.src.format->nb_streams == 1;
	if (!start_threads(*r)) {
		why = "out of memory";
		close_reader(r);
		return nullptr;
	}
	return r;
}

/* The rate is the graph's (after --fps and --filter): known once the first
 * picture has been through it. */
video_info video_info_of(const video_reader *r)
{
	std::unique_lock<std::mutex> hold(r->news.lock);
	while (!r->news.info_known && !stop_signal)
		r->news.told.wait_for(hold, std::chrono::milliseconds(50));
	return r->news.info;
}

video_end next_video_frame(video_reader *r, video_frame &f, std::string &why)
{
	why.clear();
	if (r->ended)
		return video_end::complete;
	std::unique_ptr<video_frame> got = stop_signal ? nullptr : take_item(r->queues.frames, true, r->setup.choice.batch);
	if (got) {
		memcpy(f.source, got->source, sizeof f.source);
		f.time = got->time;
		f.number = got->number;
		return video_end::frame;
	}
	r->ended = true;
	if (stop_signal) {
		why = stopped_by(stop_signal);
		return video_end::stopped;
	}
	ending e = ending_of(r->queues.frames);
	why = e.why;
	return e.kind;
}

void close_video(video_reader *r)
{
	if (r)
		close_reader(r);
}

std::string load_video_floor()
{
	return "";
}

std::string timestamp_jump_of(video_reader *r)
{
	std::lock_guard<std::mutex> hold(r->news.lock);
	if (r->news.jumps == 0)
		return "";
	return r->news.first_jump + ", past the video's end: not filled with copies" +
	       (r->news.jumps > 1 ? " (nor " + std::to_string(r->news.jumps - 1) + " more jumps)" : "");
}

int64_t decoding_errors_of(video_reader *r, std::string *reason, std::string *where)
{
	std::lock_guard<std::mutex> hold(r->news.lock);
	*reason = r->news.first_reason;
	if (where)
		*where = r->news.first_error;
	return r->news.errors;
}
