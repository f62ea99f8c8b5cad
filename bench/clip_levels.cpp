/*
 * How far the preview clip strays from the frame files it shows: the frames of
 * a stream file (the batch's --stream output) painted in the preview colours,
 * each pixel a 4 x 4 block, against the clip decoded to rgb24 on standard input
 * (ffmpeg -threads 1 -i clip.preview.mp4 -f rawvideo -pix_fmt rgb24 -).  Prints
 * the largest channel difference over every pixel of every frame, the frame it
 * is in, and how many frames stray more than 3 levels, what the trip through
 * YUV alone costs.
 *
 *   clip_levels STREAM.pgf CLIP_WIDTH LEFT     (LEFT: 160 for --preview=side, else 0)
 */
#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "converter.h"
#include "frame_file.h"

int main(int argc, char **argv)
{
	if (argc != 4)
		return fprintf(stderr, "usage: clip_levels STREAM.pgf CLIP_WIDTH LEFT\n"), 2;
	install_allegro(SYSTEM_NONE, &errno, atexit);
	set_color_depth(32);
	setup_prop_colors();
	FILE *stream = fopen(argv[1], "rb");
	if (!stream)
		return perror(argv[1]), 1;
	const int w = atoi(argv[2]), left = atoi(argv[3]) * 4, h = frame_height * 4;
	std::vector<unsigned char> codes(frame_bytes), got(size_t(w) * h * 3);
	BITMAP *preview = create_bitmap_ex(32, frame_width, frame_height);
	int worst = 0, worst_frame = 0, over_3 = 0, n = 0;
	while (fread(codes.data(), 1, codes.size(), stream) == codes.size()) {
		if (fread(got.data(), 1, got.size(), stdin) != got.size())
			return fprintf(stderr, "the clip has %d frames, the stream more\n", n), 1;
		n++;
		paint_codes(codes.data(), preview);
		int most = 0;
		for (int y = 0; y < h; y++)
			for (int x = 0; x < frame_width * 4; x++) {
				int c = getpixel(preview, x / 4, y / 4);
				const unsigned char *px = &got[(size_t(y) * w + left + x) * 3];
				most = std::max({most, abs(px[0] - getr32(c)), abs(px[1] - getg32(c)), abs(px[2] - getb32(c))});
			}
		over_3 += most > 3;
		if (most > worst)
			worst = most, worst_frame = n;
	}
	printf("%d frames, at most %d levels (frame %d), %d frames over 3\n", n, worst, worst_frame, over_3);
	return 0;
}
END_OF_MAIN()
