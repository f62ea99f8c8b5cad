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
 * that conversion is the slower stage, several converters take the pictures in
 * turn beside the filtering thread (converters).
 *
 * The units, in the order a picture meets them: open.cpp (the source), decode.cpp
 * (the decoding thread), filter.cpp (the filtering thread), graph.cpp (the
 * graph), sample.cpp (the sampler, and the parts of pictures the graph is given),
 * convert.cpp (the converters), rate.cpp (the constant rate); messages.cpp
 * catches libav's messages, queue.h holds the queues between the threads, and
 * reader.h what they share.  This file is the run: start reading open_video().
 */
extern "C" {
#include <libavutil/parseutils.h>
}
#include <cstring>

#include "reader.h"
#include "stopped.h"

static const int queue_pictures = 3; /* decoded pictures waiting for the filtering thread */
static const int queue_frames = 8;   /* sampled frames waiting for the taking side */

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
	capture_messages();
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
		why = stopped_by(stop_signal);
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

std::string load_video_floor()
{
	return "";
}

bool parse_rate(const std::string &text, int *num, int *den)
{
	AVRational r;
	if (av_parse_video_rate(&r, text.c_str()) < 0 || r.num <= 0 || r.den <= 0)
		return false;
	*num = r.num, *den = r.den;
	return true;
}

std::string timestamp_jump_of(video_reader *r)
{
	std::lock_guard<std::mutex> hold(r->d.info_lock);
	if (r->d.jumps == 0)
		return "";
	return r->d.first_jump + ", past the video's end: not filled with copies" +
	       (r->d.jumps > 1 ? " (nor " + std::to_string(r->d.jumps - 1) + " more jumps)" : "");
}

int64_t decoding_errors_of(video_reader *r, std::string *reason, std::string *where)
{
	std::lock_guard<std::mutex> hold(r->d.info_lock);
	*reason = r->d.first_reason;
	if (where)
		*where = r->d.first_error;
	return r->d.errors;
}
