// Videos through the batch converter, run as users run it.  The oracle for every
// frame is the PNG route: the ffmpeg program extracts the frames as PNGs, the batch
// converter converts those, and a video must give the same files byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "batch_run.h"
#include "support.h"
#include "video.h"

static_assert(decoding_threads == ffmpeg_decoding_threads, "the ffmpeg program decodes as the batch does");

namespace {


void remove_tree(const std::string &path)
{
	system(("rm -rf '" + path + "'").c_str());
}

const std::vector<std::string> settings = {"--hue", "200", "--saturation", "20", "--black-level", "150"};

struct Video : ::testing::Test {
	scratch tmp;
	~Video() override { remove_tree(tmp.dir); mkdir(tmp.dir.c_str(), 0700); }

	// The frames of the PNG route: ffmpeg_args extract PNGs, the batch converts
	// them (their folder as its argument).  Each frame file's bytes, in order.
	std::vector<bytes> png_route(const std::string &ffmpeg_args)
	{
		std::string pngs = tmp.path("pngs"), out = tmp.path("from-pngs");
		remove_tree(pngs);
		remove_tree(out);
		mkdir(pngs.c_str(), 0777);
		EXPECT_TRUE(ffmpeg(ffmpeg_args + " " + pngs + "/f%06d.png")) << ffmpeg_args;
		std::vector<std::string> args = settings;
		args.insert(args.end(), {"--quiet", "-o", out, pngs});
		result r = run_batch(args);
		EXPECT_EQ(r.status, 0) << r.err;
		std::vector<bytes> frames;
		for (const std::string &n : names_in(out))
			frames.push_back(read_file(out + "/" + n));
		return frames;
	}

	// The frames the batch writes for the video, with these extra flags (what it
	// said into *err).
	std::vector<bytes> video_route(const std::string &clip, std::vector<std::string> flags, std::string *err = nullptr)
	{
		std::string out = tmp.path("from-video");
		remove_tree(out);
		std::vector<std::string> args = settings;
		args.insert(args.end(), flags.begin(), flags.end());
		args.insert(args.end(), {"--quiet", "-o", out, clip});
		result r = run_batch(args);
		EXPECT_EQ(r.status, 0) << r.err;
		if (err)
			*err = r.err;
		std::string stem = clip.substr(clip.rfind('/') + 1);
		stem = stem.substr(0, stem.rfind('.'));
		std::vector<bytes> frames;
		std::vector<std::string> names = names_in(out + "/" + stem);
		for (size_t i = 0; i < names.size(); i++) {
			char want[32];
			snprintf(want, sizeof want, "%06zu.pgf", i + 1);
			EXPECT_EQ(names[i], want);
			frames.push_back(read_file(out + "/" + stem + "/" + names[i]));
		}
		EXPECT_EQ(names_in(out).size(), 1u) << "only the frame folder, no temporaries";
		return frames;
	}

