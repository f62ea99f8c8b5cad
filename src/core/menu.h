/*
 * The settings menu and the screen it is drawn on (menu.cpp), the same in the
 * window and the tuner: the ten option lines under the two previews, one key
 * applied per turn of the main loop, and the library's window opened and
 * closed.  Each program with a screen defines screen_buffer and die_horribly.
 */
#ifndef MENU_H
#define MENU_H

#include <initializer_list>

#include "converter.h"

/* the menu state (menu.cpp) */
constexpr int menu_options = 10;     /* the menu's option lines, setting_rules' first ten */
extern int total_menu_items;         /* menu_options, set as every run starts */
extern int menu_item;                /* selected option, 1..total_menu_items; starts at 1 */
extern int done_with_menu;           /* 0 until SPACE, then 1 */
extern int img_r, img_g, img_b;      /* channel offsets, added to the left preview's pixels (flags.cpp) */
void default_settings();             /* the menu state and the ten settings as every run starts */
void default_setting(int item);      /* option item (1..10, the tuner's 11 and 12 too) back to its start */
void apply_key(int scancode);        /* ESC ends the program through die_horribly */
void get_user_input();
void draw_menu();                    /* into screen_buffer: draw_menu_text, then draw_options */
void draw_menu_text();               /* the title and the window's help lines */
void draw_options();                 /* the ten option lines */
int menu_item_at(int x, int y);      /* the option whose line is drawn under (x, y), 1..10, or 0 */

/* The screen, composed off-screen at screen_width x screen_height: the source
 * at (25, 50), its classified preview at (325, 50), each enlarged to 240 x 144. */
constexpr int screen_width = 640, screen_height = 480;
extern BITMAP *screen_buffer;             /* the composition, defined by each program with a screen */
void draw_previews(BITMAP *source, BITMAP *preview); /* both frames into screen_buffer */
void tint_frame(BITMAP *frame);           /* each pixel moved by the channel offsets, held to 0..255 */
/* the library, a window at 32 bits, the timer, keyboard and mouse; a failure
 * ends the run in die_horribly(err_graphics) when the window will not open,
 * else die_horribly(err_startup) */
void open_window(int width = screen_width, int height = screen_height); /* the tuner's may be larger */
BITMAP *new_bitmap(int w, int h); /* cleared; without memory the run ends in die_horribly(err_startup) */
/* the keys still waiting dropped, and each bitmap released and set to null (any may be null) */
void close_window(std::initializer_list<BITMAP **> bitmaps);

/* The one error exit of each program with a screen; its codes, those the
 * window alone uses beside them in window.h. */
[[noreturn]] void die_horribly(int code);
enum {
	err_startup = 30,  /* the library, its drivers or the bitmaps did not start */
	err_graphics = 31, /* no window of that size: the library's own error text */
	err_unknown = 99,  /* "Unknown Error": ESC */
};

#endif
