/*
 * A video file as the FFmpeg libraries get it: opened here as a local file, by
 * the name the user gave (symlinks followed, nothing parsed: "concat:a.ts" and
 * "http://host/x" are just file names), a regular file or refused before any
 * library sees it, and read through an I/O context over our descriptor, so no
 * protocol is ever involved.  The demuxer is probed from the file's bytes, and
 * refused when it reads other files by its nature; the nested opens any demuxer
 * may still try (a reference to external data, a companion file) are refused,
 * and no protocol is allowed for them either.
 *
 * Memory: a video's pictures are limited to 8192 x 8192, and to what a worker
 * may take in all (max_decode_bytes), reckoned from the stream's header before
 * anything is decoded; the probe that finds the header decodes nothing larger.
 */
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "converter.h"
#include "input.h"
#include "stills.h"
#include "stop.h"
#include "toolbox.h"
#include "video.h"

static const int io_buffer_bytes = 64 * 1024;

/* the demuxers whose nature is to read other files or URLs */
static const struct refusal {
	const char *demuxer;
	const char *what;
} refused[] = {
	/* demuxer   what such a file is                                       */
	{ "hls",     "an HLS playlist, which names other files to read" },
	{ "dash",    "a DASH manifest, which names other files to read" },
	{ "concat",  "a concat list, which names other files to read" },
	{ "imf",     "an IMF composition, which names other files to read" },
	{ "sdp",     "a session description (SDP), which names network streams" },
	{ "vobsub",  "a VobSub index, which reads another file beside it" },
};

/* what an open input holds, in its format context's opaque */
struct input {
	int fd = -1;
	AVIOContext *io = nullptr;
	std::string named; /* the first other file or URL the demuxer asked for */
};

static void free_input(input *in)
{
	if (!in)
		return;
	if (in->io)
		av_freep(&in->io->buffer);
	avio_context_free(&in->io);
	if (in->fd >= 0)
		close(in->fd);
	delete in;
}

static int read_input(void *opaque, uint8_t *buf, int size)
{
	int fd = static_cast<input *>(opaque)->fd;
	ssize_t k;
	do
		k = stop_signal ? -1 : read(fd, buf, size);
	while (k < 0 && errno == EINTR);
	if (stop_signal)
		return AVERROR_EXIT;
	return k > 0 ? static_cast<int>(k) : k == 0 ? AVERROR_EOF : AVERROR(errno);
}

static int64_t seek_input(void *opaque, int64_t offset, int whence)
{
	int fd = static_cast<input *>(opaque)->fd;
	struct stat st;
	whence &= ~AVSEEK_FORCE;
	if (whence == AVSEEK_SIZE)
		return fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
	off_t at = lseek(fd, offset, whence);
	return at < 0 ? AVERROR(errno) : at;
}

/* every other file or URL a demuxer asks for */
static int refuse_nested(AVFormatContext *s, AVIOContext **pb, const char *url, int, AVDictionary **)
{
	input *in = static_cast<input *>(s->opaque);
	if (in && in->named.empty())
		in->named = url ? url : "";
	*pb = nullptr;
	return AVERROR(EPERM);
}

/* path opened for reading, a regular file: the descriptor, or -1 with why set.
 * Looked at before it is opened, so that opening a device or FIFO cannot block
 * or do anything else; checked again on what was opened. */
static int open_file(const std::string &path, std::string &why)
{
	struct stat st;
	return open_regular(path.c_str(), &st, &why, look_first);
}

/* ---- QuickTime data references ----------------------------------------------
 * A QuickTime or MP4 track may keep its samples in another file, named by an
 * entry of its data reference box (moov/trak/mdia/minf/dinf/dref) that is not
 * flagged as this file.  The demuxer opens no such file while its enable_drefs
 * option is off, but then reads nothing for the track: refused at once instead. */

static uint64_t be(const unsigned char *p, int bytes)
{
	uint64_t v = 0;
	for (int i = 0; i < bytes; i++)
		v = v << 8 | p[i];
	return v;
}

