/*
 * The window's frame stages: draw_frame() prepares both previews on every redraw,
 * convert() writes the frame file once the menu is done and prints the batch
 * converter's flags for the same settings.  Owns the two frames and the two
 * paths; the channel offsets are the menu's (menu.h).
 */
#include <allegro.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "window.h"

BITMAP *this_frame = nullptr;
BITMAP *that_frame = nullptr;
char filename[path_size];
char file2save[path_size];

/*
 * The scaled source of the last decode, and the identity and stamps of the file it
 * came from.  Decoding a photo-sized source costs far more than the rest of a
 * redraw, so a redraw decodes again only when the file on disk is not exactly the
 * one decoded last time.
 */
static struct {
	bool valid;
	struct stat stamp;
	uint32_t pixels[frame_bytes];
} last;

/*
 * A stamp is trusted only once it is clearly older than the decode: on file
 * systems whose clock ticks coarsely, a file rewritten within the same tick as the
 * decode would keep its stamps and size.
 */
static const long racy_ns = 100L * 1000 * 1000;

static long long ns_of(const struct timespec &t)
{
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static bool settled(const struct stat &st, const struct timespec &decoded_at)
{
	long long changed = ns_of(st.st_mtim) > ns_of(st.st_ctim) ? ns_of(st.st_mtim) : ns_of(st.st_ctim);
	return ns_of(decoded_at) - changed > racy_ns;
}

static bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	       a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

static void copy_frame(BITMAP *bmp, uint32_t *pixels, bool to_bitmap)
{
	for (int y = 0; y < frame_height; y++) {
		uint32_t *row = reinterpret_cast<uint32_t *>(bmp->line[y]);
		uint32_t *keep = pixels + y * frame_width;
		if (to_bitmap)
			memcpy(row, keep, frame_width * sizeof *row);
		else
			memcpy(keep, row, frame_width * sizeof *row);
	}
}

/* Decode filename and scale it into this_frame, or end the run. */
static void load_this_frame()
{
	if (!load_frame(filename, this_frame))
		die_horribly(err_source);
}

void draw_frame()
{
	struct timespec started;
	clock_gettime(CLOCK_REALTIME, &started);
	/* never blocks: a FIFO or device put in the source's place is refused */
	struct stat now;
	int fd = open_source(filename, &now, nullptr);
	if (fd < 0)
		die_horribly(err_source);
	close(fd);

	if (last.valid && same_file(now, last.stamp)) {
		copy_frame(this_frame, last.pixels, true);
	} else {
		last.valid = false;
		load_this_frame();
		copy_frame(this_frame, last.pixels, false);
		last.stamp = now;
		last.valid = settled(now, started);
	}
	/* The channel offsets tint the left preview and so the right one, classified
	 * from it; convert() never applies them, so the frame file is always
	 * classified from the source as it is. */
	tint_frame(this_frame);
	classify_frame(this_frame, that_frame, nullptr);
}

void convert()
{
	unsigned char codes[frame_bytes];

	get_savefilename();
	load_this_frame(); /* anew: the file may have changed since the last redraw */
	classify_frame(this_frame, that_frame, codes);
	draw_screen();
	if (!write_frame_file(file2save, codes))
		die_horribly(err_write);
	printf("%s\n", batch_flags().c_str()); /* to convert a whole video the same way */
	fflush(stdout);
}
