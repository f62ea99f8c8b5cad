/*
 * What the tuner has learnt of the clip as it reads it: the frames read (the
 * timeline's band shows them), and the cuts among them, counted as the batch
 * counts them (is_cut): each frame read is classified with the settings as they
 * stand, its pixels changed from the frame before kept, and a frame is a cut once
 * the changes of the cut_reach frames on each side are known too.  The frames are
 * classified each on its own, without held codes: those depend on where a run of
 * frames began, and a cut changes more than any steadiness holds.  A change of
 * setting forgets the changes and cuts; the frames at hand are counted again.
 */
#include <allegro.h>

#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "tune.h"

static const size_t codes_most = 300; /* frames whose codes are kept to compare with their neighbours */

static std::map<int64_t, int64_t> read_runs;                   /* first frame -> last frame of each run read */
static std::map<int64_t, std::vector<unsigned char>> codes_of; /* frames lately noted, classified */
static std::map<int64_t, int> changed;                         /* frame n -> pixels changed from frame n - 1 */
static std::set<int64_t> cuts;

static void add_read(int64_t n)
{
	auto next = read_runs.upper_bound(n);
	if (next != read_runs.begin() && std::prev(next)->second >= n)
		return;
	int64_t first = n, last = n;
	if (next != read_runs.begin() && std::prev(next)->second == n - 1)
		first = std::prev(next)->first;
	if (next != read_runs.end() && next->first == n + 1) {
		last = next->second;
		read_runs.erase(next);
	}
	read_runs[first] = last;
}

/* changed[n] known, or null */
static const int *change_at(int64_t n)
{
	auto it = changed.find(n);
	return it == changed.end() ? nullptr : &it->second;
}

/* Frame n a cut or not, when the changes around it are known, as the batch's
 * flicker figure decides it: fewer neighbours at the ends of the clip. */
static void decide(int64_t n)
{
	cuts.erase(n);
	const int *c = change_at(n);
	if (!c)
		return;
	int around[2 * cut_reach], count = 0;
	for (int64_t k = n - cut_reach; k <= n + cut_reach; k++) {
		if (k == n || k < 2 || (count_known && k > frame_count))
			continue;
		const int *a = change_at(k);
		if (!a)
			return;
		around[count++] = *a;
	}
	if (is_cut(*c, around, count))
		cuts.insert(n);
}

static void compare(int64_t n)
{
	auto a = codes_of.find(n - 1), b = codes_of.find(n);
	if (a == codes_of.end() || b == codes_of.end() || changed.count(n))
		return;
	int count = 0;
	for (int i = 0; i < frame_bytes; i++)
		count += a->second[i] != b->second[i];
	changed[n] = count;
	for (int64_t k = n - cut_reach; k <= n + cut_reach; k++)
		decide(k);
}

void note_codes(int64_t n, const unsigned char *codes)
{
	add_read(n);
	codes_of[n].assign(codes, codes + frame_bytes);
	keep_near(codes_of, n, codes_most);
	compare(n);
	compare(n + 1);
}

void note_source(int64_t n, const uint32_t *source)
{
	static BITMAP *scratch;
	static unsigned char codes[frame_bytes];
	if (!scratch && !(scratch = create_bitmap_ex(32, frame_width, frame_height)))
		return;
	for (int y = 0; y < frame_height; y++)
		memcpy(scratch->line[y], source + y * frame_width, frame_width * sizeof *source);
	look_state look = start_look();
	classify_look(look, scratch, nullptr, codes);
	note_codes(n, codes);
}

void forget_changes()
{
	codes_of.clear();
	changed.clear();
	cuts.clear();
}

void forget_clip()
{
	forget_changes();
	read_runs.clear();
}

static void decide_the_end()
{
	if (count_known)
		for (int64_t k = frame_count - cut_reach; k <= frame_count; k++)
			decide(k);
}

int64_t cut_after(int64_t n)
{
	decide_the_end();
	auto it = cuts.upper_bound(n);
	return it == cuts.end() ? 0 : *it;
}

int64_t cut_before(int64_t n)
{
	decide_the_end();
	auto it = cuts.lower_bound(n);
	return it == cuts.begin() ? 0 : *std::prev(it);
}

const std::set<int64_t> &cuts_found()
{
	decide_the_end();
	return cuts;
}

const std::map<int64_t, int64_t> &frames_read()
{
	return read_runs;
}
