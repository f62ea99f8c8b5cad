/*
 * The tuner's screen, in the window's layout: the sampled source at (25, 50) and
 * the result at (325, 50), each 240 x 144 by the window's enlarging rule, the
 * window's ten option lines where the window draws them, Steady and Dither under
 * the channel offsets, the keys, the flicker around the frame shown, its status,
 * and under them the timeline.  It is composed at 640 x 480 and shown `scale`
 * times larger, each pixel a block, so that every scale shows the same screen.
 */
#include <allegro.h>

#include <algorithm>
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
std::string prompt;
bool helping = false;
bool playing = false;
int scale = 1;

static BITMAP *enlarged; /* the screen at the scale, when above 1 */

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

static const char *const keys_line[] = {
	"UP/DOWN select, LEFT/RIGHT change (SHIFT: by 10), BACKSPACE puts back",
	"PGDN/PGUP a second, . and , a frame, HOME/END, ] and [ cuts, g go to, a fits",
	"SPACE plays, ENTER prints the line, s saves, F1 or ? help, ESC or q quits",
};

/* the help screen: every key and mouse action */
static const char *const help_lines[] = {
	"Keys",
	"  UP, DOWN          select a setting (or click its line)",
	"  LEFT, RIGHT       change it by one (or turn the wheel: up raises it)",
	"  SHIFT+LEFT/RIGHT  change it by 10",
	"  BACKSPACE         put it back to its default",
	"  . and ,           one frame on and back",
	"  PGDN, PGUP        one second on and back",
	"  HOME, END         the first and the last frame",
	"  ] and [           the next and the previous cut",
	"  g                 go to a frame (#75) or a time (1:23.40 or 83.4 seconds);",
	"                    ENTER goes, ESC does not",
	"  SPACE             play and pause; on the last frame, play from the first",
	"  ENTER             print the quillmoss-batch command for these settings",
	"  a                 fit the settings to the scene shown (the least colour error)",
	"  s                 save the settings to a file (quillmoss-batch --settings FILE)",
	"  F1 or ?           this help",
	"  ESC or q          quit",
	"",
	"Mouse",
	"  a click on a setting's line selects it; the wheel changes it",
	"  a click or a drag on the timeline (the band at the bottom) goes to that frame:",
	"  its left end is the first frame, its right end the last",
	"",
	"The timeline shows the frames read so far (grey), the cuts found among",
	"them (red) and the frame shown (yellow).",
	"",
	"Any key closes this help.",
};

/*
 * The flicker of the frames at hand within `around` of n, in a row: each
 * classified with the settings as they stand, the held codes started at the
 * first of them, as the batch's flicker figure counts it.  The held codes of the
 * frames shown are not touched.
 */
std::string flicker_around(int64_t n)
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
	std::string cut_list;
	int cuts = 0;
	for (auto c = cuts_found().upper_bound(first); c != cuts_found().end() && *c <= last; ++c, cuts++)
		cut_list += (cut_list.empty() ? "" : ", ") + std::to_string(*c);
	snprintf(text, sizeof text, "flicker %.2f%% in frames %" PRId64 "-%" PRId64, 100 * f.mean, first, last);
	if (cuts > 0)
		cut_list = (cuts == 1 ? ", a cut at frame " : ", cuts at frames ") + cut_list;
	return f.counted > 0 || !cut_list.empty() ? text + cut_list : "";
}

/* seconds as H:MM:SS.ff, ff the hundredths */
static std::string clock_text(double seconds)
{
	int64_t h = static_cast<int64_t>(seconds * 100 + 1e-6);
	char text[48];
	snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d.%02d", h / 360000, int(h / 6000 % 60), int(h / 100 % 60),
		 int(h % 100));
	return text;
}

double time_of(int64_t n)
{
	return (sequence_kind == a_video ? clip_choice.start : 0) + (n - 1) / frame_rate;
}

/* The status line, composed here alone: the frame, its time on the clip's own
 * clock, playing or paused, a cut when it is one, then what the last key said. */
std::string frame_line(int64_t n)
{
	char text[160];
	snprintf(text, sizeof text, "frame %" PRId64 " of %s%" PRId64 ", %s, %s", n, count_known ? "" : "about ",
		 frame_count > n ? frame_count : n, clock_text(time_of(n)).c_str(), playing ? "playing" : "paused");
	std::string line = text;
	if (cuts_found().count(n))
		line += ", a cut";
	return status.empty() ? line : line + ", " + status;
}

static int64_t timeline_frames(int64_t n)
{
	int64_t last = frames_read().empty() ? 1 : frames_read().rbegin()->second;
	return std::max<int64_t>({frame_count, n, last, 1});
}

/* frame n's column on the band */
static int timeline_x(int64_t n, int64_t total)
{
	return timeline_left + static_cast<int>(total > 1 ? (n - 1) * (timeline_right - timeline_left) / (total - 1) : 0);
}

int64_t frame_under(int x, int64_t n)
{
	int64_t total = timeline_frames(n);
	x = std::min(std::max(x, timeline_left), timeline_right);
	return 1 + ((x - timeline_left) * (total - 1) * 2 + (timeline_right - timeline_left)) /
		       (2 * (timeline_right - timeline_left));
}

