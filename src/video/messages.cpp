/*
 * libav's messages, caught for the video reader.
 *
 * The libraries log their reasons instead of returning them.  Nothing of it goes
 * to stderr.  A message at error level from the demuxer or from reading the file
 * is damage: the video is cut short there.  One from the decoder is a decoding
 * error: the decoder conceals it and goes on, as in the ffmpeg program; the
 * decoding thread counts them.  The others (the filters') explain a call that
 * failed.
 *
 * The callback has no pointer of its own, so what it keeps is this file's: the
 * reader opens one video at a time in a process, and capture_messages() begins
 * each anew.
 */
#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <map>

#include "input.h"
#include "reader.h"

static std::mutex log_lock;
static std::string last_error;            /* the last message at error level, "" if none */
static std::string damage;                /* the first one of the demuxer's since the video began */
static std::atomic<int> errors_seen{0};   /* how many of the demuxer's since the video began */
/* the packets with decoding errors not taken yet, by tag: the decoder's first message, the caller's reason */
static std::map<int64_t, std::pair<std::string, std::string>> decoder_notes;
static std::atomic<int64_t> packets_sent{0}; /* the last tag sent */

/* fmt and args as one string, however long */
static std::string formatted(const char *fmt, va_list args)
{
	va_list again;
	va_copy(again, args);
	int n = vsnprintf(nullptr, 0, fmt, args);
	std::string text(std::max(n, 0), '\0');
	if (n > 0)
		vsnprintf(&text[0], n + 1, fmt, again);
	va_end(again);
	return text;
}

static bool is_reading(void *ctx, const AVClass *cls)
{
	AVClassCategory c = cls->get_category ? cls->get_category(ctx) : cls->category;
	return c == AV_CLASS_CATEGORY_DEMUXER || c == AV_CLASS_CATEGORY_INPUT ||
	       !strcmp(cls->class_name, "AVIOContext") || !strcmp(cls->class_name, "URLContext");
}

static bool is_decoding(void *ctx, const AVClass *cls)
{
	AVClassCategory c = cls ? (cls->get_category ? cls->get_category(ctx) : cls->category) : AV_CLASS_CATEGORY_NA;
	return c == AV_CLASS_CATEGORY_DECODER || c == AV_CLASS_CATEGORY_NA;
}

static unsigned refused_w, refused_h; /* the last picture size the size check refused, 0 x 0 if none */

/* The size check of libavutil's image tools (av_image_check_size2), which a
 * decoder asks before it takes a picture of a new size, logs the size it refuses
 * as its first two arguments: kept, so a picture over the limits is told by its
 * size rather than as a decoding error. */
static void keep_refused_size(void *ctx, const char *fmt, va_list args)
{
	AVClass *cls = ctx ? *static_cast<AVClass **>(ctx) : nullptr;
	if (!cls || strcmp(cls->class_name, "IMGUTILS") != 0 || strncmp(fmt, "Picture size %ux%u ", 19) != 0)
		return;
	va_list again;
	va_copy(again, args);
	unsigned w = va_arg(again, unsigned), h = va_arg(again, unsigned);
	va_end(again);
	std::lock_guard<std::mutex> hold(log_lock);
	refused_w = w, refused_h = h;
}

bool take_refused_size(int *w, int *h)
{
	std::lock_guard<std::mutex> hold(log_lock);
	bool any = refused_w && refused_h && refused_w <= INT_MAX && refused_h <= INT_MAX;
	*w = static_cast<int>(refused_w), *h = static_cast<int>(refused_h);
	refused_w = refused_h = 0;
	return any;
}

static void keep_error(void *ctx, int level, const char *fmt, va_list args)
{
	if (level > AV_LOG_ERROR)
		return;
	keep_refused_size(ctx, fmt, args);
	std::string line = formatted(fmt, args);
	while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
		line.pop_back();
	AVClass *cls = ctx ? *static_cast<AVClass **>(ctx) : nullptr;
	if (cls && cls->item_name)
		line = std::string(cls->item_name(ctx)) + ": " + line;
	std::lock_guard<std::mutex> hold(log_lock);
	last_error = line;
	if (cls && is_reading(ctx, cls)) {
		if (errors_seen++ == 0)
			damage = line;
	} else if (is_decoding(ctx, cls)) {
		/* the decoder's threads copy the tag into their contexts with the packet;
		 * the parser's and the others' come from the decoding thread, before the
		 * next packet is sent */
		int64_t tag = cls == avcodec_get_class() ? static_cast<AVCodecContext *>(ctx)->reordered_opaque : 0;
		std::string &said = decoder_notes[tag > 0 ? tag : packets_sent + 1].first;
		if (said.empty())
			said = line;
	}
}

std::string av_reason(int err)
{
	char text[AV_ERROR_MAX_STRING_SIZE];
	av_strerror(err, text, sizeof text);
	std::lock_guard<std::mutex> hold(log_lock);
	return last_error.empty() ? text : std::string(text) + " (" + last_error + ")";
}

ending logged_damage()
{
	std::lock_guard<std::mutex> hold(log_lock);
	if (errors_seen == 0)
		return ending();
	return {video_end::damaged, "damaged: " + damage};
}

void sent_packet(int64_t tag)
{
	packets_sent = tag;
}

void note_decoding_error(int64_t tag, const std::string &why)
{
	std::lock_guard<std::mutex> hold(log_lock);
	std::string &reason = decoder_notes[tag].second;
	if (reason.empty())
		reason = why;
}

int take_decoding_errors(int64_t upto, std::string *first)
{
	std::lock_guard<std::mutex> hold(log_lock);
	int n = 0;
	for (auto i = decoder_notes.begin(); i != decoder_notes.end() && i->first <= upto; i = decoder_notes.erase(i), n++)
		if (first->empty())
			*first = !i->second.first.empty() ? i->second.first : i->second.second;
	return n;
}

void forget_messages()
{
	std::lock_guard<std::mutex> hold(log_lock);
	last_error.clear();
	damage.clear();
	decoder_notes.clear();
	packets_sent = 0;
	errors_seen = 0;
	refused_w = refused_h = 0;
}

void catch_libav_log()
{
	av_log_set_callback(keep_error);
}

void capture_messages()
{
	catch_libav_log();
	forget_messages();
}
