/*
 * quillmoss-tune's driver: the command line, the first frame read before any
 * window opens (so a file that is no clip is one line and status 1), the window,
 * the loop of keys and play, and the one exit.  Owns screen_buffer and the frame
 * shown.
 *
 * Every frame shown is classified anew, with the held codes (--steady) carried
 * on from the frame before when it is the next one, played or stepped, and
 * started afresh at the frame jumped to.
 */
#include <allegro.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tune.h"

BITMAP *screen_buffer = nullptr;
int64_t look_start = 1;

static const int replay_most = 50; /* frames a change of setting replays the held codes over */

static int64_t shown = 1;         /* the frame on the screen */
static bool playing = false;
static double due;                /* while playing: when the next frame is, in monotonic seconds */
static volatile int closing = 0;  /* the window's close button was clicked */
static std::string fault;         /* the last fault met reading the clip, kept on the screen */
static look_state look;           /* the codes the frame shown holds */
static uint32_t source[frame_bytes];     /* the frame shown, sampled */
static unsigned char codes[frame_bytes]; /* the frame shown, as a frame file holds it (frame files only) */

static void note_stop(int sig)
{
	stop_signal = sig;
}

/* SIGINT and SIGTERM only noted, the run ending as ESC ends it.  Called again
 * once the window is open: the library's X system puts in its own handlers as
 * it starts, which would shut it down with a line of its own (main holds the
 * signals back meanwhile, and the library's threads, started then, keep them
 * held). */
static void catch_stop_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = note_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
}

static void deinit()
{
	close_window({&screen_buffer, &that_frame, &this_frame});
}

/* The one way the run ends: tear down, one line on stderr when there is one. */
[[noreturn]] static void end_run(const std::string &line, int status_code)
{
	deinit();
	close_sequence();
	if (!line.empty())
		fprintf(stderr, "quillmoss-tune: %s\n", line.c_str());
	exit(status_code);
}

