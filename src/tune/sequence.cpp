/*
 * The sequence the tuner moves through: a video's frames through the batch's
 * reader, stills one per frame, or the frames of frame files as they stand.
 *
 * A video is read forward by the reader's own threads, which keep a few frames
 * decoded ahead, so a step forward is at hand at once.  A jump reopens the reader
 * at the frame's time, as `quillmoss-batch --start` would, which seeks to the key
 * frame before it and decodes on to the frame, and numbers the frames from there;
 * a jump a little ahead just reads on.  The frames seen lately are kept (about
 * twelve seconds of them at 25 fps, 60 KB each), so stepping back and the
 * flicker of the frames around one cost no decoding.
 */
#include <allegro.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tune.h"

int64_t frame_count = 0;
bool count_known = false;
double frame_rate = 25;
std::string read_faults;
sequence_of sequence_kind = a_video;

static const size_t kept_most = 300; /* frames kept at hand */
static const int64_t back_reach = 12; /* frames before the one jumped to read and kept, for the steps back */
static std::map<int64_t, std::vector<uint32_t>> kept;
static int64_t last_fetched = 0;

/* the video */
static video_reader *reader;
static int rate_num = 25, rate_den = 1;
static int64_t next_number; /* the number the reader's next frame has */
static int64_t opened_at;   /* the number of the reader's first frame */

/* the frame files: where each one's frames start in the sequence */
static std::vector<int64_t> file_start; /* per input, the sequence's index (from 0) of its first frame */

/* Frame n's source kept; the frame farthest from it goes when there are too many. */
static void keep(int64_t n, const uint32_t *source)
{
	if (sequence_kind == a_video)
		note_source(n, source);
	kept[n].assign(source, source + frame_bytes);
	keep_near(kept, n, kept_most);
}

const uint32_t *cached_source(int64_t n)
{
	auto it = kept.find(n);
	return it == kept.end() ? nullptr : it->second.data();
}

/* ---- a video ------------------------------------------------------------------ */

static std::string reopen_at(int64_t n)
{
	close_video(reader);
	video_choice c = clip_choice;
	double skipped = static_cast<double>(n - 1) * rate_den / rate_num;
	c.start = clip_choice.start + skipped;
	next_number = opened_at = n;
	reader = nullptr;
	std::string why;
	if (clip_choice.duration > 0 && clip_choice.duration - skipped <= 0)
		return why; /* past the end of the part taken: no frames */
	if (clip_choice.duration > 0)
		c.duration = clip_choice.duration - skipped;
	reader = open_video(inputs[0], c, why);
	return why;
}

/* The reader's next frame kept: false at the end (why "") or on a fault. */
/* The decoding errors the reader has met: they do not stop the clip, as they do
 * not stop the batch, but they show. */
static void note_decoding_errors()
{
	std::string reason;
	int64_t errors = reader ? decoding_errors_of(reader, &reason, nullptr) : 0;
	if (errors > 0)
		read_faults = "decoding errors: " + std::to_string(errors) + " in the frames read from " +
			      std::to_string(opened_at) + " on (" + reason + ")";
}

static bool read_on(std::string &why)
{
	static video_frame f;
	why.clear();
	video_end end = reader ? next_video_frame(reader, f, why) : video_end::complete;
	bool got = end == video_end::frame;
	note_decoding_errors();
	if (!got) {
		/* the end, or a fault: the batch too ends there.  A run reopened past the
		 * end gives no frames: the end is before it, but where is known only if
		 * the frame before is at hand. */
		bool empty = next_number == opened_at;
		if (empty && opened_at > 1 && (end == video_end::no_frames || end == video_end::past_end))
			why.clear();
		if (reader && next_number > 1 && (!empty || kept.count(next_number - 1) || !why.empty())) {
			frame_count = next_number - 1;
			count_known = true;
		}
		close_video(reader);
		reader = nullptr;
		return false;
	}
	keep(next_number, f.source);
	if (!count_known && next_number > frame_count)
		frame_count = next_number;
	next_number++;
	return true;
}

/* Read to the end from a little before where it is thought to be. */
static std::string find_end(int64_t guess)
{
	int64_t back = llround(2 * frame_rate) + 1;
	for (int64_t from = std::max<int64_t>(1, guess - back);; from = std::max<int64_t>(1, from - 8 * back)) {
		std::string why = reopen_at(from);
		while (why.empty() && read_on(why)) {
		}
		if (count_known || !why.empty())
			return why;
		if (from == 1)
			return "no frames in the chosen part";
	}
}

static std::string fetch_video(int64_t *n)
{
	if (kept.count(*n))
		return "";
	std::string why;
	int64_t read_on_most = llround(frame_rate * 1.5);
	if (!(reader && *n >= next_number && *n - next_number <= read_on_most)) {
		int64_t from = *n;
		while (from > 1 && from > *n - back_reach && !kept.count(from - 1))
			from--;
		why = reopen_at(from);
	}
	while (why.empty() && next_number <= *n && read_on(why)) {
	}
	if (kept.count(*n) || !why.empty())
		return why;
	/* the end came first */
	if (!count_known)
		why = find_end(*n);
	if (!why.empty())
		return why;
	*n = frame_count;
	if (!kept.count(*n) && (why = reopen_at(*n)).empty() && read_on(why) && !kept.count(*n))
		why = "frame " + std::to_string(*n) + " cannot be read again";
	return why;
}