/* whether from..to is a row of boxes, their sizes filling it exactly */
static bool holds_boxes(int fd, int64_t from, int64_t to, int64_t *budget)
{
	unsigned char h[16];
	if (from + 8 > to)
		return false;
	for (uint64_t size; from < to; from += size) {
		if (--*budget < 0 || to - from < 8 || pread(fd, h, 16, from) < 8)
			return *budget < 0;
		size = be(h, 4);
		if (size == 1 && from + 16 <= to)
			size = be(h + 8, 8);
		else if (size == 0)
			size = to - from;
		if (size < 8 || size > static_cast<uint64_t>(to - from))
			return false;
	}
	return true;
}

/* the entries of a dref box's body from..to: true if one is not this file */
static bool dref_elsewhere(int fd, int64_t from, int64_t to)
{
	unsigned char h[12];
	for (from += 8; from + 12 <= to; from += be(h, 4)) {
		if (pread(fd, h, 12, from) != 12 || be(h, 4) < 12)
			return false;
		if (!(h[11] & 1)) /* the self-contained flag */
			return true;
	}
	return false;
}

/* The boxes from..to, and inside every one of them whose body holds boxes (from
 * its start, or after a full box's version and flags), wherever the demuxer's
 * reading of children would meet a dref: under edts or udta as well as dinf.
 * Media data is never parsed for boxes.  *budget counts the headers read; a
 * file with more is refused as if it referred elsewhere. */
static bool refers_elsewhere(int fd, int64_t from, int64_t to, int depth, int64_t *budget)
{
	unsigned char h[16];
	for (uint64_t size; from + 8 <= to; from += size) {
		if (--*budget < 0)
			return true;
		if (pread(fd, h, 16, from) < 8)
			return false;
		size = be(h, 4);
		int header = 8;
		if (size == 1 && from + 16 <= to)
			size = be(h + 8, 8), header = 16;
		else if (size == 0)
			size = to - from;
		if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(to - from))
			return false;
		if (memcmp(h + 4, "dref", 4) == 0 && dref_elsewhere(fd, from + header, from + size))
			return true;
		if (depth < 16 && memcmp(h + 4, "mdat", 4) != 0)
			for (int skip : {0, 4})
				if (holds_boxes(fd, from + header + skip, from + size, budget) &&
				    refers_elsewhere(fd, from + header + skip, from + size, depth + 1, budget))
					return true;
	}
	return false;
}

/* "" when the demuxer reads only the file it is given, else why it is refused */
static std::string refuse_demuxer(const AVInputFormat *f)
{
	for (const refusal &r : refused)
		if (strcmp(f->name, r.demuxer) == 0)
			return std::string("refused: it is ") + r.what;
	if ((f->flags & AVFMT_NOFILE) && strcmp(f->name, "image2") != 0)
		return std::string("refused: the ") + f->name + " demuxer opens its input by name";
	return "";
}

/* ---- memory ------------------------------------------------------------------- */

/* the bytes of one decoded picture of that size and pixel format (-1: 8-bit 4:2:0) */
static uint64_t picture_bytes(int width, int height, int format)
{
	AVPixelFormat f = av_pix_fmt_desc_get(AVPixelFormat(format)) ? AVPixelFormat(format) : AV_PIX_FMT_YUV420P;
	int aligned = av_image_get_buffer_size(f, FFALIGN(std::max(width, 16), 64), FFALIGN(std::max(height, 16), 64), 64);
	return aligned > 0 ? aligned : static_cast<uint64_t>(width) * height * 6;
}

