// Frame files given back to the batch converter: drawn as they stand, or refused
// with the size or the offset that makes them no frame file.
#include <allegro.h>
#include <gtest/gtest.h>
#include <loadpng.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch_run.h"
#include "converter.h"
#include "support.h"

namespace {

// Writes frame files into a scratch directory, runs the batch converter on them and checks its
// status, its message and the files it leaves. A frame file is a plain row of frames, each 160 x
// 96 one-byte palette codes, 15,360 bytes in all. frames_of makes such bytes from the palette, and
// colour_of leads from a code back to its colour, so the drawn PNG or the decoded clip can be
// compared pixel by pixel.
typedef std::vector<unsigned char> bytes;

// frames of palette codes in an asymmetric pattern, each frame its own
bytes frames_of(int count)
{
	// Stores codes, not palette indices: pixel (6, 1) of frame 1 takes entry 2 + 5 + 11 = 18,
	// which is code 43.
	bytes all;
	for (int k = 0; k < count; k++)
		for (int y = 0; y < 96; y++)
			for (int x = 0; x < 160; x++)
				all.push_back(static_cast<unsigned char>(prop_colors[(x / 3 + y * 5 + k * 11) % palette_size].code));
	return all;
}

// Several entries may share a code; the first is good enough, as the three with code 7 have the
// same colour.
const prop_color &colour_of(int code)
{
	for (const prop_color &p : prop_colors)
		if (p.code == code)
			return p;
	throw std::runtime_error("no such code");
}

struct Pgf : ::testing::Test {
	scratch tmp;
	static void SetUpTestSuite()
	{
		// Both helpers above read prop_colors, so it is filled once before the first test.
		setup_prop_colors();
	}
};

TEST_F(Pgf, FrameFilesDrawnOrRefused)
{
	bytes frame = frames_of(1), stream = frames_of(3), bad = frames_of(2);
	// Offset 16594 lies in the second frame, so a check of the first frame alone would miss it.
	bad[15360 + 1234] = 1; // 1 is no code
	bytes short_by_one(frame.begin(), frame.end() - 1), longer(frame);
	longer.push_back(frame[0]);
	struct {
		const char *name;
		bytes contents;
		std::vector<std::string> flags;
		const char *reason;              // null: drawn
		std::vector<std::string> writes; // in OUTDIR, beside the input
	} cases[] = {
		{"frame.pgf", frame, {"--preview"}, nullptr, {"frame.preview.png"}},
		{"stream.pgf", stream, {"--preview", "--sheet"}, nullptr, {"stream.preview.mp4", "stream.sheet.png"}},
		{"short.pgf", short_by_one, {"--preview"}, "not a frame file: its size, 15359 bytes, is no multiple of 15,360", {}},
		{"long.pgf", longer, {"--preview"}, "not a frame file: its size, 15361 bytes, is no multiple of 15,360", {}},
		{"empty.pgf", {}, {"--preview"}, "not a frame file: its size, 0 bytes, is no multiple of 15,360", {}},
		{"bad.pgf", bad, {"--preview", "--sheet"}, "not a frame file: the byte at offset 16594, 0x01, is no palette code", {}},
		{"plain.pgf", frame, {}, "a frame file is only drawn again: give --preview", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new directory for each case, so the listing below holds this case's files alone.
		scratch dir;
		write_file(dir.path(c.name), c.contents);
		std::vector<std::string> args = c.flags;
		args.insert(args.end(), {"--quiet", "-o", dir.dir, dir.path(c.name)}); // OUTDIR holds the input
		result r = run_batch(args);
		std::vector<std::string> want = c.writes;
		// The input lies in OUTDIR too; a refused case must leave nothing else there.
		want.push_back(c.name);
		std::sort(want.begin(), want.end());
		std::vector<std::string> got = dir.names();
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, want) << "only its outputs, no temporaries";
		EXPECT_EQ(read_file(dir.path(c.name)), c.contents) << "the input left as it was";
		if (c.reason) {
			EXPECT_EQ(r.status, 1);
			// The closing line break pins the end of the message, not just its start.
			EXPECT_NE(r.err.find(std::string(c.name) + ": " + c.reason + "\n"), std::string::npos) << r.err;
			continue;
		}
		ASSERT_EQ(r.status, 0) << r.err;
		if (c.contents.size() == 15360u) {
			BITMAP *png = load_png(dir.path("frame.preview.png").c_str(), nullptr);
			ASSERT_TRUE(png);
			ASSERT_EQ(png->w, 160);
			ASSERT_EQ(png->h, 96);
			for (int y = 0; y < 96; y++)
				for (int x = 0; x < 160; x++) {
					const prop_color &p = colour_of(c.contents[y * 160 + x]);
					int got = getpixel(png, x, y);
					// Both sides go through makecol, so they are compared in the same pixel
					// format.
					ASSERT_EQ(makecol(getr(got), getg(got), getb(got)), makecol(p.r, p.g, p.b)) << x << "," << y;
				}
			destroy_bitmap(png);
			continue;
		}
		std::vector<bytes> clip = decoded(dir.path("stream.preview.mp4"), 640, 384);
		ASSERT_EQ(clip.size(), 3u);
		for (int k = 0; k < 3; k++)
			for (int y = 0; y < 96; y++)
				for (int x = 0; x < 160; x++) {
					const prop_color &p = colour_of(c.contents[k * 15360 + y * 160 + x]);
					// The clip shows each code as a 4 x 4 block and the middle is sampled, away
					// from blurred edges: for x = 1, y = 0 that is pixel (6, 2), byte 3858.
					const unsigned char *got = &clip[k][((4 * y + 2) * 640 + 4 * x + 2) * 3];
					// Video coding is lossy, so a small difference is allowed.
					ASSERT_LE(abs(got[0] - p.r), 5) << k << ": " << x << "," << y;
					ASSERT_LE(abs(got[1] - p.g), 5) << k << ": " << x << "," << y;
					ASSERT_LE(abs(got[2] - p.b), 5) << k << ": " << x << "," << y;
				}
		EXPECT_GT(read_file(dir.path("stream.sheet.png")).size(), 1000u);
	}
}

} // namespace
