/*
 * The filter graph: the filters the ffmpeg program puts before the user's graph
 * (turning by the display matrix, the trim of --start and --duration), the user's
 * graph, and the conversion to one of the PNG encoder's formats.
 */
extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}
#include <cmath>

#include "reader.h"

void free_graph(graph &f)
{
	avfilter_graph_free(&f.g);
	f.in = f.out = nullptr;
}

/* The filters the ffmpeg program puts before the user's: turning by the stream's
 * display matrix, then the trim of --start and --duration. */
std::string lead_filters(const source &s, const video_choice &c, int64_t end_pts)
{
	std::string chain;
	const int32_t *m = reinterpret_cast<const int32_t *>(
		av_stream_get_side_data(s.stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
	double theta = m ? -round(av_display_rotation_get(m)) : 0;
	theta -= 360 * floor(theta / 360 + 0.9 / 360);
	if (fabs(theta - 90) < 1.0)
		chain = m[3] > 0 ? "transpose=cclock_flip," : "transpose=clock,";
	else if (fabs(theta - 180) < 1.0)
		chain = std::string(m[0] < 0 ? "hflip," : "") + (m[4] < 0 ? "vflip," : "");
	else if (fabs(theta - 270) < 1.0)
		chain = m[3] < 0 ? "transpose=clock_flip," : "transpose=cclock,";
	else if (fabs(theta) > 1.0)
		chain = "rotate=" + std::to_string(theta) + "*PI/180,";
	else if (m && m[4] < 0)
		chain = "vflip,";
	if (c.start > 0 || c.duration >= 0) {
		chain += "trim=starti=0us";
		if (c.duration >= 0 && end_pts != AV_NOPTS_VALUE)
			chain += ":end_pts=" + std::to_string(end_pts);
		else if (c.duration >= 0)
			chain += ":durationi=" + std::to_string(llround(c.duration * 1e6)) + "us";
		chain += ",";
	}
	return chain;
}

/* "rgb24|rgba|...": what the PNG encoder takes, in its order of preference */
static std::string png_formats()
{
	std::string list;
	const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
	for (const enum AVPixelFormat *p = png ? png->pix_fmts : nullptr; p && *p != AV_PIX_FMT_NONE; p++)
		list += std::string(list.empty() ? "" : "|") + av_get_pix_fmt_name(*p);
	return list.empty() ? "rgb24" : list;
}

/* A graph for pictures like first, but height rows high. */
std::string make_graph(graph &f, const source &s, const video_choice &c, const AVFrame *first, int width,
			      int height)
{
	free_graph(f);
	f.g = avfilter_graph_alloc();
	if (!f.g)
		return "out of memory";
	f.g->nb_threads = f.threads;
	/* The converter on one thread (scaler_threads): it has one of its own beside
	 * the decoder, and slices on helper threads, which wait for cores the decoder
	 * keeps busy, made the run two to three times slower.  Slicing does not change
	 * the bytes. */
	f.g->scale_sws_opts = av_strdup(("flags=bicubic:threads=" + std::to_string(f.scaler_threads)).c_str());
	AVRational tb = s.stream->time_base, sar = first->sample_aspect_ratio, fr = s.rate;
	int from = f.part.format >= 0 ? f.part.format : first->format; /* as gathered */
	if (!sar.den)
		sar = {0, 1};
	std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
			   ":pix_fmt=" + std::to_string(from) + ":time_base=" + std::to_string(tb.num) +
			   "/" + std::to_string(tb.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
			   std::to_string(sar.den);
	if (fr.num && fr.den)
		args += ":frame_rate=" + std::to_string(fr.num) + "/" + std::to_string(fr.den);
	int err = avfilter_graph_create_filter(&f.in, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, f.g);
	if (err >= 0)
		err = avfilter_graph_create_filter(&f.out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, f.g);
	if (err < 0)
		return "cannot make the filter graph: " + av_reason(err);

	std::string opens = refuse_opening_filters(c.filter);
	if (!opens.empty())
		return opens;
	std::string user = c.fps.empty() ? c.filter : "fps=" + c.fps + (c.filter.empty() ? "" : "," + c.filter);
	std::string lead = lead_filters(s, c, f.end_pts);
	int to = f.convert >= 0 ? from : f.to_format;
	std::string tail = "format=pix_fmts=" + (to >= 0 ? av_get_pix_fmt_name(AVPixelFormat(to)) : png_formats());
	if (f.rescale)
		tail = "scale=" + std::to_string(f.to_w) + ":" + std::to_string(f.to_h) + ":flags=bicubic," + tail;
	/* the user's graph between labels of its own, so that its first input and
	 * last output are linked however it is written */
	std::string desc = user.empty() ? lead + tail
					: (lead.empty() ? "null" : lead.substr(0, lead.size() - 1)) + "[user_in];[user_in]" +
						  user + "[user_out];[user_out]" + tail;
	AVFilterInOut *outs = avfilter_inout_alloc(), *ins = avfilter_inout_alloc();
	if (!outs || !ins) {
		avfilter_inout_free(&outs);
		avfilter_inout_free(&ins);
		return "out of memory";
	}
	outs->name = av_strdup("in");
	outs->filter_ctx = f.in;
	ins->name = av_strdup("out");
	ins->filter_ctx = f.out;
	err = avfilter_graph_parse_ptr(f.g, desc.c_str(), &ins, &outs, nullptr);
	avfilter_inout_free(&outs);
	avfilter_inout_free(&ins);
	if (err >= 0)
		err = avfilter_graph_config(f.g, nullptr);
	if (err < 0)
		return (user.empty() ? "cannot make the filter graph: " : "cannot use the filter '" + user + "': ") +
		       av_reason(err);
	return "";
}