static void draw_timeline(int64_t n)
{
	int64_t total = timeline_frames(n);
	int top = timeline_top, bottom = timeline_bottom;
	rectfill(screen_buffer, timeline_left, top, timeline_right, bottom, makecol(40, 40, 40));
	for (const auto &run : frames_read())
		rectfill(screen_buffer, timeline_x(run.first, total), top + 4, timeline_x(run.second, total), bottom - 4,
			 makecol(120, 120, 120));
	for (int64_t c : cuts_found())
		vline(screen_buffer, timeline_x(c, total), top, bottom, makecol(255, 0, 0));
	int x = timeline_x(n, total);
	rectfill(screen_buffer, x - 1, top, x + 1, bottom, makecol(255, 255, 0));
}

static void draw_help()
{
	int words = makecol(250, 250, 250), title = makecol(0, 255, 0);
	textprintf_ex(screen_buffer, font, 5, 5, title, -1, "quillmoss-tune: the keys and the mouse");
	for (size_t i = 0; i < sizeof help_lines / sizeof help_lines[0]; i++)
		textprintf_ex(screen_buffer, font, 20, 30 + 12 * static_cast<int>(i), words, -1, "%s", help_lines[i]);
}

/* The composed screen shown at the scale, each pixel a scale x scale block. */
static void present()
{
	if (scale == 1) {
		blit(screen_buffer, screen, 0, 0, 0, 0, screen_width, screen_height);
		return;
	}
	if (!enlarged && !(enlarged = create_bitmap(screen_width * scale, screen_height * scale)))
		die_horribly(err_startup);
	for (int y = 0; y < screen_height; y++) {
		const uint32_t *from = reinterpret_cast<const uint32_t *>(screen_buffer->line[y]);
		uint32_t *row = reinterpret_cast<uint32_t *>(enlarged->line[y * scale]);
		for (int x = 0; x < screen_width; x++)
			for (int k = 0; k < scale; k++)
				row[x * scale + k] = from[x];
		for (int k = 1; k < scale; k++)
			memcpy(enlarged->line[y * scale + k], row, screen_width * scale * sizeof *row);
	}
	blit(enlarged, screen, 0, 0, 0, 0, screen_width * scale, screen_height * scale);
}

void close_screen()
{
	destroy_bitmap(enlarged);
	enlarged = nullptr;
}

int tune_row_at(int x, int y)
{
	for (int i = 0; i < tune_menu_items - 10; i++) {
		char text[64];
		snprintf(text, sizeof text, rows[i].format, *rows[i].value);
		if (x >= rows[i].x && x < rows[i].x + text_length(font, text) && y >= rows[i].y && y < rows[i].y + 8)
			return 11 + i;
	}
	return 0;
}

void draw_screen(int64_t n)
{
	int normal = makecol(180, 180, 180), highlight = makecol(255, 255, 0);
	int title = makecol(0, 255, 0), words = makecol(250, 250, 250);
	clear_bitmap(screen_buffer);
	if (helping) {
		draw_help();
		present();
		return;
	}
	std::string name = "Quillmoss Video Converter v0.25: tuning " + inputs[0] + (inputs.size() > 1 ? ", ..." : "");
	if (name.size() > 78)
		name = name.substr(0, 75) + "...";
	textprintf_ex(screen_buffer, font, 5, 5, title, -1, "%s", name.c_str());

	draw_previews(this_frame, that_frame);

	draw_options();
	for (int i = 0; i < tune_menu_items - 10; i++)
		textprintf_ex(screen_buffer, font, rows[i].x, rows[i].y, menu_item == 11 + i ? highlight : normal, -1,
			      rows[i].format, *rows[i].value);
	if (sequence_kind == frame_files)
		textprintf_ex(screen_buffer, font, 100, 340, words, -1,
			      "Frame files are shown as they stand: the settings do not apply.");
	for (int i = 0; i < 3; i++)
		textprintf_ex(screen_buffer, font, 30, 380 + 10 * i, words, -1, "%s", keys_line[i]);

	std::string flicker = flicker_around(n); /* and the frame's colour error, where the status has no room */
	if (!shown_error.empty())
		flicker += (flicker.empty() ? "" : "; ") + shown_error;
	textprintf_ex(screen_buffer, font, 30, 420, normal, -1, "%s", flicker.substr(0, 76).c_str());
	std::string line = frame_line(n);
	textprintf_ex(screen_buffer, font, 30, 430, title, -1, "%s", line.substr(0, 76).c_str());
	std::string under = read_faults.empty() || note.empty() ? read_faults + note : read_faults + "; " + note;
	if (!prompt.empty())
		under = prompt + "_";
	if (!prompt.empty() && under.size() > 76) /* what is typed stays in sight */
		under = "..." + under.substr(under.size() - 73);
	under = under.substr(0, 76);
	textprintf_ex(screen_buffer, font, 30, 440, prompt.empty() ? normal : highlight, -1, "%s", under.c_str());
	draw_timeline(n);
	present();
}
