/*
 * The tuner's screen, in the window's layout: the sampled source at (25, 50) and
 * the result at (325, 50), each 240 x 144 by the window's enlarging rule, the
 * window's ten option lines where the window draws them, Steady and Dither under
 * the channel offsets, the keys, and the status of the frame shown.
 */
#include <allegro.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tune.h"

BITMAP *this_frame = nullptr;
BITMAP *that_frame = nullptr;
std::string status;
std::string note;

static const int around = 12; /* frames each side of the one shown that the flicker covers */

/* the tuner's own rows: Steady and Dither, the menu's items 11 and 12 */
static const struct row {
	const char *format;
	const int *value;
	int x, y;
} rows[] = {
	/* format          value           x    y */
	{ "Steady: %d",    &steady_range,  100, 310 },
	{ "Dither: %d",    &dither_amount, 100, 320 },
};
static_assert(sizeof rows / sizeof rows[0] == tune_menu_items - 10, "a row for each of the tuner's items");

static const char *const help[] = {
	"UP and DOWN select a setting, LEFT and RIGHT change it.  PGDN and PGUP move",
	"one second, . and , one frame, HOME and END to the first and last frame.",
	"SPACE plays and pauses, ENTER prints the quillmoss-batch line, ESC quits;",
	"A fits the settings to the scene shown (the least colour error).",
};

/*
 * The flicker of the frames at hand within `around` of n, in a row: each
 * classified with the settings as they stand, the held codes started at the
 * first of them, as the batch's flicker figure counts it.  The held codes of the
 * frames shown are not touched.
 */
static std::string flicker_around(int64_t n)
{
	static uint32_t source[frame_bytes];
	static unsigned char codes[frame_bytes];
	int64_t first = n, last = n;
	while (first > n - around && first > 1 && (sequence_kind == frame_files || cached_source(first - 1)))
		first--;
	while (last < n + around && (!count_known || last < frame_count) &&
	       (sequence_kind == frame_files || cached_source(last + 1)))
		last++;
	if (last == first)
		return "";
	BITMAP *scratch = create_bitmap_ex(32, frame_width, frame_height);
	if (!scratch)
		return "";
	look_state look = start_look();
	flicker_state flicker = start_flicker(nullptr, "");
	for (int64_t k = first; k <= last && frame_at_hand(k, source, codes); k++) {
		if (sequence_kind != frame_files) {
			for (int y = 0; y < frame_height; y++)
				memcpy(scratch->line[y], source + y * frame_width, frame_width * sizeof source[0]);
			classify_look(look, scratch, nullptr, codes);
		}
		add_flicker_frame(flicker, codes, 0);
	}
	destroy_bitmap(scratch);
	flicker_figure f = flicker_result(flicker);
	char text[96];
	snprintf(text, sizeof text, ", flicker %.2f%% (frames %" PRId64 "-%" PRId64 "%s)", 100 * f.mean, first, last,
		 f.cuts ? ", a cut" : "");
	return f.counted > 0 ? text : "";
}

std::string frame_line(int64_t n)
{
	char text[160];
	snprintf(text, sizeof text, "frame %" PRId64 " of %s%" PRId64 ", %.3f s", n, count_known ? "" : "about ",
		 frame_count > n ? frame_count : n, (n - 1) / frame_rate);
	return text + flicker_around(n) + (shown_error.empty() ? "" : ", " + shown_error);
}

void draw_screen(int64_t n)
{
	int normal = makecol(180, 180, 180), highlight = makecol(255, 255, 0);
	int title = makecol(0, 255, 0), words = makecol(250, 250, 250);
	std::string name = "Quillmoss Video Converter v0.25: tuning " + inputs[0] + (inputs.size() > 1 ? ", ..." : "");
	if (name.size() > 78)
		name = name.substr(0, 75) + "...";
	textprintf_ex(screen_buffer, font, 5, 5, title, -1, "%s", name.c_str());

	const int w = frame_width * 3 / 2, h = frame_height * 3 / 2; /* 240 x 144 */
	scale_bitmap(this_frame, screen_buffer, 25, 50, w, h);
	scale_bitmap(that_frame, screen_buffer, 325, 50, w, h);

	draw_options();
	for (int i = 0; i < tune_menu_items - 10; i++)
		textprintf_ex(screen_buffer, font, rows[i].x, rows[i].y, menu_item == 11 + i ? highlight : normal, -1,
			      rows[i].format, *rows[i].value);
	for (int i = 0; i < 4; i++)
		textprintf_ex(screen_buffer, font, 30, 385 + 10 * i, words, -1, "%s", help[i]);

	std::string line = frame_line(n) + (status.empty() ? "" : ", " + status);
	textprintf_ex(screen_buffer, font, 30, 430, title, -1, "%s", line.substr(0, 76).c_str());
	std::string under = read_faults.empty() || note.empty() ? read_faults + note : read_faults + "; " + note;
	textprintf_ex(screen_buffer, font, 30, 440, normal, -1, "%s", under.substr(0, 76).c_str());
	blit(screen_buffer, screen, 0, 0, 0, 0, 640, 480);
	clear_bitmap(screen_buffer);
}
