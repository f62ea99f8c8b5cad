/*
 * Progress on stderr, printed by the parent alone (through say.cpp).  On a terminal one line is
 * redrawn in place.  Otherwise (a log, a pipe, a job runner) each line stands
 * on its own and begins "quillmoss-batch: progress: ", so that a log reader can
 * grep for it: one of the files done every few seconds, one as each tenth of a
 * video's frames is done (or every few seconds where its length is unknown),
 * and one as each video ends.  A failed file always gets its line, also under --quiet, and
 * the run ends with one line of what happened (summary()).
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "batch.h"

int tenths_of(int64_t done, int64_t expected)
{
	return expected > 0 ? static_cast<int>(std::min<int64_t>(done, expected) * 10 / expected) : -1;
}

/* "1:05", for the time left */
static std::string minutes(double seconds)
{
	int s = static_cast<int>(seconds + 0.5);
	char text[32];
	snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
	return text;
}

progress::progress(size_t total, bool live, bool quiet)
	: total(total), live(live), quiet(quiet), start(seconds_now()), last_line(start)
{
}

void progress::clear() const
{
	if (live && !quiet)
		end_live(false);
}

void progress::failed(int64_t index, const std::string &file, const std::string &why, int64_t frames)
{
	clear();
	say(escaped(file) + ": " + escaped(why));
	failures.push_back({index, file});
	finished(file, false, frames, stamp_start);
}

void progress::note(const std::string &file, const std::string &line)
{
	clear();
	say(escaped(file) + ": " + escaped(line));
}

void progress::finished(const std::string &file, bool ok, int64_t frames, uint64_t stamp)
{
	done++;
	if (ok) {
		converted.push_back(file);
		stamps.push_back(stamp);
	}
	video_ended(file, ok, frames);
	if (quiet)
		return;
	double now = seconds_now(), elapsed = now - start, rate = elapsed > 0 ? done / elapsed : 0;
	double left = rate > 0 ? (total - done) / rate : 0;
	std::string failing = failures.empty() ? "" : ", " + std::to_string(failures.size()) + " failed";
	if (!live) { /* the last one is the summary's */
		if (done < total && now - last_line >= progress_every) {
			say(printed("progress: %zu of %zu files%s, %.1f files/s, %s left", done, total, failing.c_str(), rate,
				    minutes(left).c_str()));
			last_line = now;
		}
		return;
	}
	const int width = 30;
	int filled = static_cast<int>(width * done / total);
	say_live(printed("[%-*s] %zu/%zu%s  %.1f files/s  %s left", width, std::string(filled, '#').c_str(), done, total,
			 failing.c_str(), rate, minutes(left).c_str()));
	if (done == total)
		end_live(true);
}

/* A video's frames so far, and those expected from its duration and rate. */
void progress::video_frames(const std::string &file, int64_t frames, int64_t expected)
{
	double now = seconds_now();
	auto at = videos.find(file);
	if (at == videos.end() || frames == 0)
		at = videos.insert_or_assign(file, video_state{now, -2, 0, 0}).first;
	video_state &v = at->second;
	if (frames >= 0)
		v.frames = frames;
	v.expected = expected;
	if (quiet)
		return;
	int tenth = tenths_of(frames, expected);
	bool due = tenth != v.tenth || now - last_line >= progress_every;
	v.tenth = tenth;
	if (!live && !due)
		return;
	last_line = now;
	double rate = now > v.start ? frames / (now - v.start) : 0;
	std::string left = expected > frames && rate > 0 ? minutes((expected - frames) / rate) + " left" : "";
	if (live) {
		std::string of = expected > 0 ? "/" + std::to_string(expected) : "";
		say_live(printed("%s: %lld%s frames  %.1f frames/s%s%s", escaped(file).c_str(),
			static_cast<long long>(frames), of.c_str(), rate, left.empty() ? "" : "  ", left.c_str()));
		return;
	}
	std::string of = expected > 0 ? " of " + std::to_string(expected) : "";
	std::string share = tenth >= 0 ? " (" + std::to_string(tenth * 10) + "%)" : "";
	say(printed("progress: %s: %lld%s frames%s, %.1f frames/s%s%s", escaped(file).c_str(),
		    static_cast<long long>(frames), of.c_str(), share.c_str(), rate, left.empty() ? "" : ", ", left.c_str()));
}

/* Off a terminal, a video's last progress line: how many frames, and how it ended. */
void progress::video_ended(const std::string &file, bool ok, int64_t frames)
{
	auto at = videos.find(file);
	if (at == videos.end())
		return;
	video_state v = at->second;
	if (frames >= 0)
		v.frames = frames;
	videos.erase(at);
	if (quiet || live)
		return;
	double took = seconds_now() - v.start;
	if (ok)
		say(printed("progress: %s: %lld frames, converted in %.1f s", escaped(file).c_str(),
			    static_cast<long long>(v.frames), took));
	else
		say(printed("progress: %s: failed after %lld frames", escaped(file).c_str(), static_cast<long long>(v.frames)));
}

bool progress::summary(size_t skipped, const std::string &also_failed) const
{
	bool ok = failures.empty() && also_failed.empty();
	if (quiet && ok)
		return ok;
	std::string tail = ", " + std::to_string(skipped) + " skipped";
	if (!also_failed.empty())
		tail += "; " + also_failed;
	if (failures.empty()) {
		say(printed("%zu of %zu files converted, 0 failed%s", converted.size(), total, tail.c_str()));
		return ok;
	}
	std::vector<std::pair<int64_t, std::string>> in_order = failures; /* as given, whichever worker finished first */
	std::sort(in_order.begin(), in_order.end());
	std::vector<std::string> names;
	for (const auto &f : in_order)
		names.push_back(f.second);
	say(printed("%zu of %zu files failed (%s), %zu converted%s", failures.size(), total, first_names(names).c_str(),
		    converted.size(), tail.c_str()));
	return ok;
}
