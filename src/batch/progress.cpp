/*
 * Progress on stderr, printed by the parent alone.  On a terminal one line is
 * redrawn in place; otherwise (a log, a pipe) a line every few seconds.  Files
 * are counted; a video shows its frames done of those expected.  A failed file
 * always gets its line, also under --quiet.
 */
#include <cstdio>
#include <string>

#include "batch.h"

std::string escaped(const std::string &text)
{
	std::string out;
	for (unsigned char c : text) {
		if (c < 0x20 || c == 0x7f) {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

progress::progress(size_t total, bool live, bool quiet) : total(total), live(live), quiet(quiet), start(seconds_now())
{
}

void progress::clear() const
{
	if (live && !quiet)
		fputs("\r\033[K", stderr);
}

void progress::failed(const std::string &file, const std::string &why)
{
	clear();
	fprintf(stderr, "quillmoss-batch: %s: %s\n", escaped(file).c_str(), escaped(why).c_str());
	finished(file, false);
}

void progress::note(const std::string &file, const std::string &line)
{
	clear();
	fprintf(stderr, "quillmoss-batch: %s: %s\n", escaped(file).c_str(), escaped(line).c_str());
}

void progress::finished(const std::string &file, bool ok)
{
	done++;
	if (ok)
		converted.push_back(file);
	if (quiet)
		return;
	double now = seconds_now(), elapsed = now - start, rate = elapsed > 0 ? done / elapsed : 0;
	int left = rate > 0 ? static_cast<int>((total - done) / rate + 0.5) : 0;
	if (!live) {
		if (done == total || now - last_line >= progress_every) {
			fprintf(stderr, "%zu of %zu files (%s), %.1f files/s, %d:%02d left\n", done, total, escaped(file).c_str(),
				rate, left / 60, left % 60);
			last_line = now;
		}
		return;
	}
	const int width = 30;
	int filled = static_cast<int>(width * done / total);
	fprintf(stderr, "\r[%-*s] %zu/%zu  %.1f files/s  %d:%02d left\033[K", width, std::string(filled, '#').c_str(),
		done, total, rate, left / 60, left % 60);
	if (done == total)
		fputc('\n', stderr);
}

/* A video's frames so far, and those expected from its duration and rate. */
void progress::video_frames(const std::string &file, int64_t frames, int64_t expected)
{
	double now = seconds_now();
	if (file != video || frames == 0) {
		video = file;
		video_start = now;
	}
	if (quiet || (!live && now - last_line < progress_every))
		return;
	last_line = now;
	double rate = now > video_start ? frames / (now - video_start) : 0;
	std::string of = expected > 0 ? "/" + std::to_string(expected) : "";
	std::string left;
	if (expected > frames && rate > 0) {
		int s = static_cast<int>((expected - frames) / rate + 0.5);
		left = "  " + std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60) + " left";
	}
	fprintf(stderr, "%s%s: %lld%s frames  %.1f frames/s%s%s", live ? "\r" : "", escaped(file).c_str(),
		static_cast<long long>(frames), of.c_str(), rate, left.c_str(), live ? "\033[K" : "\n");
}
