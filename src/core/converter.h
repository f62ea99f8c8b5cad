/*
 * Quillmoss Video Converter: one still image in, one video frame out.
 *
 * The data flows one way:
 *
 *   source file --load_frame (checked decode, then scale_bitmap)--> this_frame (160 x 96)
 *   this_frame --convert_pixel's rule, pixel by pixel, through a cache of the
 *               colours seen (class_of)--> palette index
 *   palette index --prop_colors[].r,g,b--> that_frame, the right-hand preview
 *   palette index --prop_colors[].code--> one byte of the 15,360-byte frame file
 *
 * The window (src/window/, see window.h) re-runs that flow on every key press so
 * the previews follow the ten settings, reusing the last decode while the file is
 * unchanged; the batch converter (src/batch/, see batch.h there) runs it once per
 * file, and the tuner (src/tune/) once per frame of a video read by src/video/.
 * All of this runs in one thread of each program (the video reader's threads,
 * in src/video/, decode and sample, and touch none of it) and talks through the
 * globals below; each is defined once, in the file named beside its block.
 *
 * Start reading main().
 */
#ifndef CONVERTER_H
#define CONVERTER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

struct BITMAP;
struct stat;

/* frame geometry (image.cpp) */
constexpr int frame_width = 160;
constexpr int frame_height = 96;
constexpr int frame_bytes = frame_width * frame_height; /* 15,360: the frame file's size */

/* target palette (palette.cpp) */
constexpr int palette_size = 128; /* index = hue class * 8 + level */
struct prop_color {
	int r, g, b; /* preview colour, each 0..255 */
	int code;    /* byte written to the frame file, 0..255 */
};
extern prop_color prop_colors[palette_size];
void setup_prop_colors();

/* classifier settings and result (classify.cpp) */
extern int color_mode;   /* 0 colour, 1 monochromatic; default 0 */
extern int huerotation;  /* degrees added to each hue angle, 0..360; default 15 */
extern int bright;       /* added to lightness, -255..255; default 0 */
extern int sat;          /* added to saturation, -255..255; default -5 */
extern int fadecutoff;   /* less saturated than this is grey, 0..255; default 30 */
extern int brightcutoff; /* coloured and lighter than this takes level 5, 0..255; default 190 */
extern int satcutoff;    /* more saturated than this uses the saturated scale, 0..255; default 180 */
extern int this_color;   /* convert_pixel's result, a palette index 0..127 */
void convert_pixel(int r, int g, int b);

/* the classifier as pure functions of their arguments */
int hue_angle(int r, int g, int b);    /* 0..359 before rotation; -1 for a grey (spread 0) */
int hue_class(int angle);              /* rotated angle -> hue class 0..15 */
int classify_pixel(int r, int g, int b, int mode, int rot, int br, int sa,
		   int fade, int brightcut, int satcut);
/* The classifier as every frame uses it, through an exact cache of the colours
 * seen (classify.cpp): current_classes() answers the cache, emptied first when
 * any of the seven settings has changed since it was last asked; class_of() then
 * gives what classify_pixel gives under those settings.  Direct-mapped: each
 * slot the colour (r << 16 | g << 8 | b) in its top 24 bits, filled_slot in a
 * filled one, and the palette index (0..127); inline, as it runs for every pixel. */
constexpr int class_cache_bits = 16; /* 64 Ki slots, 256 KB */
constexpr uint32_t filled_slot = 0x80;
struct class_cache {
	uint32_t slots[1 << class_cache_bits]; /* by the colour's hash; 0 when empty */
	int settings[7];                       /* those the slots were classified under */
};
class_cache &current_classes();
void empty_classes(class_cache &c, const int settings[7]); /* a cache of one's own, for those settings */
int class_afresh(class_cache &c, uint32_t colour, uint32_t &slot); /* a colour not in its slot, into it */
inline int class_of(class_cache &c, int r, int g, int b)
{
	uint32_t colour = static_cast<uint32_t>(r) << 16 | g << 8 | b;
	uint32_t &slot = c.slots[(colour * 2654435761u) >> (32 - class_cache_bits)]; /* Knuth's multiplicative hash */
	return (slot & ~0x7fu) == (colour << 8 | filled_slot) ? slot & 0x7f : class_afresh(c, colour, slot);
}
extern uint64_t class_cache_misses; /* colours classified afresh since the start (class_afresh) */

