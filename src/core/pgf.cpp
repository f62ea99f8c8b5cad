/*
 * Frame files read back: a frame file (15,360 bytes) or a stream of them back to
 * back, checked byte by byte against the palette, and painted in the preview
 * colours.  A frame file carries no settings and no source: what it holds is
 * shown as it stands.
 */
#include <allegro.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame_file.h"
#include "toolbox.h"

bool is_pgf_name(const std::string &path)
{
	return has_extension(path, "pgf");
}

/* the palette index of each byte a frame file may hold, -1 for the others */
static int index_of_code(int code)
{
	for (int i = 0; i < palette_size; i++)
		if (prop_colors[i].code == code)
			return i;
	return -1;
}

int open_pgf(const char *path, int64_t *frames, std::string *why)
{
	struct stat st;
	int fd = open_regular(path, &st, why);
	if (fd < 0)
		return -1;
	if (st.st_size > 0 && st.st_size % frame_bytes == 0) {
		*frames = st.st_size / frame_bytes;
		return fd;
	}
	close(fd);
	if (why)
		*why = "not a frame file: its size, " + std::to_string(st.st_size) + " bytes, is no multiple of 15,360";
	return -1;
}

std::string read_pgf_frame(int fd, int64_t index, unsigned char *codes)
{
	int64_t at = index * frame_bytes;
	ssize_t got = pread_all(fd, codes, frame_bytes, at);
	if (got < 0)
		return std::string("cannot read it: ") + strerror(errno);
	if (got < frame_bytes)
		return "cannot read it: it ends early, at " + std::to_string(at + got) + " bytes";
	for (int i = 0; i < frame_bytes; i++)
		if (index_of_code(codes[i]) < 0) {
			char hex[8];
			snprintf(hex, sizeof hex, "0x%02x", codes[i]);
			return "not a frame file: the byte at offset " + std::to_string(at + i) + ", " + hex +
			       ", is no palette code";
		}
	return "";
}

void paint_codes(const unsigned char *codes, BITMAP *preview)
{
	uint32_t colours[256] = {};
	for (int c = 0; c < 256; c++) {
		int i = index_of_code(c);
		if (i >= 0)
			colours[c] = makecol32(prop_colors[i].r, prop_colors[i].g, prop_colors[i].b);
	}
	for (int y = 0; y < frame_height; y++) {
		uint32_t *out = reinterpret_cast<uint32_t *>(preview->line[y]);
		for (int x = 0; x < frame_width; x++)
			out[x] = colours[codes[y * frame_width + x]];
	}
}
