/*
 * quillmoss-tune's driver: the command line, the first frame read before any
 * window opens (so a file that is no clip is one line and status 1), the window,
 * the loop of keys, the mouse and play, the questions g and s ask on the line
 * under the status, the help screen, and the one exit: end_run() alone writes
 * to stderr and ends the run.  Owns screen_buffer and the frame shown.
 *
 * Every frame shown is classified anew, with the held codes (--steady) carried
 * on from the frame before when it is the next one, played or stepped, and
 * started afresh at the frame jumped to.
 */
#include <allegro.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "stopped.h"
#include "tune.h"

BITMAP *screen_buffer = nullptr;
int64_t look_start = 1;

static const int replay_most = 50; /* frames a change of setting replays the held codes over */

static int64_t shown = 1;         /* the frame on the screen */
enum asking { nothing, go_to, save_to };
static asking question = nothing; /* what the prompt asks */
static std::string asked;         /* the question */
static std::string answer;        /* the answer typed so far */
static bool dragging = false;     /* the left button went down on the timeline and is still down */
static int last_z = 0;            /* the wheel's position last seen */
static const int shifted = 1;     /* the ascii byte of LEFT and RIGHT typed with SHIFT (see mark_shift) */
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
	mouse_callback = nullptr;
	keyboard_callback = nullptr;
	close_screen();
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
		end_run(stopped_by(sig), 128 + sig);
}

/* --help and --version end the run here, a wrong command line with status 2 */
static void take_command_line(int argc, char **argv)
{
	command_line c = parse_args(argc, argv);
	if (c.what == wrongly)
		end_run(c.why + "\n(quillmoss-tune --help shows the usage)", 2);
	if (c.what == to_tune)
		return;
	if (c.what == for_help)
		fputs(usage_text().c_str(), stdout);
	else
		puts(version_line);
	end_run("", 0);
}

void die_horribly(int code)
{
	if (code == err_startup || code == err_graphics)
		end_run(std::string("cannot open the window: ") +
				(*allegro_error ? allegro_error : "no display found (is DISPLAY set?)"),
			1);
	end_run(code == err_unknown ? "" : "stopped on error " + std::to_string(code), code == err_unknown ? 0 : 1);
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
		end_run(escaped(why), 1);
	close_sequence();
	allegro_exit();
}

static void open_inputs()
{
	std::string why = open_sequence();
	end_if_stopped();
	if (!why.empty())
		end_run(escaped(why), 1);
}

static void note_close()
{
	closing = 1;
}

/*
 * The mouse's events as they come, queued by the library's input thread (the
 * callback) for the loop, so that a click or a drag quicker than a turn of the
 * loop is seen whole.  One writer, one reader: each slot is written before
 * `put` passes it and read before `got` does.
 */
struct mouse_event {
	int flags, x, y, z;
};
static const int mouse_queue_size = 256;
static mouse_event mouse_queue[mouse_queue_size];
static std::atomic<unsigned> put{0}, got{0};

static void queue_mouse(int flags)
{
	unsigned p = put.load(std::memory_order_relaxed);
	if (p - got.load(std::memory_order_acquire) < mouse_queue_size) {
		mouse_queue[p % mouse_queue_size] = {flags, mouse_x, mouse_y, mouse_z};
		put.store(p + 1, std::memory_order_release);
	}
}
END_OF_FUNCTION(queue_mouse)

/* LEFT and RIGHT carry no character: with SHIFT held as the key went down, they
 * carry `shifted`.  Asked here, in the keyboard's handler, as readkey() comes
 * later, when SHIFT may be up again. */
static int mark_shift(int key)
{
	int code = key >> 8;
	return (code == KEY_LEFT || code == KEY_RIGHT) && (key_shifts & KB_SHIFT_FLAG) ? code << 8 | shifted : key;
}

/* The largest scale whose window leaves room on the desktop for its frame and a panel. */
static int fitting_scale()
{
	int w = 0, h = 0;
	if (get_desktop_resolution(&w, &h) != 0)
		return 1;
	int s = 4;
	while (s > 1 && (screen_width * s > w - 64 || screen_height * s > h - 96))
		s--;
	return s;
}

static void init()
{
	sigset_t stops, before;
	sigemptyset(&stops);
	sigaddset(&stops, SIGINT);
	sigaddset(&stops, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stops, &before); /* held while the library's handlers are in */
	if (allegro_init() != 0)
		die_horribly(err_startup);
	scale = scale_given ? scale_given : fitting_scale();
	open_window(screen_width * scale, screen_height * scale);
	catch_stop_signals();
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	keyboard_callback = mark_shift;
	last_z = mouse_z;
	mouse_callback = queue_mouse;
	set_window_title("quillmoss-tune");
	set_close_button_callback(note_close);
	this_frame = new_bitmap(frame_width, frame_height);
	that_frame = new_bitmap(frame_width, frame_height);
	screen_buffer = new_bitmap(screen_width, screen_height);
	setup_prop_colors();
}

