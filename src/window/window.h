/*
 * The converter window: one still in, one frame file out.  main.cpp is the
 * driver (start-up, the loop, the screen, the file selectors, the error exit),
 * frame.cpp the frame stages.  The menu and everything below it are in
 * converter.h.  Start reading main().
 */
#ifndef WINDOW_H
#define WINDOW_H

#include "converter.h"

/* the window's frames and paths (frame.cpp) */
constexpr int path_size = 256;
extern BITMAP *this_frame;         /* the scaled source (160 x 96) */
extern BITMAP *that_frame;         /* the classified preview (160 x 96) */
extern char filename[path_size];   /* source image, from the first selector */
extern char file2save[path_size];  /* frame file, from the save selector */
void draw_frame();
void convert();       /* the frame file written, then its batch_flags() on stdout */

/* the window itself (main.cpp; screen_buffer and die_horribly are declared in converter.h) */
void get_newfilename();
void get_savefilename();
void draw_screen();

#endif