/* frame pipeline helpers (image.cpp); none of them stops the program */
int sample_index(int src_size, int dst_size, int k); /* source column/row for dest k */
void scale_bitmap(BITMAP *src, BITMAP *dst, int dx, int dy, int dw, int dh);
/* Every pixel of frame (a 32-bit memory bitmap) through entry, its palette index
 * from the current classes, its channels (0..255), its position and the caller's
 * state; a null entry takes the colour's class_of.  Either output may be null:
 * preview gets the palette's preview colours, codes the frame file's bytes in
 * row order. */
using pixel_entry = int (*)(class_cache &classes, const int c[3], int x, int y, void *state);
void classify_pixels(BITMAP *frame, BITMAP *preview, unsigned char *codes, pixel_entry entry, void *state,
		     class_cache *classes = nullptr); /* current_classes() unless classes is given */
void classify_frame(BITMAP *frame, BITMAP *preview, unsigned char *codes); /* each pixel's class_of */
bool write_frame_file(const char *path, const unsigned char *codes);
/* Pixels as the library packs them (makecol32, whose channel order is the
 * library's to choose) to 0xRRGGBB, as the colour error takes them, and back. */
void pixels_to_rgb(const uint32_t *pixels, uint32_t *rgb, int n);
void rgb_to_pixels(const uint32_t *rgb, uint32_t *pixels, int n);
std::string folder_of(const std::string &path); /* "dir/0001.png" -> "dir", "0001.png" -> ".", "/x" -> "/" */

/* safe decoding of sources (source.cpp); name picks the reader by its extension */
constexpr long max_source_pixels = 64L * 1024 * 1024;  /* keeps w * h * 4 far below 2^31 */
constexpr long max_source_bytes = 512L * 1024 * 1024; /* the file is read whole */
bool is_still_name(const std::string &path); /* BMP, PCX, TGA, LBM, PNG, JPEG by extension: the batch's stills */
bool is_jpeg_name(const std::string &path);  /* .jpg, .jpeg: a still read through the video reader (read_picture) */
bool has_extension(const std::string &path, const char *ext); /* the file name's last ".ext", in any case */
bool check_source(const char *name, const unsigned char *data, size_t size);
BITMAP *decode_source(const char *name, const unsigned char *data, size_t size); /* 32-bit or null */
/* The loads say why they failed in *why when given: one line without the path,
 * e.g. "cannot open it: No such file or directory" or "damaged or not a PCX file". */
BITMAP *load_source(const char *path, std::string *why = nullptr); /* 32-bit or null */
bool load_frame(const char *path, BITMAP *frame, std::string *why = nullptr); /* the whole source sampled onto frame */
std::string read_still(const std::string &path, BITMAP *frame); /* load_frame, or read_png for a PNG: "" or why not */
/* Memory: what decoding a source costs at most, estimated from its first
 * source_head_bytes (or all of a shorter file) and its size; a decode that would
 * cost more than max_decode_bytes is refused, and so is a BMP whose run stream
 * is far too short for the size it claims (refuse_claim: "" or why). */
constexpr size_t source_head_bytes = 64;
constexpr uint64_t max_decode_bytes = 1024ULL * 1024 * 1024 - 64ULL * 1024 * 1024; /* a worker stays under 1 GiB */
constexpr uint64_t png_chunk_limit = 8 * 1024 * 1024; /* any one ancillary PNG chunk, decompressed */
/* libpng's two row buffers for a width and bit depth: RGBA at that depth, the widest a row gets */
constexpr uint64_t png_row_bytes(uint64_t w, int depth) { return 2 * ((w + 8) * (depth > 8 ? 8 : 4) + 64); }
uint64_t decode_cost(const char *name, const unsigned char *head, size_t have, uint64_t size);
std::string refuse_claim(const char *name, const unsigned char *head, size_t have, uint64_t size);
/* The file opened for reading without blocking on a FIFO or device: a regular
 * file of at most max_source_bytes, or -1 with why set. */
