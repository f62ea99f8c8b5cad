/*
 * Opening the source: the best video stream of a file and its decoder, seeked to
 * the chosen start as the ffmpeg program seeks.
 */
#include <cmath>

#include "input.h"
#include "reader.h"

void close_source(source &s)
{
	avcodec_free_context(&s.codec);
	close_input(s.format);
}

/* Opens path's best video stream and its decoder, seeked to start; "" or why not. */
std::string open_source(source &s, const std::string &path, const video_choice &c)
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
