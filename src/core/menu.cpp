/*
 * The settings menu: ten options drawn under the previews, one key applied per turn
 * of the main loop.  Owns the menu state; changes only the settings in options[].
 * Also what both programs with a screen open and close it with: open_window,
 * new_bitmap, close_window.
 */
#include <allegro.h>

#include <cstdio>
#include <string>

#include "converter.h"

int menu_item = 1;
int total_menu_items = 10;
int done_with_menu = 0;
int img_r = 0;
int img_g = 0;
int img_b = 0;

enum rule { clamps, wraps };

/* one row per option, in menu order */
static const struct option {
	int *value;
	int lo, hi, start; /* start: its value as every run starts */
	rule beyond;
	const char *format; /* the drawn line; Color Mode has its own two texts */
	bool centred;
	int x, y;
} options[] = {
	/* value          lo    hi    start  beyond  format                       centred  x    y */
	{ &color_mode,    0,    1,    0,     wraps,  nullptr,                     true,    320, 250 },
	{ &huerotation,   0,    360,  15,    wraps,  "Hue: %d",                   false,   350, 270 },
	{ &bright,        -255, 255,  0,     clamps, "Brightness: %d",            false,   350, 280 },
	{ &sat,           -255, 255,  -5,    clamps, "Saturation: %d",            false,   350, 290 },
	{ &fadecutoff,    0,    255,  30,    clamps, "Color Threshold: %d",       false,   350, 300 },
	{ &brightcutoff,  0,    255,  190,   clamps, "Black Level: %d",           false,   350, 310 },
	{ &satcutoff,     0,    255,  180,   clamps, "Saturation Threshold: %d",  false,   350, 320 },
	{ &img_r,         -255, 255,  0,     clamps, "Red   : %d",                false,   100, 280 },
	{ &img_g,         -255, 255,  0,     clamps, "Green : %d",                false,   100, 290 },
	{ &img_b,         -255, 255,  0,     clamps, "Blue  : %d",                false,   100, 300 },
};
static_assert(sizeof options / sizeof options[0] == 10, "ten options");

/* The menu state and the ten settings as every run starts. */
void default_settings()
{
	done_with_menu = 0;
	menu_item = 1;
	total_menu_items = 10;
	for (int i = 1; i <= 10; i++)
		default_setting(i);
}

void default_setting(int item)
{
	*options[item - 1].value = options[item - 1].start;
}

/* Apply one key, by scancode, to the menu state and the selected option.  The
 * option's rule runs on every key, also on those that do not change it. */
void apply_key(int scancode)
{
	int step = 0;
	if (scancode == KEY_SPACE) {
		done_with_menu = 1;
	} else if (scancode == KEY_DOWN) {
		if (++menu_item > total_menu_items)
			menu_item = 1;
	} else if (scancode == KEY_UP) {
		if (--menu_item <= 0)
			menu_item = total_menu_items;
	} else if (scancode == KEY_ESC) {
		die_horribly(err_unknown);
	} else if (scancode == KEY_RIGHT) {
		step = 1;
	} else if (scancode == KEY_LEFT) {
		step = -1;
	}

	const option &o = options[menu_item - 1];
	*o.value += step;
	if (o.beyond == clamps) {
		if (*o.value > o.hi)
			*o.value = o.hi;
		if (*o.value < o.lo)
			*o.value = o.lo;
	} else {
		if (*o.value > o.hi)
			*o.value = o.lo;
		if (*o.value < o.lo)
			*o.value = o.hi;
	}
}

/* Wait for one key; only its scancode counts, so shift makes no difference. */
void get_user_input()
{
	apply_key(readkey() >> 8);
}

void draw_menu_text()
{
	int title = makecol(0, 255, 0);
	int help = makecol(250, 250, 250);

	textprintf_ex(screen_buffer, font, 5, 5, title, -1, "Quillmoss Video Converter v0.25");
	textprintf_ex(screen_buffer, font, 30, 390, help, -1,
		      "Use UP and DOWN arrows to select options. Use the LEFT and RIGHT");
	textprintf_ex(screen_buffer, font, 30, 400, help, -1, "arrow keys to change the value.");
	textprintf_ex(screen_buffer, font, 30, 410, help, -1,
		      "press SPACEBAR to convert the video or ESC to quit ");
}

/* The option line's text as draw_options draws it. */
static std::string option_text(const option &o)
{
	char text[64];
	if (o.centred)
		return color_mode == 1 ? "Color Mode: Monochromatic" : "Color Mode: Color";
	snprintf(text, sizeof text, o.format, *o.value);
	return text;
}

void draw_options()
{
	int normal = makecol(180, 180, 180);
	int highlight = makecol(255, 255, 0);

	for (int i = 0; i < total_menu_items; i++) {
		const option &o = options[i];
		int colour = menu_item == i + 1 ? highlight : normal;
		if (o.centred)
			textprintf_centre_ex(screen_buffer, font, o.x, o.y, colour, -1, "%s", option_text(o).c_str());
		else
			textprintf_ex(screen_buffer, font, o.x, o.y, colour, -1, "%s", option_text(o).c_str());
	}
}

int menu_item_at(int x, int y)
{
	for (int i = 0; i < 10; i++) {
		const option &o = options[i];
		int w = text_length(font, option_text(o).c_str()), left = o.centred ? o.x - w / 2 : o.x;
		if (x >= left && x < left + w && y >= o.y && y < o.y + text_height(font))
			return i + 1;
	}
	return 0;
}

void draw_menu()
{
	draw_menu_text();
	draw_options();
}

BITMAP *new_bitmap(int w, int h)
{
	BITMAP *bmp = create_bitmap(w, h);
	if (!bmp)
		die_horribly(err_startup);
	clear_bitmap(bmp);
	return bmp;
}

void open_window(int width, int height)
{
	if (!system_driver && allegro_init() != 0)
		die_horribly(err_startup);
	set_color_depth(32);
	if (set_gfx_mode(GFX_AUTODETECT_WINDOWED, width, height, 0, 0) != 0)
		die_horribly(err_graphics);
	if (install_timer() != 0 || install_keyboard() != 0 || install_mouse() < 0)
		die_horribly(err_startup);
}

void close_window(std::initializer_list<BITMAP **> bitmaps)
{
	if (keyboard_driver)
		clear_keybuf();
	for (BITMAP **b : bitmaps) {
		destroy_bitmap(*b);
		*b = nullptr;
	}
}
