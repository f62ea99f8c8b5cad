/*
 * The constant output rate.
 *
 * The ffmpeg program writes an image sequence at a constant rate: each picture,
 * by its time in output frames, is dropped, written once, or written again (and
 * the one before it repeated) to keep that rate; at the end the last picture is
 * repeated as often as the middle of the last three repeats of earlier ones.
 * From a file holding nothing but the video it does not fill the gap before a
 * late first picture.
 */
#include <algorithm>
#include <cmath>

#include "reader.h"

/* How often the picture before (repeat) and this one (total - repeat) are written. */
void sync_frames(rate_sync &r, double at, double duration, int *repeat, int *total)
{
	double delta0 = at - r.next, delta = delta0 + duration;
	*repeat = 0;
	*total = 1;
	if (delta0 < 0 && delta > 0)
		delta0 = 0;
	if (r.late_start && r.count == 0 && delta0 >= 0.5) {
		delta = duration;
		delta0 = 0;
		r.next = llrint(at);
	}
	if (delta < -1.1) {
		*total = 0;
	} else if (delta > 1.1) {
		*total = static_cast<int>(lrintf(delta));
		if (delta0 > 1.1)
			*repeat = static_cast<int>(llrintf(delta0 - 0.6));
	}
	*repeat = std::min(*repeat, *total);
	r.recent[2] = r.recent[1];
	r.recent[1] = r.recent[0];
	r.recent[0] = *repeat;
}

int repeats_at_end(const rate_sync &r)
{
	int a = r.recent[0], b = r.recent[1], c = r.recent[2];
	return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

/* A picture's time in output frames, as the program rounds it. */
double frame_time(const rate_sync &r, const AVFrame *p, AVRational tb)
{
	AVRational out = av_inv_q(r.rate);
	int extra = av_clip(29 - av_log2(out.den), 0, 16);
	AVRational fine = {out.num, out.den << extra};
	double t = static_cast<double>(av_rescale_q(p->pts, tb, fine)) / (1 << extra);
	return t + (t > 0 ? 1.0 : -1.0) / (1 << 17); /* off exact midpoints, as the program does */
}
