/*
 * The converter window: one still in, one frame file out.  main.cpp is the
 * driver (start-up, the loop, the screen, the file selectors, the error exit),
 * frame.cpp the frame stages.  The menu and the screen it is drawn on are
 * core's (menu.h), as the tuner shows them too.  Start reading main().
 */
#ifndef WINDOW_H
#define WINDOW_H

#include "converter.h"
#include "frame_file.h"
#include "menu.h"
#include "settings.h"
#include "stills.h"

/* the window's frames and paths (frame.cpp) */
constexpr int path_size = 256;
extern BITMAP *this_frame;         /* the scaled source (160 x 96) */
extern BITMAP *that_frame;         /* the classified preview (160 x 96) */
extern char filename[path_size];   /* source image, from the first selector */
extern char file2save[path_size];  /* frame file, from the save selector */
void draw_frame();
void convert();       /* the frame file written, then its batch_flags() on stdout */

/* the window itself (main.cpp; screen_buffer and die_horribly are declared in menu.h) */
void get_newfilename();
void get_savefilename();
void draw_screen();

/* die_horribly's codes that the window alone uses, beside menu.h's */
enum {
	err_source = 1,      /* "Frame of video is the wrong resolution" */
	err_created = 5,     /* "File created" */
	err_not_found = 12,  /* "No File Found!" */
	err_write = 20,      /* the frame file could not be written */
	err_name_long = 21,  /* a chosen name does not fit its path buffer */
};

#endif