	// a clip made from lavfi source with these output options, in tmp: the ffmpeg
	// program makes each such clip once for all the tests
	std::string clip(const std::string &name, const std::string &source, const std::string &opts)
	{
		static scratch made;                               // removed when the tests end
		static std::map<std::string, std::string> recipes; // name, source, options: the clip in made
		std::string &kept = recipes[name + "\n" + source + "\n" + opts];
		if (kept.empty()) {
			kept = made.path(std::to_string(recipes.size()) + "-" + name);
			EXPECT_TRUE(ffmpeg("-f lavfi -i " + source + " " + opts + " " + kept)) << name;
		}
		std::string path = tmp.path(name);
		write_file(path, read_file(kept));
		return path;
	}
};

// the clip with 8 bytes flipped at 60% of it: a picture the decoder conceals
bytes hit_at_60(bytes b)
{
	for (size_t i = 0; i < 8; i++)
		b[b.size() * 6 / 10 + i] ^= 0xff;
	return b;
}

void expect_same_frames(const std::vector<bytes> &want, const std::vector<bytes> &got, const std::string &what)
{
	ASSERT_GT(want.size(), 0u) << what;
	ASSERT_EQ(got.size(), want.size()) << what;
	for (size_t i = 0; i < want.size(); i++) {
		ASSERT_EQ(got[i].size(), 15360u) << what << " frame " << i + 1;
		EXPECT_TRUE(got[i] == want[i]) << what << ": frame " << i + 1 << " differs";
	}
}

TEST_F(Video, EachFrameIsThatOfTheExtractedPng)
{
	// testsrc2 rounds its size to even: an odd one is cropped from it in RGB
	const char *odd = "testsrc2=size=322x204:rate=10,format=rgb24,crop=321:203:0:0";
	const char *tall = "testsrc2=size=120x400:rate=10";
	struct {
		const char *name, *source, *opts;
		int turn; /* degrees of its display matrix, put in by remuxing */
	} clips[] = {
		// name               source                           output options                          turn
		{"h264.mp4",          "testsrc2=size=64x48:rate=10",   "-t 1 -c:v libx264 -pix_fmt yuv420p",   0},
		{"odd.mkv",           odd,                             "-t 1 -c:v ffv1 -pix_fmt yuv420p",      0},
		{"anim.gif",          "testsrc2=size=90x50:rate=10",   "-t 1",                                 0},
		{"deep.mkv",          "testsrc2=size=64x48:rate=10",   "-t 1 -c:v ffv1 -pix_fmt yuv444p10le",  0},
		{"grey.mkv",          "testsrc2=size=64x48:rate=10",   "-t 1 -c:v ffv1 -pix_fmt gray",         0},
		{"alpha.mkv",         "testsrc2=size=64x48:rate=10",   "-t 1 -c:v ffv1 -pix_fmt yuva420p",     0},
		{"mandel.webm",       "mandelbrot=size=96x64:rate=8",  "-t 1 -c:v libvpx -b:v 200k",           0},
		// gaps and overlaps in time: the ffmpeg program repeats and drops frames
		{"uneven.mkv",        "testsrc2=size=64x48:rate=10",
		 "-t 2 -vf setpts='PTS+if(gte(N\\,5)\\,0.35/TB\\,0)-if(gte(N\\,12)\\,0.17/TB\\,0)' -fps_mode vfr -c:v ffv1", 0},
		// turned by its display matrix
		{"turned.mp4",        "testsrc2=size=64x48:rate=10",   "-t 1 -c:v libx264",                    90},
		{"upside.mp4",        "testsrc2=size=64x48:rate=10",   "-t 1 -c:v libx264",                    180},
		{"slanted.mp4",       "testsrc2=size=64x48:rate=10",   "-t 1 -c:v libx264",                    30},
		// pictures four times as tall as the sampled rows and more, in each way of
		// laying out their rows
		{"tall.mp4",          tall,                            "-t 1 -c:v libx264 -pix_fmt yuv420p",   0},
		{"tall422.mkv",       tall,                            "-t 1 -c:v ffv1 -pix_fmt yuv422p",      0},
		{"tall10.mkv",        tall,                            "-t 1 -c:v ffv1 -pix_fmt yuv420p10le",  0},
		{"tallnv12.nut",      tall,                            "-t 1 -c:v rawvideo -pix_fmt nv12",     0},
		{"tallgbr.mkv",       tall,                            "-t 1 -c:v ffv1 -pix_fmt gbrp",         0},
		{"tallfull.avi",      tall,                            "-t 1 -c:v mjpeg -pix_fmt yuvj420p",    0},
		{"tall410.nut",       "testsrc2=size=120x800:rate=10", "-t 0.3 -c:v rawvideo -pix_fmt yuv410p", 0},
		{"tallodd.mkv",       "testsrc2=size=122x404:rate=10,format=rgb24,crop=121:403:0:0",
		 "-t 1 -c:v ffv1 -pix_fmt yuv420p",                                                            0},
		{"tallturned.mp4",    tall,                            "-t 1 -c:v libx264",                    270},
	};
	for (const auto &c : clips) {
		std::string path = clip(c.name, c.source, c.opts);
		if (c.turn) {
			std::string plain = path + ".plain.mp4";
			ASSERT_EQ(rename(path.c_str(), plain.c_str()), 0);
			ASSERT_TRUE(ffmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=" + std::to_string(c.turn) +
					   " " + path));
			unlink(plain.c_str());
		}
		expect_same_frames(png_route("-i " + path), video_route(path, {}), c.name);
	}
}

TEST_F(Video, ChosenFramesAreThoseFfmpegChooses)
{
	// B-frames, and a sound track (the ffmpeg program then repeats a late first frame)
	std::string plain = clip("plain.mp4", "testsrc2=size=96x54:rate=25", "-t 2 -c:v libx264 -bf 3"); // 16:9
	std::string sound = tmp.path("sound.mp4");
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -c:a aac " +
			   sound));
	std::string uneven = clip("uneven.mkv", "testsrc2=size=64x48:rate=10",
				  "-t 2 -vf setpts='PTS+if(gte(N\\,5)\\,0.35/TB\\,0)' -fps_mode vfr -c:v ffv1");
	std::string tall = clip("tall.mp4", "testsrc2=size=120x400:rate=25", "-t 2 -c:v libx264");
	struct {
		std::string clip, ffmpeg_in, ffmpeg_out;
		std::vector<std::string> flags;
	} cases[] = {
		// clip   before -i           after -i                                 our flags
		{plain,  "",                 "-vf fps=7",                              {"--fps", "7"}},
		{plain,  "",                 "-vf fps=30000/1001",                     {"--fps", "30000/1001"}},
		{plain,  "-ss 0.5",          "",                                       {"--start", "0.5"}},
		{plain,  "-t 0.7",           "",                                       {"--duration", "0.7"}},
		{plain,  "-ss 0.3 -t 1.1",   "-vf fps=7,crop=40:30:3:5",
		 {"--fps", "7", "--start", "0.3", "--duration", "1.1", "--filter", "crop=40:30:3:5"}},
		{plain,  "",                 "-vf crop=ih*5/3:ih,eq=brightness=0.2",    {"--filter", "crop=ih*5/3:ih,eq=brightness=0.2"}},
		{plain,  "",                 "-vf scale=100:80",                       {"--filter", "scale=100:80"}},
		{sound,  "-ss 0.5",          "-vf fps=11",                             {"--start", "0.5", "--fps", "11"}},
		{sound,  "-ss 0.5",          "",                                       {"--start", "0.5"}},
		{uneven, "",                 "-vf fps=13",                             {"--fps", "13"}},
		{uneven, "-ss 0.45",         "",                                       {"--start", "0.45"}},
		{tall,   "-ss 0.3 -t 1.1",   "-vf fps=7",                              {"--fps", "7", "--start", "0.3", "--duration", "1.1"}},
		{tall,   "",                 "-vf crop=100:390:3:5",                   {"--filter", "crop=100:390:3:5"}},
	};
	for (const auto &c : cases) {
		std::string what = c.clip + " " + c.ffmpeg_in + " / " + c.ffmpeg_out;
		expect_same_frames(png_route(c.ffmpeg_in + " -i " + c.clip + " " + c.ffmpeg_out),
				   video_route(c.clip, c.flags), what);
	}
}

