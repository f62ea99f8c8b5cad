/*
 * The settings menu: ten options drawn under the previews, one key applied per turn
 * of the main loop.  Owns the menu state; changes only the ten settings the
 * options show (setting_rules' first ten).  Also what both programs with a
 * screen compose and open it with: draw_previews, tint_frame, open_window,
 * new_bitmap, close_window.
 */
#include <allegro.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "menu.h"
#include "toolbox.h"

int total_menu_items = menu_options;
int menu_item = 1;
int done_with_menu = 0;

/* one row per option, in menu order, setting_rules' order; its value, range and start are there */
static const struct option {
	const char *format; /* the drawn line; Color Mode has its own two texts */
	bool centred;
	int x, y;
} options[] = {
	/* format                       centred  x    y */
	{ nullptr,                     true,    320, 250 },
	{ "Hue: %d",                   false,   350, 270 },
	{ "Brightness: %d",            false,   350, 280 },
	{ "Saturation: %d",            false,   350, 290 },
	{ "Color Threshold: %d",       false,   350, 300 },
	{ "Black Level: %d",           false,   350, 310 },
	{ "Saturation Threshold: %d",  false,   350, 320 },
	{ "Red   : %d",                false,   100, 280 },
	{ "Green : %d",                false,   100, 290 },
	{ "Blue  : %d",                false,   100, 300 },
};
static_assert(sizeof options / sizeof options[0] == menu_options, "one row an option");

/* The menu state and the ten settings as every run starts. */
void default_settings()
{
	done_with_menu = 0;
	menu_item = 1;
	total_menu_items = menu_options;
	for (int i = 1; i <= total_menu_items; i++)
		default_setting(i);
}

void default_setting(int item)
{
	*setting_value(item - 1) = setting_rules[item - 1].start;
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

	const setting_rule &o = setting_rules[menu_item - 1];
	int *value = setting_value(menu_item - 1);
	*value += step;
	if (!o.wraps) {
		if (*value > o.hi)
			*value = o.hi;
		if (*value < o.lo)
			*value = o.lo;
	} else {
		if (*value > o.hi)
			*value = o.lo;
		if (*value < o.lo)
			*value = o.hi;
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

/* Option i's line as draw_options draws it. */
static std::string option_text(int i)
{
	char text[64];
	if (options[i].centred)
		return color_mode == 1 ? "Color Mode: Monochromatic" : "Color Mode: Color";
	snprintf(text, sizeof text, options[i].format, *setting_value(i));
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
			textprintf_centre_ex(screen_buffer, font, o.x, o.y, colour, -1, "%s", option_text(i).c_str());
		else
			textprintf_ex(screen_buffer, font, o.x, o.y, colour, -1, "%s", option_text(i).c_str());
	}
}

int menu_item_at(int x, int y)
{
	for (int i = 0; i < total_menu_items; i++) {
		const option &o = options[i];
		int w = text_length(font, option_text(i).c_str()), left = o.centred ? o.x - w / 2 : o.x;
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

void draw_previews(BITMAP *source, BITMAP *preview)
{
	const int w = frame_width * 3 / 2, h = frame_height * 3 / 2; /* 240 x 144 */
	scale_bitmap(source, screen_buffer, 25, 50, w, h);
	scale_bitmap(preview, screen_buffer, 325, 50, w, h);
}

void tint_frame(BITMAP *frame)
{
	for (int y = 0; y < frame->h; y++) {
		uint32_t *row = reinterpret_cast<uint32_t *>(frame->line[y]);
		for (int x = 0; x < frame->w; x++)
			row[x] = makecol(clamp_channel(getr(row[x]) + img_r), clamp_channel(getg(row[x]) + img_g),
					 clamp_channel(getb(row[x]) + img_b)); /* the 32-bit depth every frame has */
	}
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