int decoder_threads(const AVCodecParameters *p)
{
	/* The same number on every machine, whatever its cores: a damaged picture is
	 * concealed from the pictures the other threads hold, so with another count
	 * the same file would give other frames.  Fewer where the pictures they hold,
	 * about three each, would not fit in frame_memory: at 8K, 8 threads would
	 * take 1 GB. */
	static const uint64_t frame_memory = 512 << 20;
	uint64_t most = std::max<uint64_t>(1, frame_memory / (picture_bytes(p->width, p->height, p->format) * 3));
	int threads = static_cast<int>(std::min<uint64_t>(most, decoding_threads));
	/* A picture of a codec that codes each one alone is made from its own packet
	 * only, so the count changes none of its pixels: there the decoder's own
	 * choice, one a core and one more (at most 16), as the ffmpeg program
	 * decodes.  (Where such a picture is damaged, the part left undecoded shows
	 * whatever its buffer held before, on any count.)  Such a thread holds about
	 * one picture, so no more than three times the others' count keeps them
	 * within what decode_bytes reckons. */
	const AVCodecDescriptor *c = avcodec_descriptor_get(p->codec_id);
	if (c && (c->props & AV_CODEC_PROP_INTRA_ONLY)) {
		int own = av_cpu_count() > 1 ? std::min(av_cpu_count() + 1, 16) : 1;
		threads = std::min(own, 3 * threads);
	}
	return threads;
}

/* Measured at 7680 x 4320 and 8192 x 8192 (4:2:0 and 4:4:4): the libraries, three
 * pictures a decoding thread, four more in the queue and the graph, and the
 * graph's RGB picture. */
uint64_t decode_bytes(int width, int height, int format)
{
	static const uint64_t libraries = 48 << 20;
	AVCodecParameters p = {};
	p.width = width, p.height = height, p.format = format;
	int threads = decoder_threads(&p);
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(format));
	bool alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA), deep = d && d->comp[0].depth > 8;
	uint64_t rgb = static_cast<uint64_t>(width) * height * (alpha ? 4 : 3) * (deep ? 2 : 1);
	return libraries + picture_bytes(width, height, format) * (3 * threads + 4) + rgb;
}

std::string refuse_size(int width, int height, int format, uint64_t most, const std::string &where)
{
	std::string size = std::to_string(width) + " x " + std::to_string(height), there = where.empty() ? "" : " there";
	if (width > max_video_side || height > max_video_side)
		return "larger than the limit" + where + ": its pictures" + there + " are " + size + ", more than " +
		       std::to_string(max_video_side) + " x " + std::to_string(max_video_side);
	uint64_t cost = decode_bytes(width, height, format);
	if (cost > most)
		return "larger than the limit" + where + ": decoding its " + size + " pictures" + there + " takes " +
		       std::to_string(cost >> 20) + " MiB, more than " + std::to_string(most >> 20) + " MiB";
	return "";
}

/* "" when pictures of p's size fit within the limits, else why not */
static std::string refuse_size(const AVCodecParameters *p)
{
	return refuse_size(p->width, p->height, p->format, max_decode_bytes, "");
}

/* per stream, the probe's decoders held to the limit: a picture over it is not decoded */
std::string find_streams(AVFormatContext *format, int *err)
{
	unsigned streams = format->nb_streams; /* the probe may find more; they get no options */
	AVDictionary **limits = static_cast<AVDictionary **>(av_calloc(streams, sizeof *limits));
	for (unsigned i = 0; limits && i < streams; i++)
		av_dict_set_int(&limits[i], "max_pixels", int64_t(max_video_side) * max_video_side, 0);
	*err = limits ? avformat_find_stream_info(format, limits) : AVERROR(ENOMEM);
	for (unsigned i = 0; limits && i < streams; i++)
		av_dict_free(&limits[i]);
	av_free(limits);
	if (*err < 0)
		return "";
	int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	return index < 0 ? "" : refuse_size(format->streams[index]->codecpar);
}

/* fd's file into format (allocated, its interrupt callback set), read from its
 * start through an I/O context of its own over fd, which it then owns: "" with
 * *err >= 0, or why it is refused, or the library's error in *err.  On failure
 * format is freed and null. */
