/*
 * The window's driver: start-up and tear-down, the run, the screen, the two file
 * selectors and the one error exit.  Owns screen_buffer.
 *
 * A run: pick a source, redraw the menu and both previews after every key until
 * SPACE, then convert once and end.  Every failure ends the run in die_horribly().
 */
#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "window.h"

BITMAP *screen_buffer = nullptr;

static bool window_open = false; /* whether a message box can be shown */

static void redraw()
{
	draw_menu();
	draw_frame();
	draw_screen();
}

static void deinit()
{
	close_window({&screen_buffer, &that_frame, &this_frame});
}

static void init()
{
	open_window();
	window_open = true; /* open_window fails only with err_startup or err_graphics: said the same either way */
	this_frame = new_bitmap(frame_width, frame_height);
	that_frame = new_bitmap(frame_width, frame_height);
	screen_buffer = new_bitmap(screen_width, screen_height);
	setup_prop_colors();
	default_settings();
}

static const char *message_of(int code)
{
	switch (code) {
	case err_source:    return "Frame of video is the wrong resolution";
	case err_created:   return "File created";
	case err_not_found: return "No File Found!";
	case err_write:     return "The frame file could not be written";
	case err_name_long: return "The file name is too long";
	case err_unknown:   return "Unknown Error";
	default:            return "Error";
	}
}

/*
 * The one way a run ends on a failure: tear down, tell the user, exit with -1.
 * Before the window is open there is nothing to show a message box on, so
 * start-up failures go to stderr; a failed graphics mode shows the library's text.
 */
void die_horribly(int code)
{
	deinit();
	if (code == err_startup)
		fprintf(stderr, "quillmoss: cannot open the window: %s\n",
			*allegro_error ? allegro_error : "no display found (is DISPLAY set?)");
	else if (code == err_graphics)
		allegro_message("%s", allegro_error);
	else if (window_open)
		allegro_message("%s", message_of(code));
	else
		fprintf(stderr, "quillmoss: %s\n", message_of(code));
	exit(-1);
}

/*
 * The library's selector takes at most size / uwidth_max(U_CURRENT) - 1 characters
 * into its text field, path included, and drops the rest of what is typed: over a
 * 256-byte path buffer that is 63.  So it edits a copy far larger than any name the
 * path buffers can hold, and a confirmed name that does not fit them ends the run
 * with a message instead of being cut.  A cancel leaves the path as it was; whether
 * the user confirmed is otherwise not looked at: the next use of the path decides.
 */
static void select_path(const char *title, char *path, const char *filter)
{
	static char typed[4096]; /* 1023 characters even at 4 bytes each */
	static_assert(sizeof typed / 4 - 1 > path_size, "the field never cuts a name that fits");
	ustrzcpy(typed, sizeof typed, path);
	if (!file_select_ex(title, typed, filter, sizeof typed, 300, 200))
		return;
	if (ustrsizez(typed) > path_size)
		die_horribly(err_name_long);
	ustrzcpy(path, path_size, typed);
}

void get_newfilename()
{
	select_path("Choose image to convert", filename, "PCX;BMP");
}

void get_savefilename()
{
	select_path("name of file to save?", file2save, "PGF");
}

void draw_screen()
{
	draw_previews(this_frame, that_frame);
	blit(screen_buffer, screen, 0, 0, 0, 0, screen_width, screen_height);
	clear_bitmap(screen_buffer);
}

static const char usage[] =
	"usage: quillmoss [--help | --version]\n"
	"\n"
	"Opens the converter's window: pick a still image (BMP or PCX; a typed name may\n"
	"also be LBM or TGA) in the selector, tune the ten settings while both previews\n"
	"follow, press SPACE and name the frame file (160 x 96, 15,360 bytes).\n"
	"\n"
	"keys: UP/DOWN select a setting, LEFT/RIGHT change it, SPACE converts,\n"
	"ESC ends the run with the \"Unknown Error\" box and writes nothing.\n"
	"\n"
	"  --help     print this and exit\n"
	"  --version  print the version and exit\n";

/* --help and --version print and end before any window opens; the window reads
 * nothing else from its command line. */
int main(int argc, char **argv)
{
	if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")))
		return fputs(usage, stdout) < 0;
	if (argc > 1 && !strcmp(argv[1], "--version"))
		return puts("quillmoss 0.25") < 0;
	init();
	get_newfilename();
	redraw();
	while (!done_with_menu) {
		get_user_input();
		redraw();
	}
	convert();
	deinit();
	return 0;
}
END_OF_MAIN()