std::string find_last()
{
	if (count_known || sequence_kind != a_video)
		return "";
	return find_end(std::max(frame_count, next_number));
}

bool read_ahead(int64_t upto)
{
	std::string why;
	if (sequence_kind != a_video || !reader || next_number > upto)
		return false;
	return read_on(why) || !why.empty();
}

/* ---- stills and frame files -------------------------------------------------- */

static std::string fetch_still(int64_t n)
{
	if (kept.count(n))
		return "";
	BITMAP *frame = create_bitmap_ex(32, frame_width, frame_height);
	if (!frame)
		return "out of memory";
	const std::string &src = inputs[n - 1];
	std::string why = is_jpeg_name(src) ? read_picture(src, frame) : read_still(src, frame);
	if (why.empty()) {
		std::vector<uint32_t> pixels(frame_bytes);
		for (int y = 0; y < frame_height; y++)
			memcpy(&pixels[y * frame_width], frame->line[y], frame_width * sizeof pixels[0]);
		keep(n, pixels.data());
	}
	destroy_bitmap(frame);
	return why.empty() ? "" : src + ": " + why;
}

/* frame n's codes out of the frame file that holds it */
static std::string read_codes(int64_t n, unsigned char *codes)
{
	size_t i = 0;
	while (i + 1 < file_start.size() && file_start[i + 1] < n)
		i++;
	int64_t frames;
	std::string why;
	int fd = open_pgf(inputs[i].c_str(), &frames, &why);
	if (fd >= 0) {
		why = read_pgf_frame(fd, n - 1 - file_start[i], codes);
		close(fd);
	}
	if (why.empty())
		note_codes(n, codes);
	return why.empty() ? "" : inputs[i] + ": " + why;
}

/* Every frame file checked whole before it is shown. */
static std::string open_frame_files()
{
	unsigned char codes[frame_bytes];
	for (const std::string &path : inputs) {
		int64_t frames;
		std::string why;
		int fd = open_pgf(path.c_str(), &frames, &why);
		for (int64_t k = 0; fd >= 0 && k < frames && why.empty(); k++)
			why = read_pgf_frame(fd, k, codes);
		if (fd >= 0)
			close(fd);
		if (!why.empty())
			return path + ": " + why;
		file_start.push_back(frame_count);
		frame_count += frames;
	}
	return "";
}

/* ---- the sequence ---------------------------------------------------------------- */

std::string open_sequence()
{
	close_sequence();
	frame_count = 0;
	count_known = false;
	file_start.clear();
	last_fetched = 0;
	size_t videos = 0, frames = 0;
	for (const std::string &f : inputs) {
		frames += is_pgf_name(f);
		videos += !is_pgf_name(f) && !is_still_name(f);
	}
	if (videos && inputs.size() > 1)
		return "a video is tuned on alone: give one video, or stills, or frame files";
	if (frames && frames < inputs.size())
		return "frame files are shown on their own, not among stills";
	frame_rate = fps_given > 0 ? fps_given : 25;
	std::string why;
	if (frames) {
		sequence_kind = frame_files;
		count_known = true;
		return open_frame_files();
	}
	if (!videos) {
		sequence_kind = stills;
		frame_count = inputs.size();
		count_known = true;
		return fetch_still(1);
	}
	sequence_kind = a_video;
	read_faults.clear();
	reader = open_video(inputs[0], clip_choice, why);
	if (!reader)
		return inputs[0] + ": " + why;
	video_info info = video_info_of(reader);
	rate_num = info.rate_num, rate_den = info.rate_den;
	frame_rate = double(rate_num) / rate_den;
	frame_count = info.expected;
	next_number = opened_at = 1;
	if (!read_on(why))
		return inputs[0] + ": " + (why.empty() ? "no frames in the chosen part" : why);
	return "";
}

std::string fetch_frame(int64_t *n, uint32_t *source, unsigned char *codes, bool *read_on_)
{
	if (count_known && *n > frame_count)
		*n = frame_count;
	if (*n < 1)
		*n = 1;
	std::string why;
	if (sequence_kind == a_video)
		why = fetch_video(n);
	else if (sequence_kind == stills)
		why = fetch_still(*n);
	else
		why = read_codes(*n, codes);
	if (!why.empty())
		return why;
	if (sequence_kind != frame_files)
		memcpy(source, kept[*n].data(), frame_bytes * sizeof *source);
	*read_on_ = *n == last_fetched + 1;
	last_fetched = *n;
	return "";
}

bool frame_at_hand(int64_t n, uint32_t *source, unsigned char *codes)
{
	if (sequence_kind == frame_files)
		return n >= 1 && n <= frame_count && read_codes(n, codes).empty();
	const uint32_t *s = cached_source(n);
	if (s)
		memcpy(source, s, frame_bytes * sizeof *source);
	return s != nullptr;
}

void close_sequence()
{
	close_video(reader);
	reader = nullptr;
	kept.clear();
	forget_clip();
}

void renote_kept()
{
	if (sequence_kind != a_video)
		return;
	forget_changes();
	for (const auto &k : kept)
		note_source(k.first, k.second.data());
}