/* After a stop signal: its own line, and the status of a run the signal ended. */
static void end_if_stopped()
{
	int sig = stop_signal;
	if (sig)
		end_run(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"), 128 + sig);
}

void die_horribly(int code)
{
	if (code == err_startup || code == err_graphics)
		end_run(std::string("cannot open the window: ") +
				(*allegro_error ? allegro_error : "no display found (is DISPLAY set?)"),
			1);
	end_run(code == err_unknown ? "" : "stopped on error " + std::to_string(code), code == err_unknown ? 0 : 1);
}

/* The control characters of a name shown as \xNN, for the terminal. */
static std::string printable(const std::string &text)
{
	std::string out;
	for (unsigned char c : text) {
		char hex[8];
		snprintf(hex, sizeof hex, "\\x%02x", c);
		out += c < 32 || c == 127 ? std::string(hex) : std::string(1, char(c));
	}
	return out;
}

/*
 * The inputs opened and their first frame read, without a window, so that a
 * file that is no clip ends the run before one opens.  Nothing read here is
 * kept: the window's pixel layout may put the channels elsewhere (BGR under
 * some X servers), so the sequence is opened again once the window is.
 */
static void check_inputs()
{
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		end_run("cannot start the graphics library", 1);
	set_color_depth(32);
	setup_prop_colors();
	std::string why = open_sequence();
	end_if_stopped();
	if (!why.empty())
		end_run(printable(why), 1);
	close_sequence();
	allegro_exit();
}

static void open_inputs()
{
	std::string why = open_sequence();
	end_if_stopped();
	if (!why.empty())
		end_run(printable(why), 1);
}

static void note_close()
{
	closing = 1;
}

static void init()
{
	sigset_t stops, before;
	sigemptyset(&stops);
	sigaddset(&stops, SIGINT);
	sigaddset(&stops, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stops, &before); /* held while the library's handlers are in */
	open_window();
	catch_stop_signals();
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	set_window_title("quillmoss-tune");
	set_close_button_callback(note_close);
	this_frame = new_bitmap(frame_width, frame_height);
	that_frame = new_bitmap(frame_width, frame_height);
	screen_buffer = new_bitmap(640, 480);
	setup_prop_colors();
}

static void put_source(BITMAP *frame, const uint32_t *pixels)
{
	for (int y = 0; y < frame_height; y++)
		memcpy(frame->line[y], pixels + y * frame_width, frame_width * sizeof *pixels);
}

static int clamp_channel(int c)
{
	return c < 0 ? 0 : c > 255 ? 255 : c;
}

/* The channel offsets tint the left preview only, as the window's convert() leaves
 * them out of the frame file: the right one stays what the batch writes. */
static void tint_source()
{
	for (int y = 0; y < frame_height; y++) {
		uint32_t *row = reinterpret_cast<uint32_t *>(this_frame->line[y]);
		for (int x = 0; x < frame_width; x++)
			row[x] = makecol32(clamp_channel(getr32(row[x]) + img_r), clamp_channel(getg32(row[x]) + img_g),
					   clamp_channel(getb32(row[x]) + img_b));
	}
}

/* The frame shown classified, both previews drawn, the screen presented. */
static void paint()
{
	if (sequence_kind == frame_files) {
		shown_error.clear(); /* a frame file keeps no source */
		paint_codes(codes, this_frame);
		paint_codes(codes, that_frame);
	} else {
		static unsigned char shown_codes[frame_bytes];
		put_source(this_frame, source);
		classify_look(look, this_frame, that_frame, shown_codes);
		tint_source();
		shown_error = error_field(source, shown_codes);
	}
	draw_screen(shown);
}

/* The line under the status: the last fault, then where the held codes start. */
static void set_note(const std::string &held)
{
	note = fault.empty() || held.empty() ? fault + held : fault + "; " + held;
}

static void held_from(int64_t n)
{
	look_start = n;
	set_note(steady_range > 0 && sequence_kind != stills ? "held codes start afresh at frame " + std::to_string(n) : "");
}

static void failed(const std::string &why)
{
	fault = printable(why);
	set_note("");
	playing = false;
	draw_screen(shown);
}

/* Frame n shown: the next one carries the held codes on, any other starts them afresh. */
static void show(int64_t n)
{
	bool read_on;
	std::string why = fetch_frame(&n, source, codes, &read_on);
	if (!why.empty()) {
		failed(why);
		return;
	}
	shown = n;
	if (!read_on || sequence_kind == stills) {
		look = start_look();
		held_from(n);
	}
	paint();
}

static void show_last()
{
	std::string why = find_last();
	if (!why.empty()) {
		failed(why);
		return;
	}
	show(frame_count);
}

/* A setting changed: the held codes built again over the frames at hand before
 * the one shown, since the last jump, as playing them would build them. */
static void settings_changed()
{
	static uint32_t earlier[frame_bytes];
	look = start_look();
	int64_t from = shown;
	while (steady_range > 0 && sequence_kind != stills && from > look_start && from > shown - replay_most &&
	       cached_source(from - 1))
		from--;
	for (int64_t k = from; k < shown && frame_at_hand(k, earlier, nullptr); k++) {
		put_source(this_frame, earlier);
		classify_look(look, this_frame, nullptr, nullptr);
	}
	held_from(from);
	if (from < shown)
		set_note("held codes built on from frame " + std::to_string(from));
	paint();
}

static void change_setting(int scancode)
{
	if (menu_item <= 10) {
		apply_key(scancode);
	} else {
		int *value = menu_item == 11 ? &steady_range : &dither_amount;
		int most = menu_item == 11 ? 255 : 64;
		*value += scancode == KEY_RIGHT ? 1 : -1;
		*value = *value < 0 ? 0 : *value > most ? most : *value;
	}
	settings_changed();
}

static void take_key(int scancode)
{
	int64_t second = llround(frame_rate);
	status.clear();
	switch (scancode) {
	case KEY_ESC:      end_run("", 0);
	case KEY_ENTER:
	case KEY_ENTER_PAD:
		printf("%s\n", batch_line().c_str());
		fflush(stdout);
		status = "printed";
		draw_screen(shown);
		break;
	case KEY_SPACE:
		playing = !playing;
		due = seconds_now() + 1 / frame_rate;
		draw_screen(shown);
		break;
	case KEY_PGDN:     show(shown + second); break;
	case KEY_PGUP:     show(shown - second); break;
	case KEY_STOP:     show(shown + 1); break;
	case KEY_COMMA:    show(shown - 1); break;
	case KEY_HOME:     show(1); break;
	case KEY_END:      show_last(); break;
	case KEY_UP:
		menu_item = menu_item <= 1 ? tune_menu_items : menu_item - 1;
		draw_screen(shown);
		break;
	case KEY_DOWN:
		menu_item = menu_item >= tune_menu_items ? 1 : menu_item + 1;
		draw_screen(shown);
		break;
	case KEY_LEFT:
	case KEY_RIGHT:    change_setting(scancode); break;
	case KEY_A:
		status = fit_scene(shown);
		settings_changed();
		break;
	default:           break;
	}
}

/* The next frame when it is due; at the end of the sequence play stops. */
static void play_on()
{
	double now = seconds_now();
	if (now < due)
		return;
	due = now - due > 0.5 ? now + 1 / frame_rate : due + 1 / frame_rate; /* after a stall, no rush to catch up */
	if (count_known && shown >= frame_count) {
		playing = false;
		draw_screen(shown);
		return;
	}
	show(shown + 1);
}

static void run()
{
	show(1);
	while (!closing && !stop_signal) {
		if (keypressed())
			take_key(readkey() >> 8);
		else if (playing)
			play_on();
		else if (read_ahead(shown + 12))
			draw_screen(shown); /* the flicker around the frame takes in what came */
		else
			rest(1);
		if (playing && seconds_now() < due)
			rest(0);
	}
}

int main(int argc, char **argv)
{
	try {
		default_settings();
		parse_args(argc, argv);
		catch_stop_signals();
		check_inputs();
		end_if_stopped();
		init();
		open_inputs();
		run();
		end_if_stopped();
	} catch (const std::bad_alloc &) {
		end_run("out of memory", 1);
	}
	end_run("", 0);
}
END_OF_MAIN()