static std::string open_demuxer(AVFormatContext *&format, int fd, const std::string &path, int *err)
{
	std::string why;
	input *in = new input;
	in->fd = fd;
	unsigned char *buffer = static_cast<unsigned char *>(av_malloc(io_buffer_bytes));
	if (buffer && !(in->io = avio_alloc_context(buffer, io_buffer_bytes, 0, in, read_input, nullptr, seek_input)))
		av_free(buffer);
	if (!in->io || lseek(fd, 0, SEEK_SET) != 0)
		why = "out of memory";
	const AVInputFormat *demuxer = nullptr;
	/* the file name only for the probe's look at the extension */
	*err = why.empty() ? av_probe_input_buffer2(in->io, &demuxer, path.c_str(), nullptr, 0, 0) : 0;
	if (why.empty() && *err >= 0)
		why = refuse_demuxer(demuxer);
	struct stat st;
	int64_t budget;
	if (why.empty() && *err >= 0 && strncmp(demuxer->name, "mov,", 4) == 0 && fstat(fd, &st) == 0 &&
	    refers_elsewhere(fd, 0, st.st_size, 0, &(budget = 1 << 20)))
		why = "refused: a track of it refers to data in another file";
	if (!why.empty() || *err < 0) {
		free_input(in);
		avformat_free_context(format);
		format = nullptr;
		return why;
	}
	format->pb = in->io;
	format->opaque = in;
	format->io_open = refuse_nested;
	format->protocol_whitelist = av_strdup("");
	AVDictionary *closed = nullptr; /* the demuxers' options that reach beyond the file, kept shut */
	av_dict_set(&closed, "enable_drefs", "0", 0);      /* mov: external data references */
	av_dict_set(&closed, "use_absolute_path", "0", 0); /* mov */
	av_dict_set(&closed, "pattern_type", "none", 0);   /* image2: the one file, no sequence */
	*err = avformat_open_input(&format, path.c_str(), demuxer, &closed);
	av_dict_free(&closed);
	int64_t drefs = 0;
	if (*err >= 0 && format->iformat->priv_class && format->priv_data && av_opt_get_int(format->priv_data, "enable_drefs", 0, &drefs) >= 0 && drefs)
		why = "refused: its demuxer would follow references to other files";
	else if (*err < 0 && !in->named.empty())
		why = "refused: it names another file or URL to read (" + in->named + ")", *err = 0;
	if (*err < 0 || format == nullptr) {
		free_input(in); /* the library has freed the context, and left our I/O alone */
		format = nullptr;
	} else if (!why.empty()) {
		close_input(format);
	}
	return why;
}

void close_input(AVFormatContext *&format)
{
	input *in = format ? static_cast<input *>(format->opaque) : nullptr;
	avformat_close_input(&format);
	free_input(in);
}

int stopping(void *)
{
	return stop_signal != 0;
}

/*
 * What the header says of the best video stream's pictures: the demuxer's
 * header, and where it gives no size or pixel format (raw streams, MPEG-TS, the
 * format of MP4), the codec's parser over the first packets, so that nothing is
 * decoded; on a context of its own
 * over fd, which it closes.  "" with *cost the decode's bytes (a guess when the
 * size is not found), or why the file is refused, or the library's error in
 * *err.  Its messages are not the video's: open_video forgets them.
 */
