/*
 * The flicker figure of a video: the share of pixels whose code changes from one
 * frame to the next, as mean and 95th percentile over the frames.  Scene cuts are
 * counted apart and left out of the figure, as no steadiness could or should hold
 * a cut still.  A cut is a change that stands out from those around it (see
 * is_cut), not merely a large one: a shimmering or moving picture may change half
 * its pixels frame after frame, and that is flicker.  So a frame's row waits for
 * the cut_reach frames after it.
 *
 * The shares are kept as a histogram of changed-pixel counts, so the percentile is
 * exact and the memory the same for a clip and a film.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "converter.h"
#include "look.h"

const char flicker_header[] = "video,frame,time,changed,cut,error,error95,settings\n";
const char old_flicker_header[] = "video,frame,time,changed,cut\n";

/* name as one CSV field: quoted, its quotes doubled, when it holds any of ",\"\n\r" */
static std::string csv_field(const std::string &name)
{
	if (name.find_first_of(",\"\n\r") == std::string::npos)
		return name;
	std::string out = "\"";
	for (char c : name)
		out += c == '"' ? std::string("\"\"") : std::string(1, c);
	return out + "\"";
}

flicker_state start_flicker(FILE *report, const std::string &video)
{
	flicker_state f;
	f.report = report;
	f.row_start = csv_field(video) + ",";
	return f;
}

bool is_cut(int changed, const int *around, int n)
{
	if (changed <= cut_share * frame_bytes)
		return false;
	std::vector<int> sorted(around, around + n);
	std::sort(sorted.begin(), sorted.end());
	double median = n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
	return changed >= cut_lead * median;
}

/* f.recent[i] counted as a cut or as flicker, with the changes within reach of it */
static void decide(flicker_state &f, size_t i)
{
	int around[2 * cut_reach], n = 0;
	for (size_t j = i > cut_reach ? i - cut_reach : 0; j < f.recent.size() && j <= i + cut_reach; j++)
		if (j != i)
			around[n++] = f.recent[j].changed;
	const flicker_change &c = f.recent[i];
	bool cut = is_cut(c.changed, around, n);
	if (cut)
		f.cuts++;
	else
		f.histogram[c.changed]++;
	if (f.report)
		fprintf(f.report, "%s%" PRId64 ",%.3f,%.6f,%s,%s\n", f.row_start.c_str(), c.frame, c.seconds,
			double(c.changed) / frame_bytes, cut ? "yes" : "no", c.extra.empty() ? ",," : c.extra.c_str());
}

/* the oldest waiting change decided, and what is out of reach forgotten */
static void decide_next(flicker_state &f)
{
	decide(f, f.recent.size() - f.waiting--);
	while (f.recent.size() - f.waiting > cut_reach)
		f.recent.pop_front();
}

static int changed_pixels(const flicker_state &f, const unsigned char *codes)
{
	int n = 0;
	for (int i = 0; i < frame_bytes; i++)
		n += codes[i] != f.last[i];
	return n;
}

/* The first frame has nothing to change from: its row leaves both columns empty. */
void add_flicker_frame(flicker_state &f, const unsigned char *codes, double seconds, const std::string &extra)
{
	f.frames++;
	if (f.frames == 1) {
		if (f.report)
			fprintf(f.report, "%s1,%.3f,,,%s\n", f.row_start.c_str(), seconds, extra.empty() ? ",," : extra.c_str());
	} else {
		f.recent.push_back({f.frames, seconds, changed_pixels(f, codes), extra});
		if (++f.waiting > cut_reach)
			decide_next(f);
	}
	memcpy(f.last.data(), codes, frame_bytes);
}

/* the smallest share that at least 95% of the counted frames stay at or below */
static double percentile_95(const flicker_state &f, int64_t counted)
{
	int64_t rank = (counted * 95 + 99) / 100, seen = 0;
	for (int n = 0; n <= frame_bytes; n++)
		if ((seen += f.histogram[n]) >= rank)
			return double(n) / frame_bytes;
	return 0;
}

flicker_figure flicker_result(flicker_state &s)
{
	while (s.waiting > 0)
		decide_next(s);
	flicker_figure f{s.frames, s.frames > 0 ? s.frames - 1 - s.cuts : 0, s.cuts, 0, 0};
	double sum = 0;
	for (int n = 0; n <= frame_bytes; n++)
		sum += double(n) * s.histogram[n];
	if (f.counted > 0) {
		f.mean = sum / frame_bytes / f.counted;
		f.p95 = percentile_95(s, f.counted);
	}
	return f;
}

std::string flicker_line(const flicker_figure &f)
{
	char line[160];
	snprintf(line, sizeof line, "flicker %.2f%% of pixels a frame (95th percentile %.2f%%), %" PRId64
		 " cut%s, %" PRId64 " frame%s", 100 * f.mean, 100 * f.p95, f.cuts, f.cuts == 1 ? "" : "s", f.frames,
		 f.frames == 1 ? "" : "s");
	return line;
}