static void put_source(BITMAP *frame, const uint32_t *pixels)
{
	for (int y = 0; y < frame_height; y++)
		memcpy(frame->line[y], pixels + y * frame_width, frame_width * sizeof *pixels);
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
		tint_frame(this_frame); /* the left preview alone: the right one stays what the batch writes */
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
	fault = escaped(why);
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

/* LEFT or RIGHT, steps times; BACKSPACE: the default */
static void change_setting(int scancode, int steps)
{
	if (sequence_kind == frame_files) {
		status = "the settings do not apply to frame files";
		draw_screen(shown);
		return;
	}
	const setting_rule &rule = setting_rules[menu_item - 1]; /* 11, 12: Steady and Dither */
	int *value = setting_value(menu_item - 1);
	if (scancode == KEY_BACKSPACE)
		default_setting(menu_item);
	for (int k = 0; k < steps && scancode != KEY_BACKSPACE; k++) {
		if (menu_item <= total_menu_items) {
			apply_key(scancode);
		} else {
			*value += scancode == KEY_RIGHT ? 1 : -1;
			*value = *value < rule.lo ? rule.lo : *value > rule.hi ? rule.hi : *value;
		}
	}
	renote_kept();
	settings_changed();
}

/* Frames from..to fetched in order, so that what is learnt of them is noted:
 * false on a fault or at the end of the clip. */
static bool read_frames(int64_t from, int64_t to)
{
	static uint32_t scratch[frame_bytes];
	static unsigned char codes_read[frame_bytes];
	for (int64_t k = from; k <= to; k++) {
		int64_t m = k;
		bool read_on;
		std::string why = fetch_frame(&m, scratch, codes_read, &read_on);
		if (!why.empty())
			failed(why);
		if (!why.empty() || m != k)
			return false;
	}
	return true;
}

/* ] and [: the nearest cut found on that side; else frames are read towards it,
 * a second or two at a time, until one is found, the clip ends or a key is pressed. */
static void go_to_cut(bool after)
{
	int64_t second = std::max<int64_t>(llround(frame_rate), 1), cut = 0, edge = shown;
	if (sequence_kind == stills) {
		status = "stills have no cuts";
		draw_screen(shown);
		return;
	}
	status = "looking for a cut";
	while (!(cut = after ? cut_after(shown) : cut_before(shown)) && !keypressed()) {
		if (after ? count_known && edge >= frame_count : edge <= 1)
			break;
		int64_t from = after ? edge + 1 : std::max<int64_t>(1, edge - 2 * second);
		int64_t to = after ? edge + second : edge;
		if (!read_frames(from, to) && after && !count_known)
			break;
		edge = after ? std::min(to, count_known ? frame_count : to) : from;
		draw_screen(shown);
	}
	status = cut ? "" : after ? "no cut after this frame" : "no cut before this frame";
	if (cut)
		show(cut);
	else
		draw_screen(shown);
}

static std::string stem_of(const std::string &path)
{
	std::string name = path;
	while (name.size() > 1 && name.back() == '/')
		name.pop_back();
	name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
	size_t dot = name.rfind('.');
	return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

static void ask(asking what, const std::string &question_text, const std::string &start)
{
	question = what;
	asked = question_text;
	answer = start;
	prompt = asked + answer;
	draw_screen(shown);
}

static void answered()
{
	asking what = question;
	question = nothing;
	prompt.clear();
	if (what == go_to) {
		int64_t n;
		if (place_of(answer, frame_rate, sequence_kind == a_video ? clip_choice.start : 0, &n))
			show(n);
		else
			status = "'" + answer + "' is no frame (#75) nor time (1:23.40, 83.4)";
	} else if (what == save_to) {
		std::string path = absolute(answer), why = save_settings(path);
		status = why.empty() ? "settings saved" : "settings not saved";
		note = why.empty() ? "settings written to " + path : why;
		if (note.size() > 76) /* the file's name stays in sight */
			note = note.substr(0, 20) + "..." + note.substr(note.size() - 53);
	}
	draw_screen(shown);
}

/* A key while a question is asked: ENTER answers, ESC drops it. */
static void take_answer_key(int scancode, int ascii)
{
	if (scancode == KEY_ESC) {
		question = nothing;
		prompt.clear();
	} else if (scancode == KEY_ENTER || scancode == KEY_ENTER_PAD) {
		answered();
		return;
	} else if (scancode == KEY_BACKSPACE && !answer.empty()) {
		answer.pop_back();
	} else if (ascii >= 32 && ascii < 127) {
		answer += char(ascii);
	}
	if (question != nothing)
		prompt = asked + answer;
	draw_screen(shown);
}

/* a: the settings fitted to the scene shown, as quillmoss-batch --auto fits them */
static void fit_shown_scene()
{
	if (sequence_kind == frame_files) {
		status = "the settings do not apply to frame files";
		draw_screen(shown);
		return;
	}
	status = fit_scene(shown);
	settings_changed();
}

static void print_line()
{
	printf("%s\n", batch_line().c_str());
	fflush(stdout);
	status = "printed";
	draw_screen(shown);
}

static void play_or_pause()
{
	playing = !playing;
	if (playing && count_known && shown >= frame_count)
		show(1);
	due = seconds_now() + 1 / frame_rate;
	draw_screen(shown);
}

static void take_key(int key)
{
	int scancode = key >> 8, ascii = key & 0xff;
	int64_t second = llround(frame_rate);
	if (helping) {
		helping = false;
		draw_screen(shown);
		return;
	}
	if (question != nothing) {
		take_answer_key(scancode, ascii);
		return;
	}
	status.clear();
	if (ascii == 'q' || scancode == KEY_ESC)
		end_run("", 0);
	else if (ascii == '?' || scancode == KEY_F1)
		helping = true, draw_screen(shown);
	else if (ascii == ']' || ascii == '[')
		go_to_cut(ascii == ']');
	else if (ascii == 'g')
		ask(go_to, "go to (#frame, or a time as 1:23.40 or 83.4): ", "");
	else if (ascii == 's')
		ask(save_to, "save the settings to: ", absolute(stem_of(first_given()) + ".quillmoss"));
	else if (ascii == 'a')
		fit_shown_scene();
	else
		switch (scancode) {
		case KEY_ENTER:
		case KEY_ENTER_PAD: print_line(); break;
		case KEY_SPACE:     play_or_pause(); break;
		case KEY_PGDN:      show(shown + second); break;
		case KEY_PGUP:      show(shown - second); break;
		case KEY_STOP:      show(shown + 1); break;
		case KEY_COMMA:     show(shown - 1); break;
		case KEY_HOME:      show(1); break;
		case KEY_END:       show_last(); break;
		case KEY_UP:
			menu_item = menu_item <= 1 ? tune_menu_items : menu_item - 1;
			draw_screen(shown);
			break;
		case KEY_DOWN:
			menu_item = menu_item >= tune_menu_items ? 1 : menu_item + 1;
			draw_screen(shown);
			break;
		case KEY_LEFT:
		case KEY_RIGHT:     change_setting(scancode, ascii == shifted ? 10 : 1); break;
		case KEY_BACKSPACE: change_setting(scancode, 1); break;
		default:            break;
		}
}


/* One mouse event, in the 640 x 480 screen's pixels: a click on a setting's
 * line selects it, the wheel changes it, a click or a drag on the timeline seeks. */
static void take_mouse_event(const mouse_event &e)
{
	int x = e.x / scale, y = e.y / scale;
	if (helping || question != nothing) {
		last_z = e.z;
		return;
	}
	bool pressed = e.flags & MOUSE_FLAG_LEFT_DOWN;
	if (pressed && x >= timeline_left && x <= timeline_right && y >= timeline_top && y <= timeline_bottom)
		dragging = true;
	if (dragging && (e.flags & (MOUSE_FLAG_LEFT_DOWN | MOUSE_FLAG_LEFT_UP | MOUSE_FLAG_MOVE)) &&
	    frame_under(x, shown) != shown) {
		status.clear();
		show(frame_under(x, shown));
	}
	if (e.flags & MOUSE_FLAG_LEFT_UP)
		dragging = false;
	int item = pressed ? (menu_item_at(x, y) ? menu_item_at(x, y) : tune_row_at(x, y)) : 0;
	if (item) {
		menu_item = item;
		draw_screen(shown);
	}
	for (; e.z > last_z; last_z++)
		change_setting(KEY_RIGHT, 1);
	for (; e.z < last_z; last_z--)
		change_setting(KEY_LEFT, 1);
}

static void take_mouse()
{
	for (unsigned g = got.load(std::memory_order_relaxed); g != put.load(std::memory_order_acquire);) {
		mouse_event e = mouse_queue[g % mouse_queue_size];
		got.store(++g, std::memory_order_release);
		take_mouse_event(e);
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
		take_mouse();
		if (keypressed())
			take_key(readkey());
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
		take_command_line(argc, argv);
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