// Deep pictures (more than 8 bits a channel, or 4:4:4) 640 wide and more go to
// several converters in turn, given their sampled columns: the frames in order,
// those the ffmpeg program extracts, chosen, repeated and joined as there.
TEST_F(Video, DeepPicturesConvertedInTurnAreThoseFfmpegExtracts)
{
	std::string prores = clip("deep.mov", "testsrc2=size=640x400:rate=25", "-t 1 -c:v prores_ks -pix_fmt yuv422p10le");
	std::string wide10 = clip("wide10.mp4", "mandelbrot=size=656x200:rate=25", "-t 1 -c:v libx264 -pix_fmt yuv420p10le");
	std::string wide444 = clip("wide444.mp4", "testsrc2=size=642x120:rate=25", "-t 1 -c:v libx264 -pix_fmt yuv444p");
	// 10-bit 4:2:0 tall enough for a window of rows around each sampled one
	std::string tall10 = clip("tall10.mp4", "mandelbrot=size=648x1040:rate=25", "-t 0.4 -c:v libx264 -pix_fmt yuv420p10le");
	std::string narrow10 = clip("narrow10.mp4", "testsrc2=size=200x1040:rate=25", "-t 0.4 -c:v libx264 -pix_fmt yuv420p10le");
	// the same size in 8 bits, then in 10, and the other way round
	std::string eight = clip("eight.ts", "testsrc2=size=640x200:rate=25", "-t 0.6 -c:v libx264 -pix_fmt yuv420p");
	std::string ten = clip("ten.ts", "mandelbrot=size=640x200:rate=25",
			       "-t 0.6 -output_ts_offset 0.68 -c:v libx264 -pix_fmt yuv420p10le");
	std::string ten_first = clip("ten-first.ts", "mandelbrot=size=640x200:rate=25", "-t 0.6 -c:v libx264 -pix_fmt yuv420p10le");
	std::string eight_later = clip("eight-later.ts", "testsrc2=size=640x200:rate=25",
				       "-t 0.6 -output_ts_offset 0.68 -c:v libx264 -pix_fmt yuv420p");
	std::string up = tmp.path("up.ts"), down = tmp.path("down.ts");
	bytes a = read_file(eight), b = read_file(ten);
	a.insert(a.end(), b.begin(), b.end());
	write_file(up, a);
	a = read_file(ten_first), b = read_file(eight_later);
	a.insert(a.end(), b.begin(), b.end());
	write_file(down, a);
	struct {
		std::string clip, ffmpeg_in, ffmpeg_out;
		std::vector<std::string> flags;
	} cases[] = {
		// clip   before -i           after -i        our flags
		{prores,  "",                 "",             {}},
		{prores,  "-ss 0.3 -t 0.5",   "-vf fps=7",    {"--fps", "7", "--start", "0.3", "--duration", "0.5"}},
		{wide10,  "",                 "",             {}},
		{wide10,  "",                 "-vf fps=60",   {"--fps", "60"}},
		{wide444, "",                 "",             {}},
		{tall10,  "",                 "",             {}},
		{narrow10, "",                "",             {}},
		{up,      "",                 "",             {}},
		{down,    "",                 "",             {}},
	};
	for (const auto &c : cases) {
		std::string what = c.clip + " " + c.ffmpeg_in + " / " + c.ffmpeg_out;
		expect_same_frames(png_route(c.ffmpeg_in + " -i " + c.clip + " " + c.ffmpeg_out),
				   video_route(c.clip, c.flags), what);
	}
}

