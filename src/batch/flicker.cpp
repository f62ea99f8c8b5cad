/*
 * The flicker figure of a video: the share of pixels whose code changes from one
 * frame to the next, as mean and 95th percentile over the frames.  Frames where
 * most pixels change are scene cuts: counted apart and left out of the figure, as
 * no steadiness could or should hold a cut still.
 *
 * The shares are kept as a histogram of changed-pixel counts, so the percentile is
 * exact and the memory the same for a clip and a film.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "converter.h"
#include "look.h"

const char flicker_header[] = "frame,time,changed,cut\n";

static std::vector<int64_t> histogram; /* frames by changed pixels, 0..frame_bytes */
static unsigned char last[frame_bytes];
static int64_t frames, cuts;
static FILE *report_rows; /* the per-frame report, or null */

void start_flicker(FILE *report)
{
	histogram.assign(frame_bytes + 1, 0);
	frames = cuts = 0;
	report_rows = report;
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
			fprintf(report_rows, "1,%.3f,,\n", seconds);
	} else {
		int n = changed_pixels(codes);
		double share = double(n) / frame_bytes;
		bool cut = share > cut_share;
		if (cut)
			cuts++;
		else
			histogram[n]++;
		if (report_rows)
			fprintf(report_rows, "%" PRId64 ",%.3f,%.6f,%s\n", frames, seconds, share, cut ? "yes" : "no");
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
		 " cut%s, %" PRId64 " frames", 100 * f.mean, 100 * f.p95, f.cuts, f.cuts == 1 ? "" : "s", f.frames);
	return line;
}