static std::string probe_header(int fd, const std::string &path, int *err, uint64_t *cost)
{
	static const uint64_t unknown = 640ULL << 20; /* a video whose header gives no size */
	static const int64_t parsed_bytes = 1 << 20; /* enough for the parser to meet a header */
	catch_libav_log();
	AVFormatContext *format = avformat_alloc_context();
	std::string why = format ? "" : "out of memory";
	if (format) {
		format->interrupt_callback = {stopping, nullptr};
		why = open_demuxer(format, fd, path, err);
	} else {
		close(fd);
	}
	AVCodecParameters *p = nullptr;
	AVCodecParserContext *parser = nullptr;
	AVCodecContext *codec = nullptr;
	AVPacket *pkt = why.empty() && *err >= 0 ? av_packet_alloc() : nullptr;
	int index = -1;
	for (int64_t read = 0; pkt && read < parsed_bytes; read += pkt->size, av_packet_unref(pkt)) {
		if (index < 0 && (index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) >= 0)
			p = format->streams[index]->codecpar;
		if ((p && p->width > 0 && p->height > 0 && p->format >= 0) || av_read_frame(format, pkt) < 0)
			break;
		if (p && !parser && !(parser = av_parser_init(p->codec_id)))
			break; /* no parser: the header is all there is */
		if (p && !codec) {
			parser->flags |= PARSER_FLAG_COMPLETE_FRAMES; /* the demuxer's packets are */
			codec = avcodec_alloc_context3(nullptr);
			if (codec && avcodec_parameters_to_context(codec, p) < 0) /* the header's parameter sets */
				avcodec_free_context(&codec);
		}
		uint8_t *out;
		int size;
		for (int at = 0, k; codec && pkt->stream_index == index && at < pkt->size; at += k)
			if ((k = av_parser_parse2(parser, codec, &out, &size, pkt->data + at, pkt->size - at,
						  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0)) <= 0)
				break;
		if (codec && parser->width > 0 && parser->height > 0) /* the larger, where header and stream differ */
			p->width = std::max(p->width, parser->width), p->height = std::max(p->height, parser->height);
		if (codec && parser->format >= 0)
			p->format = parser->format;
	}
	av_packet_free(&pkt);
	avcodec_free_context(&codec);
	av_parser_close(parser);
	*cost = unknown;
	if (p && p->width > 0 && p->height > 0) {
		why = refuse_size(p);
		*cost = decode_bytes(p->width, p->height, p->format);
	}
	close_input(format);
	return why;
}

std::string open_input(AVFormatContext *&format, const std::string &path, int *err)
{
	std::string why;
	*err = 0;
	int fd = open_file(path, why), again = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
	uint64_t cost;
	if (fd >= 0 && again < 0)
		why = std::string("cannot open it: ") + strerror(errno);
	if (why.empty())
		why = probe_header(again, path, err, &cost);
	if (why.empty() && *err >= 0)
		return open_demuxer(format, fd, path, err);
	if (fd >= 0)
		close(fd);
	avformat_free_context(format);
	format = nullptr;
	return why;
}

uint64_t video_decode_cost(const std::string &path)
{
	std::string why;
	int err, fd = open_file(path, why);
	uint64_t cost = 0;
	return fd >= 0 && probe_header(fd, path, &err, &cost).empty() && err >= 0 ? cost : 0;
}

/* ---- names -------------------------------------------------------------------- */

/* The extensions of the formats that may hold video, as the linked libraries
 * declare them: those of the demuxers, and of the muxers whose files a demuxer
 * reads (ts, mpg, gif, wmv); not those of a muxer that writes no video (aac,
 * wav, srt), of text (subtitles, text art), of single images (image2's), or of
 * a refused demuxer. */
static std::set<std::string> video_extensions()
{
	static const char *const text[] = {"tty", "mpl2", "vplayer", "mpsub", "subviewer", "subviewer1", "sami",
					   "aqtitle", "pjs", "realtext", "stl", "jacosub", "microdvd", "image2"};
	auto taken = [](const AVInputFormat *f) {
		for (const char *name : text)
			if (strcmp(f->name, name) == 0)
				return false;
		return refuse_demuxer(f).empty();
	};
	auto add = [](std::set<std::string> &to, const char *list) {
		for (const char *p = list; p && *p;) {
			size_t n = strcspn(p, ",");
			std::string e(p, n);
			for (char &c : e)
				c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
			to.insert(e);
			p += n + (p[n] == ',');
		}
	};
	std::set<std::string> exts, not_video;
	void *at = nullptr;
	while (const AVInputFormat *f = av_demuxer_iterate(&at))
		if (taken(f))
			add(exts, f->extensions);
	at = nullptr;
	while (const AVOutputFormat *m = av_muxer_iterate(&at)) {
		const AVInputFormat *f = av_find_input_format(m->name);
		if (m->video_codec == AV_CODEC_ID_NONE)
			add(not_video, m->extensions);
		else if (f && taken(f))
			add(exts, m->extensions);
	}
	for (const std::string &e : not_video)
		exts.erase(e);
	return exts;
}

bool is_video_name(const std::string &path)
{
	static const std::set<std::string> exts = video_extensions();
	std::string e = extension_of(path);
	return !e.empty() && !is_still_name(path) && exts.count(e);
}