// Recordings as they come: seeks into MPEG-TS and MPEG-PS, a capture cut
// mid-GOP, damage, parts of two sizes joined: the frames the ffmpeg program
// extracts, and a line of the decoding errors it conceals.
TEST_F(Video, RecordingsGiveTheFramesFfmpegExtracts)
{
	const std::string h264 = "-c:v libx264 -g 50 -pix_fmt yuv420p"; // a keyframe every 2 s
	std::string ts = clip("rec.ts", "testsrc2=size=96x64:rate=25", "-t 4 " + h264);
	std::string ps = clip("rec.vob", "testsrc2=size=96x64:rate=25", "-t 4 " + h264 + " -f vob");
	std::string sound = tmp.path("sound.ts");
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine -t 4 " + h264 + " -c:a mp2 " + sound));
	// the capture began on a packet boundary 30% into the recording
	bytes whole = read_file(ts);
	std::string midgop = tmp.path("midgop.ts");
	write_file(midgop, bytes(whole.begin() + whole.size() / 188 * 3 / 10 * 188, whole.end()));
	// bytes flipped at 60% of an mp4
	std::string mp4 = clip("hit.mp4", "testsrc2=size=96x64:rate=25", "-t 6 " + h264), hit = tmp.path("hit2.mp4");
	write_file(hit, hit_at_60(read_file(mp4)));
	// 1.2 s at 320 x 192, then 1.2 s at 640 x 480: its times going on, or starting again
	std::string small = clip("small.ts", "testsrc2=size=320x192:rate=25", "-t 1.2 " + h264);
	std::string big = clip("big.ts", "mandelbrot=size=640x480:rate=25", "-t 1.2 " + h264);
	std::string later = clip("later.ts", "mandelbrot=size=640x480:rate=25", "-t 1.2 -output_ts_offset 1.28 " + h264);
	std::string sizes = tmp.path("sizes.ts"), again = tmp.path("again.ts");
	bytes a = read_file(small), b = read_file(later), c = read_file(big);
	a.insert(a.end(), b.begin(), b.end());
	write_file(sizes, a);
	a.resize(a.size() - b.size());
	a.insert(a.end(), c.begin(), c.end());
	write_file(again, a);
	// pictures tall enough for the sampled rows alone, then the same size in 4:4:4
	std::string tall = clip("tall.ts", "testsrc2=size=120x400:rate=25", "-t 1 " + h264);
	std::string tall444 = clip("tall444.ts", "mandelbrot=size=120x400:rate=25",
				   "-t 1 -output_ts_offset 1.08 -c:v libx264 -pix_fmt yuv444p");
	std::string formats = tmp.path("formats.ts");
	a = read_file(tall), b = read_file(tall444);
	a.insert(a.end(), b.begin(), b.end());
	write_file(formats, a);

	struct {
		std::string clip, ffmpeg_in, ffmpeg_out;
		std::vector<std::string> flags;
		int errors; // the batch tells of decoding errors: 1 yes, 0 no, -1 as the decoder finds
	} cases[] = {
		// clip    before -i           after -i       our flags                                      errors
		{ts,       "-ss 1",            "",            {"--start", "1"},                               -1},
		{ts,       "-ss 1.3 -t 1",     "",            {"--start", "1.3", "--duration", "1"},          -1},
		{ts,       "-ss 0.5",          "-vf fps=7",   {"--start", "0.5", "--fps", "7"},               -1},
		{ps,       "-ss 1",            "",            {"--start", "1"},                               -1},
		{ps,       "-ss 1.5 -t 1",     "",            {"--start", "1.5", "--duration", "1"},          -1},
		{sound,    "-ss 1.5",          "",            {"--start", "1.5"},                             -1},
		{midgop,   "",                 "",            {},                                             -1},
		{hit,      "",                 "",            {},                                             1},
		{sizes,    "",                 "",            {},                                             0},
		{sizes,    "",                 "-vf fps=7",   {"--fps", "7"},                                 0},
		{sizes,    "",                 "-vf crop=100:80:3:5", {"--filter", "crop=100:80:3:5"},        0},
		// --duration counts on over the new size (ffmpeg's own -t as an input
		// option starts again there; as an output option it does not)
		{sizes,    "",                 "-t 2",        {"--duration", "2"},                            0},
		{again,    "",                 "",            {},                                             0},
		{formats,  "",                 "",            {},                                             0},
	};
	for (const auto &k : cases) {
		std::string what = k.clip + " " + k.ffmpeg_in + " / " + k.ffmpeg_out, err;
		std::vector<bytes> got = video_route(k.clip, k.flags, &err);
		expect_same_frames(png_route(k.ffmpeg_in + " -i " + k.clip + " " + k.ffmpeg_out), got, what);
		bool told = err.find(k.clip + ": ") != std::string::npos && err.find(" decoding error") != std::string::npos;
		if (k.errors >= 0) {
			EXPECT_EQ(told, k.errors == 1) << what << ":\n" << err;
		}
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), told ? 2 : 1) << "the flicker line, the errors':\n" << err;
	}
	// The damage is placed where it is (at about 60% of 150 frames), with the
	// decoder's reason; and the same on any number of cores: the same frames, the
	// same line.
	std::string err;
	std::vector<bytes> all = video_route(hit, {}, &err);
	size_t line = err.find(hit + ": ");
	line = err.find(hit + ": ", line + 1); // after the flicker line
	ASSERT_NE(line, std::string::npos) << err;
	std::string told = err.substr(line, err.find('\n', line) - line);
	std::smatch m;
	ASSERT_TRUE(std::regex_match(told, m, std::regex(".*: (1 decoding error|[0-9]+ decoding errors, the first) at frame "
							 "([0-9]+) \\(([0-9.]+) s\\): .+")))
		<< told;
	long frame = std::stol(m[2]);
	EXPECT_GT(frame, 70) << told;
	EXPECT_LT(frame, 100) << told;
	EXPECT_NEAR(std::stod(m[3]), (frame - 1) / 25.0, 1e-9) << told;
	cpu_set_t every, one;
	ASSERT_EQ(sched_getaffinity(0, sizeof every, &every), 0);
	CPU_ZERO(&one);
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &every)) {
			CPU_SET(c, &one);
			break;
		}
	ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // the batch inherits it
	std::vector<bytes> single = video_route(hit, {"-j", "1"}, &err);
	sched_setaffinity(0, sizeof every, &every);
	EXPECT_NE(err.find(told + "\n"), std::string::npos) << "on one core:\n" << err << "on all:\n" << told;
	EXPECT_TRUE(single == all) << "the frames differ on one core";
}

