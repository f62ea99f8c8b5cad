/*
 * Progress on stderr, printed by the parent alone.  On a terminal one line is
 * redrawn in place; otherwise each converted file gets a line of its own.  A
 * failed file always gets its line, also under --quiet.
 */
#include <cstdio>
#include <ctime>
#include <string>

#include "batch.h"

double seconds_now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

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

void progress::finished(const std::string &file, bool ok)
{
	done++;
	if (quiet)
		return;
	if (!live) {
		if (ok)
			fprintf(stderr, "[%zu/%zu] %s\n", done, total, escaped(file).c_str());
		return;
	}
	double elapsed = seconds_now() - start, rate = elapsed > 0 ? done / elapsed : 0;
	int left = rate > 0 ? static_cast<int>((total - done) / rate + 0.5) : 0;
	const int width = 30;
	int filled = static_cast<int>(width * done / total);
	fprintf(stderr, "\r[%-*s] %zu/%zu  %.1f files/s  %d:%02d left\033[K", width, std::string(filled, '#').c_str(),
		done, total, rate, left / 60, left % 60);
	if (done == total)
		fputc('\n', stderr);
}
