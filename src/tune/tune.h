/*
 * quillmoss-tune: the converter's screen on a whole clip.
 *
 *   quillmoss-tune [settings] [--fps N] [--start S] [--duration S] [--filter GRAPH]
 *                  [--steady N] [--dither N] [--settings FILE] [--scale N] CLIP...
 *
 * The clip is read through the batch converter's video reader (video.h), so the
 * frames are the batch's, numbered as it numbers them; stills (one, a folder, a
 * list) are a sequence of frames, and frame files (.pgf) are shown as they stand.
 * The run (main.cpp) reads the command line (args.cpp), opens the sequence
 * (sequence.cpp), then loops: a key moves through the clip or changes a setting,
 * a timer plays it, and every frame shown is classified anew and drawn in the
 * window's layout (screen.cpp), shown `scale` times larger; what is learnt of
 * the clip as it is read, the frames read and the cuts among them, is kept by
 * cuts.cpp.  ENTER prints the batch command for the settings, `s` saves them.
 *
 * This header declares what those units share; the floors below are converter.h
 * and look.h (core) and video.h.  Start reading main.cpp.
 */
#ifndef TUNE_H
#define TUNE_H

#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "converter.h"
#include "frame_file.h"
#include "menu.h"
#include "settings.h"
#include "stills.h"
#include "toolbox.h"
#include "look.h"
#include "frame_rate.h"
#include "stop.h"
#include "video.h"

/* the command line (args.cpp) */
extern video_choice clip_choice;        /* --fps, --start, --filter: the frames taken from a video */
extern std::vector<std::string> inputs; /* CLIP: a video, frame files, or stills (folders expanded) */
extern double fps_given;                /* --fps as a number, 0 when not given */
extern int scale_given;                 /* --scale, 1..4; 0 when not given */
extern std::string start_folder;        /* the folder the tuner was started in, absolute */
/* what the command line asks for: the tuning, or only the usage or the version,
 * or it is wrong (why then says why, a settings file's line named first) */
enum asked_for { to_tune, for_help, for_version, wrongly };
struct command_line {
	asked_for what;
	std::string why;
};
command_line parse_args(int argc, char **argv); /* sets the settings and the inputs */
std::string usage_text();                        /* what --help prints */
constexpr char version_line[] = "quillmoss-tune 0.25";
std::string batch_line();              /* ENTER's line: the quillmoss-batch command for these settings, paths absolute */
std::string shell_quoted(const std::string &text);
std::string absolute(const std::string &path); /* path from start_folder, made absolute */
constexpr char settings_mark[] = "# quillmoss settings, written by quillmoss-tune";
std::string settings_text();                      /* the settings as a settings file holds them */
std::string save_settings(const std::string &path); /* settings_text() into path: "" or why not */
std::string first_given();                        /* the first input as typed */
/* g's answer: "#75" frame 75, "1:23.40" or "83.4" the frame shown at that time of
 * the clip's own clock (start: the time of frame 1): false if the text is none */
bool place_of(const std::string &text, double rate, double start, int64_t *frame);

/* the sequence of frames (sequence.cpp) */
extern int64_t frame_count;   /* frames in the sequence: exact once count_known, else what the clip says */
extern bool count_known;
extern double frame_rate;     /* frames a second the sequence plays at */
/* what the inputs are: a video; stills, each classified on its own as the batch
 * converts them; frame files, their codes shown as they stand, no settings applied */
enum sequence_of { a_video, stills, frame_files };
extern sequence_of sequence_kind;
extern std::string read_faults; /* the decoding errors the video reader met last, "" if none */
std::string open_sequence();  /* "" or why the inputs cannot be read */
/* Frame *n (1..frame_count) into source (the sampled picture, makecol32 pixels)
 * or, for frame files, codes.  "" or why not; *read_on is true when it is the
 * frame after the one fetched before, false for a jump.  *n is held within the
 * sequence, also when its end is found on the way (frame_count then exact). */
std::string fetch_frame(int64_t *n, uint32_t *source, unsigned char *codes, bool *read_on);
const uint32_t *cached_source(int64_t n); /* frame n's sampled source if kept, else null */
/* Frame n as fetch_frame gives it, but only if that needs no decoding: false if not. */
bool frame_at_hand(int64_t n, uint32_t *source, unsigned char *codes);
std::string find_last();        /* frame_count made exact, a video read to its end if need be: "" or why not */
bool read_ahead(int64_t upto); /* a video: one more frame read on, while the next is not past upto */
void close_sequence();

/* what is learnt of the clip as it is read (cuts.cpp) */
void note_source(int64_t n, const uint32_t *source);      /* frame n read: classified, compared with its neighbours */
void note_codes(int64_t n, const unsigned char *codes);  /* frame n read, its codes as they stand (frame files) */
void forget_changes();                                   /* the settings changed: changes and cuts counted anew */
void forget_clip();                                      /* also the frames read */
int64_t cut_after(int64_t n);                            /* the first cut found after frame n, or 0 */
int64_t cut_before(int64_t n);                           /* the last cut found before frame n, or 0 */
const std::set<int64_t> &cuts_found();
const std::map<int64_t, int64_t> &frames_read();        /* the runs of frames read: first -> last */
void renote_kept();                                      /* (sequence.cpp) the frames at hand noted again */

/* the screen (screen.cpp): the window's layout and menu, the tuner's rows and status */
constexpr int tune_menu_items = 12; /* the window's ten, then Steady and Dither */
extern BITMAP *this_frame;  /* the frame shown, sampled (160 x 96) */
extern BITMAP *that_frame;  /* it classified, in the preview colours */
extern std::string status;  /* what the status line says besides the frame */
extern std::string note;    /* a line under it: the last fault, the start of the held codes */
extern std::string prompt;  /* a question asked on that line, with the answer typed so far; "" when none */
extern bool helping;        /* the help screen is shown instead */
extern bool playing;        /* the clip plays */
extern int scale;           /* each pixel of the 640 x 480 screen a scale x scale block, 1..4 */
/* the timeline's band, at scale 1 */
constexpr int timeline_left = 20, timeline_top = 455, timeline_right = 620, timeline_bottom = 470;
void draw_screen(int64_t n);
void close_screen();
std::string frame_line(int64_t n);  /* "frame 12 of 250, 0:00:00.44, paused": the status line */
std::string flicker_around(int64_t n); /* "flicker 3.21% in frames 1-24, a cut at frame 13", or "" */
double time_of(int64_t n);          /* frame n's time on the clip's own clock, seconds */
int64_t frame_under(int x, int64_t n); /* the frame at column x of the timeline, frame n shown */
int tune_row_at(int x, int y);      /* the tuner's row (11, 12) drawn under (x, y), or 0 */

/* the settings fitted, as the batch's --auto fits them (fit.cpp) */
std::string fit_scene(int64_t n); /* to the scene around frame n, into the settings: what the status says */
std::string error_field(const uint32_t *source, const unsigned char *codes); /* "error 11.42 (95th 27.01)" */
extern std::string shown_error; /* beside the flicker figure: error_field of the frame shown, "" for frame files */

/* frames lately met, by number: past most, the one farthest from frame n goes */
template <class T> void keep_near(std::map<int64_t, T> &m, int64_t n, size_t most)
{
	if (m.size() <= most)
		return;
	if (n - m.begin()->first > m.rbegin()->first - n)
		m.erase(m.begin());
	else
		m.erase(std::prev(m.end()));
}

/* the run (main.cpp) */
extern int64_t look_start; /* the frame the held codes were started afresh at */

#endif