// --strict: a decoding error fails the video, and an earlier result stays.
TEST_F(Video, StrictFailsAtADecodingError)
{
	std::string mp4 = clip("hit.mp4", "testsrc2=size=96x64:rate=25", "-t 6 -c:v libx264 -g 50 -pix_fmt yuv420p");
	write_file(mp4, hit_at_60(read_file(mp4)));
	std::string out = tmp.path("out");
	result r = run_batch({"--quiet", "-o", out, mp4});
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(names_in(out + "/hit").size(), 150u);
	bytes first = read_file(out + "/hit/000150.pgf");
	r = run_batch({"--quiet", "--strict", "-o", out, mp4});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(mp4 + ": damaged: decoding error at frame "), std::string::npos) << r.err;
	EXPECT_TRUE(std::regex_search(r.err, std::regex("damaged: decoding error at frame [0-9]+ \\([0-9.]+ s\\): [^\n]+")))
		<< r.err;
	EXPECT_NE(r.err.find("before it not kept: " + out + "/hit is left as it was"), std::string::npos) << r.err;
	EXPECT_EQ(names_in(out + "/hit").size(), 150u);
	EXPECT_TRUE(read_file(out + "/hit/000150.pgf") == first);
	EXPECT_EQ(names_in(out), std::vector<std::string>{"hit"});
	// a clean clip is no different under --strict
	std::string clean = clip("clean.mp4", "testsrc2=size=96x64:rate=25", "-t 1 -c:v libx264");
	EXPECT_EQ(run_batch({"--quiet", "--strict", "-o", out, clean}).status, 0);
}

// A filter that changes the rate: the preview clip, the progress total and the
// report's times follow the frames it gives.
TEST_F(Video, TheConvertedRateIsTheGraphs)
{
	std::string path = clip("r.mkv", "testsrc2=size=64x48:rate=25", "-t 4 -c:v ffv1");
	std::string out = tmp.path("out"), csv = tmp.path("r.csv");
	expect_same_frames(png_route("-i " + path + " -vf fps=5"), video_route(path, {"--filter", "fps=5"}), "fps=5");
	result r = run_batch({"--filter", "fps=5", "--preview", "--report", csv, "-o", out, path});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find(path + ": 0 of 20 frames"), std::string::npos) << r.err;
	bytes rows = read_file(csv);
	EXPECT_NE(std::string(rows.begin(), rows.end()).find(path + ",20,3.800,"), std::string::npos);
	std::string probe = tmp.path("probe.txt");
	ASSERT_EQ(system(("ffprobe -v error -count_frames -show_entries stream=r_frame_rate,nb_read_frames -of csv=p=0 " +
			  out + "/r.preview.mp4 > " + probe).c_str()), 0);
	bytes said = read_file(probe);
	EXPECT_EQ(std::string(said.begin(), said.end()), "5/1,20\n");
}

// How the frames end comes as a kind beside its words: the end of the video, a
// chosen part with nothing in it, a start past the end, damage under --strict.
// A caller handed the frames a few at a time gets every one, and the same end
// (50 and 150 frames: the last few fewer than it is handed at once).
TEST_F(Video, TheReaderSaysHowTheFramesEnded)
{
	std::string plain = clip("ends.mkv", "testsrc2=size=64x48:rate=25", "-t 2 -c:v ffv1");
	std::string hit = clip("ends.mp4", "testsrc2=size=96x64:rate=25", "-t 6 -c:v libx264 -g 50 -pix_fmt yuv420p");
	write_file(hit, hit_at_60(read_file(hit)));
	struct {
		const char *what;
		std::string path;
		double start;
		bool strict;
		video_end end;
		const char *said; // what why starts with
	} cases[] = {
		{"the whole clip",        plain, 0,   false, video_end::complete, ""},
		{"a start past its end",  plain, 5,   false, video_end::past_end, "--start 5 is past the end of ends.mkv"},
		{"damage under --strict", hit,   0,   true,  video_end::damaged,  "damaged: decoding error at frame "},
		{"damage without it",     hit,   0,   false, video_end::complete, ""},
	};
	for (const auto &c : cases) {
		int64_t one_by_one = -1;
		for (int batch : {1, 4, 8}) {
			video_choice choice;
			choice.start = c.start, choice.strict = c.strict, choice.batch = batch;
			std::string why;
			video_reader *r = open_video(c.path, choice, why);
			ASSERT_TRUE(r) << c.what << ": " << why;
			auto f = std::make_unique<video_frame>();
			video_end end;
			int64_t n = 0;
			while ((end = next_video_frame(r, *f, why)) == video_end::frame)
				EXPECT_EQ(f->number, ++n) << c.what << ", " << batch << " at once";
			close_video(r);
			EXPECT_EQ(int(end), int(c.end)) << c.what << ", " << batch << " at once: " << why;
			EXPECT_EQ(why.rfind(c.said, 0), 0u) << c.what << ": " << why;
			EXPECT_EQ(why.empty(), c.end == video_end::complete) << c.what << ": " << why;
			if (one_by_one < 0)
				one_by_one = n;
			EXPECT_EQ(n, one_by_one) << c.what << ", " << batch << " at once";
		}
		if (c.end == video_end::complete) {
			EXPECT_EQ(one_by_one, c.path == plain ? 50 : 150) << c.what;
		}
	}
}

