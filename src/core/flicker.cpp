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
#include <deque>
#include <string>
#include <vector>

#include "converter.h"
#include "look.h"

const char flicker_header[] = "video,frame,time,changed,cut\n";

static std::vector<int64_t> histogram; /* frames by changed pixels, 0..frame_bytes */
static unsigned char last[frame_bytes];
static int64_t frames, cuts;
static FILE *report_rows; /* the per-frame report, or null */
static std::string row_start; /* each row's first column, the video's name */

/* the last changes: up to cut_reach decided ones, then those waiting for the ones after them */
struct change {
	int64_t frame;
	double seconds;
	int changed; /* pixels */
};
static std::deque<change> recent;
static size_t waiting;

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

void start_flicker(FILE *report, const std::string &video)
{
	row_start = csv_field(video) + ",";
	histogram.assign(frame_bytes + 1, 0);
	frames = cuts = 0;
	report_rows = report;
	recent.clear();
	waiting = 0;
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

/* recent[i] counted as a cut or as flicker, with the changes within reach of it */
static void decide(size_t i)
{
	int around[2 * cut_reach], n = 0;
	for (size_t j = i > cut_reach ? i - cut_reach : 0; j < recent.size() && j <= i + cut_reach; j++)
		if (j != i)
			around[n++] = recent[j].changed;
	const change &c = recent[i];
	bool cut = is_cut(c.changed, around, n);
	if (cut)
		cuts++;
	else
		histogram[c.changed]++;
	if (report_rows)
		fprintf(report_rows, "%s%" PRId64 ",%.3f,%.6f,%s\n", row_start.c_str(), c.frame, c.seconds,
			double(c.changed) / frame_bytes, cut ? "yes" : "no");
}

/* the oldest waiting change decided, and what is out of reach forgotten */
static void decide_next()
{
	decide(recent.size() - waiting--);
	while (recent.size() - waiting > cut_reach)
		recent.pop_front();
}

static int changed_pixels(const unsigned char *codes)
{
	int n = 0;
	for (int i = 0; i < frame_bytes; i++)
		n += codes[i] != last[i];
	return n;
}

/* The first frame has nothing to change from: its row leaves both columns empty. */
void add_flicker_frame(const unsigned char *codes, double seconds)
{
	frames++;
	if (frames == 1) {
		if (report_rows)
			fprintf(report_rows, "%s1,%.3f,,\n", row_start.c_str(), seconds);
	} else {
		recent.push_back({frames, seconds, changed_pixels(codes)});
		if (++waiting > cut_reach)
			decide_next();
	}
	memcpy(last, codes, frame_bytes);
}

/* the smallest share that at least 95% of the counted frames stay at or below */
static double percentile_95(int64_t counted)
{
	int64_t rank = (counted * 95 + 99) / 100, seen = 0;
	for (int n = 0; n <= frame_bytes; n++)
		if ((seen += histogram[n]) >= rank)
			return double(n) / frame_bytes;
	return 0;
}

flicker_figure flicker_result()
{
	while (waiting > 0)
		decide_next();
	flicker_figure f{frames, frames > 0 ? frames - 1 - cuts : 0, cuts, 0, 0};
	double sum = 0;
	for (int n = 0; n <= frame_bytes; n++)
		sum += double(n) * histogram[n];
	if (f.counted > 0) {
		f.mean = sum / frame_bytes / f.counted;
		f.p95 = percentile_95(f.counted);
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
