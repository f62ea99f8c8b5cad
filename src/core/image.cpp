/*
 * The frame pipeline's building blocks: sampling a source to frame size,
 * classifying a frame, and writing the frame file without ever leaving a partial
 * one.  Nothing here stops the program: failures are returned, and the
 * window (frame.cpp) or the batch converter decides what they mean.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "converter.h"
#include "frame_file.h"
#include "toolbox.h"

/*
 * Nearest-pixel sampling, the one rule behind every scaled copy: step =
 * src * 65536 / dst, starting half a step in when enlarging.  Kept in 64 bits so
 * sources of 32,768 pixels and more scale by the same rule.
 */
int sample_index(int src_size, int dst_size, int k)
{
	int64_t step = static_cast<int64_t>(src_size) * 65536 / dst_size;
	int64_t start = step < 65536 ? step / 2 : 0;
	return static_cast<int>((start + k * step) / 65536);
}

/* Stretch the whole of src onto dst at (dx, dy), dw x dh.  Both are 32-bit memory
 * bitmaps, and the destination rectangle lies inside dst. */
void scale_bitmap(BITMAP *src, BITMAP *dst, int dx, int dy, int dw, int dh)
{
	std::vector<int> cols(dw);
	for (int k = 0; k < dw; k++)
		cols[k] = sample_index(src->w, dw, k);
	for (int j = 0; j < dh; j++) {
		const uint32_t *in = reinterpret_cast<const uint32_t *>(src->line[sample_index(src->h, dh, j)]);
		uint32_t *out = reinterpret_cast<uint32_t *>(dst->line[dy + j]) + dx;
		for (int k = 0; k < dw; k++)
			out[k] = in[cols[k]];
	}
}

/* classify_pixels without an entry: each pixel's class_of, but runs of one colour
 * ask the cache once.  The channels' shifts are read once, as the stores into
 * codes could change them for all the compiler knows. */
template <bool to_preview, bool to_codes>
static void classify_runs(BITMAP *frame, BITMAP *preview, unsigned char *codes, class_cache &classes,
			  const uint32_t *colours, const unsigned char *code)
{
	const int red = _rgb_r_shift_32, green = _rgb_g_shift_32, blue = _rgb_b_shift_32;
	uint32_t last = 0;
	int last_e = -1; /* the class of last, the pixel before */
	for (int y = 0; y < frame_height; y++) {
		const uint32_t *in = reinterpret_cast<const uint32_t *>(frame->line[y]);
		uint32_t *out = to_preview ? reinterpret_cast<uint32_t *>(preview->line[y]) : nullptr;
		unsigned char *to = to_codes ? codes + y * frame_width : nullptr;
		for (int x = 0; x < frame_width; x++) {
			uint32_t p = in[x];
			if (p != last || last_e < 0) {
				last = p;
				last_e = class_of(classes, p >> red & 255, p >> green & 255, p >> blue & 255);
			}
			if (to_preview)
				out[x] = colours[last_e];
			if (to_codes)
				to[x] = code[last_e];
		}
	}
}

void classify_pixels(BITMAP *frame, BITMAP *preview, unsigned char *codes, pixel_entry entry, void *state,
		     class_cache *given)
{
	class_cache &classes = given ? *given : current_classes();
	uint32_t colours[palette_size];
	unsigned char code[palette_size];
	for (int i = 0; i < palette_size; i++) {
		colours[i] = makecol(prop_colors[i].r, prop_colors[i].g, prop_colors[i].b);
		code[i] = static_cast<unsigned char>(prop_colors[i].code);
	}
	if (!entry) { /* each case its own loop */
		auto runs = preview ? codes ? classify_runs<true, true> : classify_runs<true, false>
				    : codes ? classify_runs<false, true> : classify_runs<false, false>;
		runs(frame, preview, codes, classes, colours, code);
		return;
	}
	for (int y = 0; y < frame_height; y++) {
		const uint32_t *in = reinterpret_cast<const uint32_t *>(frame->line[y]);
		uint32_t *out = preview ? reinterpret_cast<uint32_t *>(preview->line[y]) : nullptr;
		for (int x = 0; x < frame_width; x++) {
			int c[3] = {getr32(in[x]), getg32(in[x]), getb32(in[x])};
			int e = entry(classes, c, x, y, state);
			if (out)
				out[x] = colours[e];
			if (codes)
				codes[y * frame_width + x] = code[e];
		}
	}
}

void classify_frame(BITMAP *frame, BITMAP *preview, unsigned char *codes)
{
	classify_pixels(frame, preview, codes, nullptr, nullptr);
}

void pixels_to_rgb(const uint32_t *pixels, uint32_t *rgb, int n)
{
	for (int i = 0; i < n; i++)
		rgb[i] = uint32_t(getr32(pixels[i])) << 16 | getg32(pixels[i]) << 8 | getb32(pixels[i]);
}

void rgb_to_pixels(const uint32_t *rgb, uint32_t *pixels, int n)
{
	for (int i = 0; i < n; i++)
		pixels[i] = makecol32(rgb[i] >> 16 & 255, rgb[i] >> 8 & 255, rgb[i] & 255);
}

/*
 * All 15,360 bytes go to a temporary file beside the target, and only a file that
 * was written, flushed and closed without error is renamed over it.  On any
 * failure the temporary file is removed and an existing frame file is untouched.
 */
bool write_frame_file(const char *path, const unsigned char *codes)
{
	if (!path || !*path)
		return false;
	std::string tmp = folder_of(path) + "/.quillmoss-XXXXXX";
	int fd = mkstemp(&tmp[0]);
	if (fd < 0)
		return false;
	mode_t mask = umask(0);
	umask(mask);
	FILE *f = fdopen(fd, "wb");
	if (!f) {
		close(fd);
		unlink(tmp.c_str());
		return false;
	}
	bool ok = fchmod(fd, 0666 & ~mask) == 0;
	ok = fwrite(codes, 1, frame_bytes, f) == static_cast<size_t>(frame_bytes) && ok;
	ok = fflush(f) == 0 && ok;
	ok = fclose(f) == 0 && ok;
	ok = ok && rename(tmp.c_str(), path) == 0;
	if (!ok)
		unlink(tmp.c_str());
	return ok;
}