// The reader one frame at a time gives the frames the batch writes, numbered as
// it numbers them, at the rate of the graph.
TEST_F(Video, TheReaderHandsOverTheFramesOneByOne)
{
	std::string path = clip("r.mkv", "testsrc2=size=64x48:rate=25", "-t 4 -c:v ffv1");
	video_choice c;
	c.filter = "fps=5";
	std::string why;
	video_reader *r = open_video(path, c, why);
	ASSERT_TRUE(r) << why;
	video_info info = video_info_of(r);
	EXPECT_EQ(info.rate_num, 5);
	EXPECT_EQ(info.rate_den, 1);
	EXPECT_EQ(info.expected, 20);
	auto f = std::make_unique<video_frame>();
	int64_t n = 0;
	while (next_video_frame(r, *f, why) == video_end::frame) {
		n++;
		EXPECT_EQ(f->number, n);
		EXPECT_NEAR(f->time, (n - 1) / 5.0, 1e-9);
	}
	EXPECT_EQ(why, "");
	close_video(r);
	EXPECT_EQ(n, int64_t(video_route(path, {"--filter", "fps=5"}).size()));
}

// A container that claims too short a length: no total below the frames done.
TEST_F(Video, ProgressHasNoTotalBelowTheFramesDone)
{
	std::string path = clip("short.mkv", "testsrc2=size=64x48:rate=25", "-t 2 -c:v ffv1");
	bytes file = read_file(path);
	const unsigned char duration[] = {0x44, 0x89, 0x88}; // the segment's Duration, 8 bytes, in ms
	auto at = std::search(file.begin(), file.end(), duration, duration + 3);
	ASSERT_NE(at, file.end());
	const unsigned char hundred_ms[] = {0x40, 0x59, 0, 0, 0, 0, 0, 0}; // 100.0
	std::copy(hundred_ms, hundred_ms + 8, at + 3);
	write_file(path, file);
	struct counting : video_sink {
		std::vector<std::pair<int64_t, int64_t>> said;
		std::string begin(int, int) override { return ""; }
		std::string frame(const video_frame &) override { return ""; }
		std::string finish(int64_t) override { return ""; }
		void progress(int64_t done, int64_t expected) override { said.push_back({done, expected}); }
	} sink;
	video_result r = read_video(path, video_choice(), sink);
	ASSERT_EQ(r.why, "");
	EXPECT_EQ(r.frames, 50);
	ASSERT_EQ(sink.said.size(), 51u);
	EXPECT_EQ(sink.said[0], std::make_pair(int64_t(0), int64_t(3))) << "the claim, while it holds";
	for (const auto &s : sink.said) // the claim, or none: never an invented total
		EXPECT_TRUE(s.second == 0 || (s.second == 3 && s.first <= 3)) << s.first << "/" << s.second;
	EXPECT_EQ(sink.said.back(), std::make_pair(int64_t(50), int64_t(0)));
}

// A video of unknown length shows the frames done, with no total.
TEST_F(Video, ProgressOfUnknownLengthHasNoTotal)
{
	std::string path = clip("raw.h264", "testsrc2=size=64x48:rate=25", "-t 2 -c:v libx264");
	result r = run_batch({"-o", tmp.path("out"), path});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find(path + ": 0 frames, "), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find(path + ": 0 of"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(path + ": 50 frames, converted in "), std::string::npos) << r.err;
	EXPECT_EQ(names_in(tmp.path("out/raw")).size(), 50u);
}

TEST_F(Video, StreamHoldsAllFramesBackToBack)
{
	std::string path = clip("s.mkv", "testsrc2=size=64x48:rate=10", "-t 1 -c:v ffv1");
	std::vector<bytes> frames = video_route(path, {});
	std::string out = tmp.path("stream");
	std::vector<std::string> args = settings;
	args.insert(args.end(), {"--stream", "--quiet", "-o", out, path});
	result r = run_batch(args);
	ASSERT_EQ(r.status, 0) << r.err;
	bytes all;
	for (const bytes &f : frames)
		all.insert(all.end(), f.begin(), f.end());
	EXPECT_EQ(all.size(), 10u * 15360);
	EXPECT_TRUE(read_file(out + "/s.pgf") == all);
	EXPECT_EQ(names_in(out), std::vector<std::string>{"s.pgf"});
}

