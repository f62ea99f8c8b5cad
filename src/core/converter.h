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
 * This header holds the frame, the palette, the classifier and its settings.
 * Beside it in core: stills.h (the still readers), frame_file.h (frame files
 * written and read back), menu.h (the settings menu and the screen it is drawn
 * on), settings.h (the settings as flags and files), look.h (dithering, held
 * codes, flicker), fit.h (settings fitted to a scene) and toolbox.h (the small
 * things every unit needs).
 *
 * Start reading src/window/main.cpp's main(), the window's run.
 */
#ifndef CONVERTER_H
#define CONVERTER_H

#include <cstdint>

struct BITMAP;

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

/* classifier settings (classify.cpp); their ranges and starts are in setting_rules */
extern int color_mode;   /* 0 colour, 1 monochromatic */
extern int huerotation;  /* degrees added to each hue angle */
extern int bright;       /* added to lightness */
extern int sat;          /* added to saturation */
extern int fadecutoff;   /* less saturated than this is grey */
extern int brightcutoff; /* coloured and lighter than this takes level 5 */
extern int satcutoff;    /* more saturated than this uses the saturated scale */

/* Every setting a frame is made with, written once: its flag, its range and
 * what every run starts with.  The window's menu is the first ten, in its
 * order; the tuner's adds the last two.  The flags, --help and settings files
 * take the rows with a flag; the channel offsets have none, as they never
 * reach a frame file. */
enum setting_id {
	color_mode_setting, hue_setting, brightness_setting, saturation_setting, color_threshold_setting,
	black_level_setting, saturation_threshold_setting, red_setting, green_setting, blue_setting,
	steady_setting, dither_setting, setting_count
};
struct setting_rule {
	const char *flag;  /* "--hue"; null for a menu's own */
	const char *name;  /* as the help names it */
	int lo, hi, start; /* the range, and the value every run starts with */
	bool wraps;        /* a step past one end comes round to the other; else it stops at the end */
};
constexpr setting_rule setting_rules[setting_count] = {
	/* flag                      name                    lo    hi    start  wraps */
	{ "--color-mode",           "Color Mode",            0,    1,    0,     true  }, /* 0 color, 1 mono */
	{ "--hue",                  "Hue",                   0,    360,  15,    true  },
	{ "--brightness",           "Brightness",            -255, 255,  0,     false },
	{ "--saturation",           "Saturation",            -255, 255,  -5,    false },
	{ "--color-threshold",      "Color Threshold",       0,    255,  30,    false },
	{ "--black-level",          "Black Level",           0,    255,  190,   false },
	{ "--saturation-threshold", "Saturation Threshold",  0,    255,  180,   false },
	{ nullptr,                  "Red",                   -255, 255,  0,     false }, /* the channel offsets (menu.h) */
	{ nullptr,                  "Green",                 -255, 255,  0,     false },
	{ nullptr,                  "Blue",                  -255, 255,  0,     false },
	{ "--steady",               "Steady",                0,    255,  0,     false }, /* look.h */
	{ "--dither",               "Dither",                0,    64,   0,     false },
};
int *setting_value(int id); /* the global that setting id is (flags.cpp) */

/* the classifier as pure functions of their arguments */
int hue_angle(int r, int g, int b);    /* 0..359 before rotation; -1 for a grey (spread 0) */
int hue_class(int angle);              /* rotated angle -> hue class 0..15 */
int classify_pixel(int r, int g, int b, int mode, int rot, int br, int sa,
		   int fade, int brightcut, int satcut);
/* ... and under the settings globals: one pixel (each channel 0..255), its palette
 * index left in this_color. */
extern int this_color; /* convert_pixel's result, 0..127 */
void convert_pixel(int r, int g, int b);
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
/* Pixels as the library packs them (makecol32, whose channel order is the
 * library's to choose) to 0xRRGGBB, as the colour error takes them, and back. */
void pixels_to_rgb(const uint32_t *pixels, uint32_t *rgb, int n);
void rgb_to_pixels(const uint32_t *rgb, uint32_t *pixels, int n);

#endif