int open_source(const char *path, struct stat *st, std::string *why);
struct PACKFILE;
struct RGB;
BITMAP *read_memory(BITMAP *(*reader)(PACKFILE *, RGB *), const unsigned char *data, size_t size);

/* readers: fill this 160 x 96 frame from that source, or say why not (png.cpp) */
bool is_png(const std::string &path);
std::string read_png(int fd, BITMAP *frame); /* "" or why not */

/* BMP (bmp.cpp): checked (bmp_fault, source_bytes.h) and decoded from the bytes; sample_bmp fills the frame
 * straight from the file: 1, 0 when unreadable, -1 when the file is not of a kind it samples */
BITMAP *decode_bmp(const unsigned char *data, size_t size); /* 32-bit or null */
int sample_bmp(const char *path, BITMAP *frame);

/* frame files read back (pgf.cpp): a frame file, or a stream of them back to back */
bool is_pgf_name(const std::string &path); /* by its extension, ".pgf" in any case */
/* The file opened for reading, *frames set to its frames: its size must be a
 * multiple of frame_bytes; else -1 with why set. */
int open_pgf(const char *path, int64_t *frames, std::string *why);
/* Frame index (from 0) of fd into codes, every byte checked to be a palette code:
 * "" or why not, naming the offset of the first byte that is none. */
std::string read_pgf_frame(int fd, int64_t index, unsigned char *codes);
void paint_codes(const unsigned char *codes, BITMAP *preview); /* the codes' preview colours (32-bit) */

/* the settings menu (menu.cpp), drawn and driven the same in the window and the tuner */
extern int menu_item;        /* selected option, 1..total_menu_items; starts at 1 */
extern int total_menu_items; /* 10 */
extern int done_with_menu;   /* 0 until SPACE, then 1 */
extern int img_r, img_g, img_b; /* channel offsets of the left preview, -255..255; default 0 */
void default_settings();
void apply_key(int scancode); /* ESC ends the program through die_horribly */
void get_user_input();
void draw_menu();             /* into screen_buffer: draw_menu_text, then draw_options */
void draw_menu_text();        /* the title and the window's help lines */
void draw_options();          /* the ten option lines */

double seconds_now(); /* seconds on the monotonic clock (clock.cpp) */

/* the settings as command-line flags (flags.cpp) */
std::string batch_flags(); /* "quillmoss-batch --color-mode color --hue 15 ...": the menu's settings for the batch */
/* One settings flag (--color-mode, --hue, ..., --dither, --steady) and its value
 * into its global: "" or why not ("--hue takes a whole number from 0 to 360, not
 * 'x'"; "unknown option --x" when flag is none of them). */
std::string set_setting(const std::string &flag, const std::string &value);
extern const char settings_usage[]; /* the --help lines of the menu's seven settings flags */
/* text as a whole number from lo to hi into *n: "" or why not, naming flag */
std::string whole_number(const std::string &flag, const std::string &text, int lo, int hi, int *n);

/* What each program with a screen defines for the menu: the off-screen
 * composition (640 x 480) and the one error exit. */
extern BITMAP *screen_buffer;
[[noreturn]] void die_horribly(int code);
/* (menu.cpp) the library, a 640 x 480 window at 32 bits, the timer, keyboard and
 * mouse; a failure ends the run in die_horribly(err_graphics) when the window
 * will not open, else die_horribly(err_startup) */
void open_window();
BITMAP *new_bitmap(int w, int h); /* cleared; without memory the run ends in die_horribly(err_startup) */
/* the keys still waiting dropped, and each bitmap released and set to null (any may be null) */
void close_window(std::initializer_list<BITMAP **> bitmaps);

/* die_horribly codes */
enum {
	err_source = 1,      /* "Frame of video is the wrong resolution" */
	err_created = 5,     /* "File created" */
	err_not_found = 12,  /* "No File Found!" */
	err_write = 20,      /* the frame file could not be written */
	err_name_long = 21,  /* a chosen name does not fit its path buffer */
	err_startup = 30,    /* the library, its drivers or the bitmaps did not start */
	err_graphics = 31,   /* no 640 x 480 window: the library's own error text */
	err_unknown = 99,    /* "Unknown Error": ESC */
};

#endif