TEST_F(Video, BadVideosFailAloneAndNothingIsLost)
{
	std::string good = clip("good.mkv", "testsrc2=size=64x48:rate=25", "-t 2 -c:v libx264");
	bytes whole = read_file(good);
	write_file(tmp.path("notes.txt"), bytes{'h', 'e', 'l', 'l', 'o', '\n'});
	write_file(tmp.path("cut.mkv"), bytes(whole.begin(), whole.begin() + whole.size() * 2 / 3));
	write_file(tmp.path("empty.mp4"), {});
	std::string out = tmp.path("out");
	// an earlier run's frames, and a folder of the user's that happens to share a stem
	mkdir(out.c_str(), 0777);
	mkdir((out + "/cut").c_str(), 0777);
	write_file(out + "/cut/000001.pgf", bytes(15360, 7));
	mkdir((out + "/mine").c_str(), 0777);
	write_file(out + "/mine/holiday.jpg", bytes{1, 2, 3});
	std::string mine = tmp.path("mine.mkv");
	ASSERT_EQ(link(good.c_str(), mine.c_str()), 0);

	result r = run_batch({"-o", out, tmp.path("notes.txt"), tmp.path("cut.mkv"), tmp.path("empty.mp4"), mine, good});
	EXPECT_EQ(r.status, 1);
	for (const char *name : {"notes.txt", "cut.mkv", "empty.mp4", "mine.mkv"})
		EXPECT_NE(r.err.find(tmp.path(name) + ": "), std::string::npos) << name << " has its line:\n" << r.err;
	EXPECT_NE(r.err.find("notes.txt: cannot read it as a video: Invalid data"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("holds more than frames (holiday.jpg)"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("4 of 5 files failed"), std::string::npos) << r.err;
	// the good one is there; the user's folder and the earlier frames are as they were
	EXPECT_EQ(names_in(out + "/good").size(), 50u);
	EXPECT_EQ(names_in(out + "/mine"), std::vector<std::string>{"holiday.jpg"});
	EXPECT_TRUE(read_file(out + "/cut/000001.pgf") == bytes(15360, 7));
	EXPECT_EQ(names_in(out + "/cut"), std::vector<std::string>{"000001.pgf"});
	EXPECT_NE(r.err.find("before it not kept: " + out + "/cut is left as it was"), std::string::npos) << r.err;
	EXPECT_EQ(names_in(out), (std::vector<std::string>{"cut", "good", "mine"})) << "no temporaries";

	// with nothing in the way the frames before the damage are kept, and counted
	remove_tree(out + "/cut");
	r = run_batch({"-o", out, tmp.path("cut.mkv")});
	EXPECT_EQ(r.status, 1);
	size_t kept = names_in(out + "/cut").size();
	EXPECT_GT(kept, 0u);
	EXPECT_LT(kept, 50u);
	EXPECT_NE(r.err.find(std::to_string(kept) + " frames before it kept in " + out + "/cut"), std::string::npos)
		<< r.err;

	// the frames before the damage are kept, its frames in a folder or in a stream
	// alike, but a video that failed adds no rows to the report
	for (std::string target : {"/cut", "/cut.pgf"}) {
		remove_tree(out);
		std::string csv = tmp.path("flicker.csv");
		std::vector<std::string> args = {"--report", csv, "-o", out, tmp.path("cut.mkv")};
		if (target == "/cut.pgf")
			args.insert(args.begin(), "--stream");
		r = run_batch(args);
		EXPECT_EQ(r.status, 1) << target;
		EXPECT_NE(r.err.find(" before it kept in " + out + target), std::string::npos) << target << "\n" << r.err;
		bytes rows = read_file(csv);
		EXPECT_EQ(std::string(rows.begin(), rows.end()), "video,frame,time,changed,cut,error,error95,settings\n")
			<< target;
	}
}

TEST_F(Video, AnEarlierRunsFramesAreReplacedWhole)
{
	std::string path = clip("c.mkv", "testsrc2=size=64x48:rate=10", "-t 1 -c:v ffv1");
	std::string out = tmp.path("out");
	ASSERT_EQ(run_batch({"--quiet", "--fps", "20", "--preview", "-o", out, path}).status, 0);
	ASSERT_EQ(names_in(out + "/c").size(), 20u);
	write_file(out + "/c/000021.pgf", bytes(15360, 1)); // an older run's frame past the new ones
	write_file(out + "/c.sheet.png", bytes{1});          // and an older sheet
	result r = run_batch({"--quiet", "-o", out, path});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> names = names_in(out + "/c");
	ASSERT_EQ(names.size(), 10u) << "no stale frames";
	EXPECT_EQ(names.back(), "000010.pgf");
	EXPECT_EQ(names_in(out), (std::vector<std::string>{"c", "c.preview.mp4", "c.sheet.png"}));
	EXPECT_NE(r.err.find("2 previews in " + out + " are from an earlier run and no longer show the frames: " + out +
			     "/c.preview.mp4, " + out + "/c.sheet.png\n"), std::string::npos) << r.err;
}

TEST_F(Video, StopSignalsLeaveNoTemporariesAndTheEarlierFrames)
{
	// long enough to be stopped in the middle: 4000 frames with their previews
	std::string path = clip("long.mkv", "testsrc2=size=64x48:rate=100", "-t 40 -c:v ffv1");
	std::string out = tmp.path("out");
	mkdir(out.c_str(), 0777);
	mkdir((out + "/long").c_str(), 0777);
	write_file(out + "/long/000001.pgf", bytes(15360, 9));
	for (int sig : {SIGINT, SIGTERM}) {
		std::chrono::steady_clock::time_point sent;
		result r = run_batch({"--preview", "-j", "2", "-o", out, path}, [&](pid_t pid) {
			// once frames are being written, stop it
			for (int i = 0; i < 1000; i++) {
				bool writing = false;
				for (const std::string &n : names_in(out))
					writing = writing || (n.rfind(".qm-", 0) == 0 &&
							      names_in(out + "/" + n).size() > 20);
				if (writing)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			sent = std::chrono::steady_clock::now();
			kill(pid, sig);
		});
		double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
		EXPECT_EQ(r.status, 128 + sig) << r.err;
		EXPECT_LT(took, 1.0);
		EXPECT_EQ(names_in(out), std::vector<std::string>{"long"}) << "no temporaries after signal " << sig;
		EXPECT_EQ(names_in(out + "/long"), std::vector<std::string>{"000001.pgf"});
		EXPECT_TRUE(read_file(out + "/long/000001.pgf") == bytes(15360, 9));
	}
}

TEST_F(Video, ListsAndFoldersOfStills)
{
	// 30 stills named in a list read from stdin and from a file, and as their folder
	std::string stills = tmp.path("stills");
	mkdir(stills.c_str(), 0777);
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 30 -pix_fmt bgr24 " + stills + "/%03d.bmp"));
	write_file(stills + "/notes.txt", bytes{'x'}); // neither a still nor a video: skipped
	std::string list = tmp.path("list.txt");
	std::string text;
	for (int i = 30; i >= 1; i--) {
		char name[16];
		snprintf(name, sizeof name, "/%03d.bmp\n", i);
		text += stills + name;
	}
	write_file(list, bytes(text.begin(), text.end()));

	result from_folder = run_batch({"-o", tmp.path("a"), stills});
	ASSERT_EQ(from_folder.status, 0) << from_folder.err;
	result from_stdin = run_batch({"-o", tmp.path("b"), "--files-from", "-"}, nullptr, nullptr, list);
	ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
	result from_file = run_batch({"-o", tmp.path("c"), "--files-from", list});
	ASSERT_EQ(from_file.status, 0) << from_file.err;
	std::vector<std::string> names = names_in(tmp.path("a"));
	ASSERT_EQ(names.size(), 30u);
	EXPECT_EQ(names_in(tmp.path("b")), names);
	for (const std::string &n : names)
		EXPECT_TRUE(read_file(tmp.path("b/" + n)) == read_file(tmp.path("a/" + n)) &&
			    read_file(tmp.path("c/" + n)) == read_file(tmp.path("a/" + n)))
			<< n;
	std::string skipped = "quillmoss-batch: 1 file in the folders given is neither a still image nor a video: "
			      "skipped (" + stills + "/notes.txt)\n";
	EXPECT_EQ(from_folder.err.find(skipped), 0u) << from_folder.err;
	// off a terminal: a line every few seconds, not one a file
	size_t lines = std::count(from_folder.err.begin(), from_folder.err.end(), '\n');
	EXPECT_LE(lines, 3u) << "the skipped files' line and two: " << from_folder.err;
	EXPECT_NE(from_folder.err.find("30 of 30 files"), std::string::npos) << from_folder.err;
}

TEST_F(Video, ProgressCountsFramesOfTheExpected)
{
	std::string path = clip("p.mkv", "testsrc2=size=64x48:rate=10", "-t 3 -c:v ffv1");
	result r = run_batch({"-o", tmp.path("out"), path});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find(path + ": 0 of 30 frames"), std::string::npos) << r.err;
}

TEST_F(Video, BadVideoFlagsAreRefused)
{
	for (const std::vector<std::string> &flags : std::vector<std::vector<std::string>>{
		     {"--fps", "0"}, {"--fps", "fast"}, {"--start", "-1"}, {"--duration", "0"}, {"--duration", "x"},
		     {"--filter", ""}, {"--files-from", "/nonexistent/list"}}) {
		std::vector<std::string> args = flags;
		args.insert(args.end(), {"-o", tmp.path("out"), "clip.mp4"});
		result r = run_batch(args);
		EXPECT_EQ(r.status, 2) << flags[0] << " " << flags[1] << ": " << r.err;
		EXPECT_NE(r.err.find(flags[0]), std::string::npos) << r.err;
	}
	result r = run_batch({"--filter", "nosuchfilter", "-o", tmp.path("out"),
		       clip("f.mkv", "testsrc2=size=64x48:rate=10", "-t 0.5 -c:v ffv1")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot use the filter 'nosuchfilter'"), std::string::npos) << r.err;
}

} // namespace
