/*
 * The contact sheet of a video: twelve frames spread evenly over it, each as the
 * sampled source beside the result, with its frame number and time, in one PNG.
 *
 * The video's length is not known for certain until its end, so the frames are
 * kept thinned as they come: every stride-th frame, at most kept_most of them,
 * the stride doubling (and every other kept frame dropping) when full.  The
 * sheet then takes twelve of the kept ones, evenly: with 48 to 96 kept, a gap
 * between two shown frames is 4 to 8 strides, so rounding to a kept frame moves
 * it by a quarter at most (with 24 kept, one gap could be twice the next).
 * A kept frame takes 92 KB, 24-bit source and result, so 9 MB at most.
 */
#include <allegro.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "converter.h"
#include "look.h"

static const size_t kept_most = 8 * sheet_frames;
static const int gap = 8;                            /* between tiles and round the edge */
static const int caption = 12;                       /* the line of text under a tile */
static const int columns = 3, rows = sheet_frames / columns;
static const int tile_w = 2 * frame_width, tile_h = frame_height + caption;
static_assert(columns * rows == sheet_frames, "the sheet's grid holds its frames");

contact_sheet start_sheet()
{
	return contact_sheet{};
}

static std::vector<uint8_t> pixels_of(BITMAP *frame)
{
	std::vector<uint8_t> out(3 * frame_bytes);
	uint8_t *to = out.data();
	for (int y = 0; y < frame_height; y++) {
		const uint32_t *in = reinterpret_cast<const uint32_t *>(frame->line[y]);
		for (int x = 0; x < frame_width; x++, to += 3) {
			to[0] = getr32(in[x]);
			to[1] = getg32(in[x]);
			to[2] = getb32(in[x]);
		}
	}
	return out;
}

void add_sheet_frame(contact_sheet &s, BITMAP *source, BITMAP *preview, int64_t number, double seconds)
{
	if ((number - 1) % s.stride != 0)
		return;
	s.kept.push_back(sheet_tile{pixels_of(source), pixels_of(preview), number, seconds});
	if (s.kept.size() <= kept_most)
		return;
	std::vector<sheet_tile> thinned;
	for (sheet_tile &t : s.kept)
		if ((t.number - 1) % (2 * s.stride) == 0)
			thinned.push_back(std::move(t));
	s.kept.swap(thinned);
	s.stride *= 2;
}

static void draw_pixels(BITMAP *sheet, const std::vector<uint8_t> &px, int x0, int y0)
{
	const uint8_t *c = px.data();
	for (int y = 0; y < frame_height; y++)
		for (int x = 0; x < frame_width; x++, c += 3)
			putpixel(sheet, x0 + x, y0 + y, makecol24(c[0], c[1], c[2]));
}

static void draw_tile(BITMAP *sheet, const sheet_tile &t, int slot)
{
	int x0 = gap + (slot % columns) * (tile_w + gap), y0 = gap + (slot / columns) * (tile_h + gap);
	draw_pixels(sheet, t.source, x0, y0);
	draw_pixels(sheet, t.result, x0 + frame_width, y0);
	/* rounded, not cut: 72 / 25 s is 2.8799... as a double, and shows 2.88 */
	long long hundredths = llround(t.seconds * 100), whole = hundredths / 100;
	textprintf_ex(sheet, font, x0, y0 + frame_height + 3, makecol24(220, 220, 220), -1,
		      "#%lld  %lld:%02lld:%02lld.%02lld", static_cast<long long>(t.number), whole / 3600, whole / 60 % 60,
		      whole % 60, hundredths % 100);
}

/* The sheet as a 24-bit PNG into fd, which is closed. */
std::string write_sheet(const contact_sheet &s, int fd, const std::string &path, uint64_t stamp)
{
	const std::vector<sheet_tile> &kept = s.kept;
	BITMAP *sheet = kept.empty() ? nullptr : create_bitmap_ex(24, gap + columns * (tile_w + gap), gap + rows * (tile_h + gap));
	if (!sheet) {
		close(fd);
		return kept.empty() ? "no frames for the contact sheet" : "out of memory";
	}
	clear_to_color(sheet, makecol24(32, 32, 32));
	size_t m = kept.size(), shown = m < sheet_frames ? m : sheet_frames;
	for (size_t k = 0; k < shown; k++)
		draw_tile(sheet, kept[m <= sheet_frames ? k : (2 * k + 1) * m / (2 * sheet_frames)], int(k));
	/* one sheet a video: worth zlib's usual level, a quarter smaller than the fast level
	 * of the previews of stills; level 9 took 0.25 s more for 2% less */
	std::string why = write_png(fd, path, sheet, 6, stamp);
	destroy_bitmap(sheet);
	return why;
}
