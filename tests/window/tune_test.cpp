// The tuner's real window in a private X server: keys typed with xdotool, the
// screen read back and compared with the frame files the batch converter writes.
#include <allegro.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "batch_run.h"
#include "images.h"
#include "converter.h"
#include "look.h"
#include "support.h"
#include "xdriver.h"

namespace {

using clock_type = std::chrono::steady_clock;
const auto patience = std::chrono::seconds(60); // any one wait, on a loaded machine under ASan

typedef std::vector<unsigned char> frame_codes;

std::string text_of(const std::string &path)
{
	std::vector<unsigned char> b = read_file(path);
	return std::string(b.begin(), b.end());
}

// One clip for every test, 16 s at 25 fps (400 frames, more than the tuner keeps
// at hand), a key frame every 2 s, and the batch's frames of it with the
// settings the tests tune with, plain and held.
struct fixture_files {
	scratch dir;
	std::string clip;
	std::vector<frame_codes> plain, held; // frames 1..400 at index 0..399
	std::vector<frame_codes> tenth;       // with --fps 10: frames 1..160
	std::string cuts_clip;                // 6 s in three scenes
	std::vector<int> cuts;                // its cuts, as the batch's report counts them
};
const char *const settings[] = {"--hue", "40", "--saturation", "10", "--black-level", "180"};
const int clip_frames = 400;

std::vector<frame_codes> batch_frames(const fixture_files &f, const std::string &out, std::vector<std::string> extra,
				     int count = clip_frames)
{
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.insert(args.end(), extra.begin(), extra.end());
	args.insert(args.end(), {"-o", f.dir.path(out), f.clip});
	result r = run_batch(args);
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<frame_codes> frames;
	for (int n = 1; n <= count; n++) {
		char name[32];
		snprintf(name, sizeof name, "/clip/%06d.pgf", n);
		frames.push_back(read_file(f.dir.path(out) + name));
	}
	return frames;
}

fixture_files &files()
{
	static fixture_files f; // removed with its folder when the tests end
	static bool made = [] {
		f.clip = f.dir.path("clip.mp4");
		std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x192:rate=25:duration=16 "
				  "-c:v libx264 -g 50 -pix_fmt yuv420p -threads 1 '" + f.clip + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
		f.plain = batch_frames(f, "plain", {});
		f.held = batch_frames(f, "held", {"--steady", "8"});
		f.tenth = batch_frames(f, "tenth", {"--fps", "10"}, 160);
		f.cuts_clip = f.dir.path("scenes.mp4");
		cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x192:rate=25:duration=2 -f lavfi -i "
		      "color=c=red:size=320x192:rate=25:duration=2 -f lavfi -i testsrc=size=320x192:rate=25:duration=2 "
		      "-filter_complex '[0][1][2]concat=n=3:v=1' -c:v libx264 -threads 1 -g 50 -pix_fmt yuv420p '" +
		      f.cuts_clip + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
		result r = run_batch({"--quiet", "--report", f.dir.path("scenes.csv"), "-o", f.dir.path("scenes"),
				      f.cuts_clip});
		EXPECT_EQ(r.status, 0) << r.err;
		std::string report = text_of(f.dir.path("scenes.csv"));
		for (size_t at = report.find('\n'); at != std::string::npos && at + 1 < report.size();
		     at = report.find('\n', at + 1)) {
			// video,frame,time,changed,cut,...: the clip's name holds no comma
			std::vector<std::string> field(1);
			for (char ch : report.substr(at + 1, report.find('\n', at + 1) - at - 1))
				if (ch == ',')
					field.emplace_back();
				else
					field.back().push_back(ch);
			if (field.size() > 4 && field[4] == "yes")
				f.cuts.push_back(atoi(field[1].c_str()));
		}
		return true;
	}();
	(void)made;
	return f;
}

struct Tuner : x_window_test {
	Tuner() : x_window_test(patience, 60) {}
	std::string out_log = tmp.path("out"), err_log = tmp.path("err");

	static void SetUpTestSuite()
	{
		allegro_init_once();
		files();
	}
	static void allegro_init_once()
	{
		static bool done = false;
		if (!done) {
			install_allegro(SYSTEM_NONE, &errno, atexit);
			set_color_depth(32);
			setup_prop_colors();
			done = true;
		}
	}
	// The library follows the pointer by its moves from where it takes it to be at
	// the start, the middle of the window (which opens at the screen's corner).
	void start(std::vector<std::string> args)
	{
		if (getenv("DISPLAY")) {
			ASSERT_EQ(system("xdotool mousemove 320 240"), 0);
		}
		int out = open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		args.insert(args.begin(), QUILLMOSS_TUNE);
		app = spawn(args, tmp.dir, out, err);
		close(out);
		close(err);
	}
	// xdotool's mouse actions, each mousemove in the 640 x 480 window's pixels
	void mouse(std::string actions)
	{
		Window root = DefaultRootWindow(x), parent, *children = nullptr, win = 0;
		unsigned count = 0;
		ASSERT_TRUE(XQueryTree(x, root, &root, &parent, &children, &count));
		for (unsigned i = 0; i < count; i++) {
			XWindowAttributes a;
			if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable && a.width == 640 &&
			    a.height == 480)
				win = children[i];
		}
		XFree(children);
		ASSERT_NE(win, 0u) << "no window";
		std::string with = "mousemove --window " + std::to_string(win) + " ";
		for (size_t at = actions.find("mousemove "); at != std::string::npos; at = actions.find("mousemove ", at + with.size()))
			actions.replace(at, 10, with);
		ASSERT_EQ(system(("xdotool " + actions).c_str()), 0) << actions;
	}
	// what a window manager sends when the window's close button is clicked
	void close_window()
	{
		Window root = DefaultRootWindow(x), parent, *children = nullptr;
		unsigned count = 0;
		ASSERT_TRUE(XQueryTree(x, root, &root, &parent, &children, &count));
		Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False), close = XInternAtom(x, "WM_DELETE_WINDOW", False);
		for (unsigned i = 0; i < count; i++) {
			XWindowAttributes a;
			if (!XGetWindowAttributes(x, children[i], &a) || a.width != 640 || a.height != 480)
				continue;
			XEvent e = {};
			e.xclient.type = ClientMessage;
			e.xclient.window = children[i];
			e.xclient.message_type = protocols;
			e.xclient.format = 32;
			e.xclient.data.l[0] = static_cast<long>(close);
			e.xclient.data.l[1] = CurrentTime;
			XSendEvent(x, children[i], False, NoEventMask, &e);
		}
		XFree(children);
		XFlush(x);
	}
};

uint32_t rgb_of(const prop_color &p)
{
	return p.r << 16 | p.g << 8 | p.b;
}

// The right preview shows these codes in the preview colours, enlarged by the window's rule.
bool shows(const pixels &s, const frame_codes &codes)
{
	if (codes.size() != 15360u)
		return false;
	uint32_t colour[256] = {};
	for (int i = palette_size - 1; i >= 0; i--)
		colour[prop_colors[i].code] = rgb_of(prop_colors[i]);
	for (int j = 0; j < 144; j++)
		for (int i = 0; i < 240; i++)
			if (s[(50 + j) * 640 + 325 + i] != colour[codes[sample_index(96, 144, j) * 160 + sample_index(160, 240, i)]])
				return false;
	return true;
}

// which of the frames the right preview shows: their numbers, from 1
std::vector<int> frames_shown(const pixels &s, const std::vector<frame_codes> &frames)
{
	std::vector<int> found;
	for (size_t k = 0; k < frames.size(); k++)
		if (shows(s, frames[k]))
			found.push_back(static_cast<int>(k + 1));
	return found;
}

std::string shown_text(const pixels &s, const std::vector<frame_codes> &frames)
{
	std::string t;
	for (int n : frames_shown(s, frames))
		t += " " + std::to_string(n);
	return t.empty() ? " none" : t;
}

// A text drawn in the default font at (x, y) in colour: the pixels it sets match
// the screen's, and the cells around them are black.
bool shows_text(const pixels &s, int x, int y, uint32_t colour, const std::string &text)
{
	BITMAP *b = create_bitmap_ex(32, 640, 480);
	clear_bitmap(b);
	textprintf_ex(b, font, x, y, makecol32(255, 255, 255), -1, "%s", text.c_str());
	bool same = true;
	for (int yy = y; yy < y + 8 && same; yy++)
		for (int xx = x; xx < x + 8 * static_cast<int>(text.size()) && xx < 640 && same; xx++)
			same = (getpixel(b, xx, yy) ? colour : 0u) == s[yy * 640 + xx];
	destroy_bitmap(b);
	return same;
}

const uint32_t normal = 0xb4b4b4, highlight = 0xffff00;

// The text of n cells of the default font from (x, y): each cell read as the
// character whose glyph sets the same pixels, '~' for a cell that is none.
std::string text_at(const pixels &s, int x, int y, int n, int width = 640)
{
	static std::vector<std::vector<bool>> glyphs;
	if (glyphs.empty()) {
		BITMAP *b = create_bitmap_ex(32, 8, 8);
		for (int c = 32; c < 127; c++) {
			clear_bitmap(b);
			char t[2] = {char(c), 0};
			textprintf_ex(b, font, 0, 0, makecol32(255, 255, 255), -1, "%s", t);
			std::vector<bool> g;
			for (int j = 0; j < 64; j++)
				g.push_back(getpixel(b, j % 8, j / 8) != 0);
			glyphs.push_back(g);
		}
		destroy_bitmap(b);
	}
	std::string out;
	for (int k = 0; k < n && x + 8 * k + 8 <= width; k++) {
		char found = '~';
		for (int c = 0; c < 95 && found == '~'; c++) {
			bool same = true;
			for (int j = 0; j < 64 && same; j++)
				same = glyphs[c][j] == (s[(y + j / 8) * width + x + 8 * k + j % 8] != 0);
			if (same)
				found = char(32 + c);
		}
		out += found;
	}
	while (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out;
}

std::string status_line(const pixels &s)
{
	return text_at(s, 30, 430, 76);
}

bool starts_with(const std::string &text, const std::string &start)
{
	return text.compare(0, start.size(), start) == 0;
}


std::string real(const std::string &path)
{
	char *r = realpath(path.c_str(), nullptr);
	std::string out = r ? r : path;
	free(r);
	return out;
}

// The clip moved through by every kind of move: each screen is the batch's frame.
TEST_F(Tuner, StepsJumpsAndPlayShowTheBatchsFrames)
{
	const fixture_files &f = files();
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.push_back(f.clip);
	start(args);
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }))
		<< "first frame; shown:" << shown_text(screen(), f.plain) << "; said: " << text_of(err_log);
	pixels s = screen();
	EXPECT_TRUE(shows_text(s, 350, 270, normal, "Hue: 40"));
	EXPECT_TRUE(shows_text(s, 350, 310, normal, "Black Level: 180"));
	EXPECT_TRUE(shows_text(s, 100, 310, normal, "Steady: 0"));
	EXPECT_TRUE(shows_text(s, 100, 320, normal, "Dither: 0"));
	EXPECT_TRUE(shows_text(s, 30, 430, 0x00ff00, "frame 1 of ")) << "the status line";

	// key, the frame it must show: read on, kept, seeking to the end, reopened
	// at a frame not kept (forward and back), read on again
	struct { const char *key; int frame; } moves[] = {
		{"period", 2}, {"period", 3}, {"Next", 28}, {"Prior", 3}, {"comma", 2}, {"End", 400},
		{"comma", 399}, {"Home", 1}, {"Next", 26}, {"comma", 25}, {"Next", 50}, {"period", 51},
	};
	for (const auto &m : moves) {
		keys(m.key);
		ASSERT_TRUE(wait_for([&](const pixels &sc) { return shows(sc, f.plain[m.frame - 1]); }))
			<< "after " << m.key << " frame " << m.frame << "; shown:" << shown_text(screen(), f.plain);
		char line[64];
		snprintf(line, sizeof line, "frame %d of ", m.frame);
		EXPECT_TRUE(wait_for([&](const pixels &sc) { return shows_text(sc, 30, 430, 0x00ff00, line); })) << line;
	}

	// play, pause: some later frame, and the one after it on the next step
	// (each waits for what the screen says, never for a time)
	keys("space");
	ASSERT_TRUE(wait_for([&](const pixels &sc) {
		std::vector<int> at = frames_shown(sc, f.plain);
		return at.size() == 1 && at[0] > 51 && status_line(sc).find(", playing") != std::string::npos;
	})) << status_line(screen());
	keys("space");
	std::vector<int> at;
	ASSERT_TRUE(wait_for([&](const pixels &sc) {
		at = frames_shown(sc, f.plain);
		char paused[64];
		snprintf(paused, sizeof paused, "frame %d of ", at.empty() ? 0 : at[0]);
		return at.size() == 1 && status_line(sc).find(paused) == 0 &&
		       status_line(sc).find(", paused") != std::string::npos;
	})) << status_line(screen());
	EXPECT_GT(at[0], 51);
	keys("period");
	ASSERT_TRUE(wait_for([&](const pixels &sc) { return shows(sc, f.plain[at[0]]); }))
		<< "after the pause, frame " << at[0] + 1 << "; shown:" << shown_text(screen(), f.plain);

	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
	EXPECT_EQ(text_of(out_log), "") << "ESC prints nothing";
	EXPECT_EQ(text_of(err_log), "");
}

// With --fps the frames are the rate's, also those reached by a jump.
TEST_F(Tuner, JumpsAtAnotherRateShowTheBatchsFrames)
{
	const fixture_files &f = files();
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.insert(args.end(), {"--fps", "10", f.clip});
	start(args);
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.tenth[0]); }));
	struct { const char *key; int frame; } moves[] = {
		{"period", 2}, {"Next", 12}, {"End", 160}, {"Home", 1}, {"Next", 11}, {"comma", 10}, {"Next", 20},
	};
	for (const auto &m : moves) {
		keys(m.key);
		ASSERT_TRUE(wait_for([&](const pixels &sc) { return shows(sc, f.tenth[m.frame - 1]); }))
			<< "after " << m.key << " frame " << m.frame << "; shown:" << shown_text(screen(), f.tenth);
	}
	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
}

// Held codes build up along the frames stepped forward, as the batch's; a jump
// starts them afresh, and the screen says so.
TEST_F(Tuner, HeldCodesFollowStepsAndStartAfreshAtAJump)
{
	const fixture_files &f = files();
	ASSERT_NE(f.held[2], f.plain[2]) << "the fixture shows the steadying";
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.insert(args.end(), {"--steady", "8", f.clip});
	start(args);
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.held[0]); }));
	EXPECT_TRUE(shows_text(screen(), 100, 310, normal, "Steady: 8"));
	keys("period period");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.held[2]); })) << shown_text(screen(), f.held);
	keys("Next");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[27]); }))
		<< "frame 28 classified afresh; shown:" << shown_text(screen(), f.plain);
	EXPECT_TRUE(shows_text(screen(), 30, 440, normal, "held codes start afresh at frame 28"));
	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
}

// ENTER prints the batch command for the settings as they stand; run, it writes
// the frame shown.  The window stays open.
TEST_F(Tuner, EnterPrintsTheBatchCommandThatWritesTheFrameShown)
{
	const fixture_files &f = files();
	start({"--fps", "10", "--dither", "12", f.clip});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 1 of "); }));
	keys("Down Right Right Down Down Left period period");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 350, 290, highlight, "Saturation: -6"); }));
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 3 of "); }));
	EXPECT_TRUE(shows_text(screen(), 350, 270, normal, "Hue: 17"));
	keys("Up Up Up Up Up Right"); // from Saturation up past Color Mode and Dither to Steady
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 100, 310, highlight, "Steady: 1"); }));
	keys("Left Return");
	for (auto until = clock_type::now() + patience; text_of(out_log).empty() && clock_type::now() < until;)
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
	std::string line = text_of(out_log);
	EXPECT_EQ(line, "quillmoss-batch --color-mode color --hue 17 --brightness 0 --saturation -6 --color-threshold 30"
			" --black-level 190 --saturation-threshold 180 --dither 12 --fps 10 -o " + real(tmp.dir) + "/pgf " +
			real(f.clip) + "\n");
	pixels s = screen();
	EXPECT_TRUE(running()) << "the window stays open";

	std::string batch_dir = std::string(QUILLMOSS_BATCH).substr(0, std::string(QUILLMOSS_BATCH).rfind('/'));
	// run from another folder, the line writes where the tuner was started
	std::string run = "cd / && PATH='" + batch_dir + "':\"$PATH\" " + line.substr(0, line.size() - 1) +
			  " 2>/dev/null";
	ASSERT_EQ(system(run.c_str()), 0) << run;
	EXPECT_TRUE(shows(s, read_file(tmp.path("pgf/clip/000003.pgf"))));
	EXPECT_FALSE(shows(s, read_file(tmp.path("pgf/clip/000002.pgf"))));
	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
}

// Frame files are shown as they stand; a file that is none is refused before
// any window, naming its size or the offset of its first bad byte.
TEST_F(Tuner, FrameFilesShownOrRefused)
{
	const fixture_files &f = files();
	auto bytes = [&](int first, int count) {
		frame_codes all;
		for (int k = first; k < first + count; k++)
			all.insert(all.end(), f.plain[k].begin(), f.plain[k].end());
		return all;
	};
	frame_codes bad = bytes(0, 2);
	bad[15360 + 4321] = 0;
	write_file(tmp.path("one.pgf"), bytes(5, 1));
	write_file(tmp.path("stream.pgf"), bytes(10, 3));
	write_file(tmp.path("short.pgf"), frame_codes(15360 * 2 - 1, 7));
	write_file(tmp.path("bad.pgf"), bad);
	struct { const char *name; int first; const char *refusal; } cases[] = {
		{"one.pgf", 6, nullptr},
		{"stream.pgf", 11, nullptr},
		{"short.pgf", 0, "short.pgf: not a frame file: its size, 30719 bytes, is no multiple of 15,360"},
		{"bad.pgf", 0, "bad.pgf: not a frame file: the byte at offset 19681, 0x00, is no palette code"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		exited = false;
		start({c.name});
		if (c.refusal) {
			EXPECT_EQ(wait_exit(), 1);
			EXPECT_EQ(text_of(err_log), std::string("quillmoss-tune: ") + c.refusal + "\n");
			EXPECT_TRUE(screen().empty()) << "no window";
			continue;
		}
		ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[c.first - 1]); }));
		keys("period");
		int next = std::string(c.name) == "one.pgf" ? c.first : c.first + 1;
		ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[next - 1]); }));
		keys("Escape");
		EXPECT_EQ(wait_exit(), 0);
	}
}

// Damage met while playing shows under the status line and stays there; the
// tuner stays, and ends as ever.
TEST_F(Tuner, DamageWhilePlayingShowsAndEndsNothing)
{
	std::string ts = tmp.path("damaged.ts");
	std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x192:rate=25:duration=4 -c:v libx264 -g 25 "
			  "-pix_fmt yuv420p -threads 1 '" + ts + "'";
	ASSERT_EQ(system(cmd.c_str()), 0);
	frame_codes b = read_file(ts);
	for (size_t i = b.size() / 2; i < b.size() / 2 + 20000; i += 7)
		b[i] = 0x55;
	write_file(ts, b);
	start({"damaged.ts"});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 1 of "); }));
	// concealed by the decoder and counted, as the batch counts them, or damage that ends the clip
	auto fault_shown = [](const pixels &s) {
		return shows_text(s, 30, 440, normal, "decoding errors: ") || shows_text(s, 30, 440, normal, "damaged: ");
	};
	keys("space");
	EXPECT_TRUE(wait_for(fault_shown));
	keys("space Home"); // paused (or, at the end, stopped already), then back to the start
	EXPECT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 1 of "); }));
	EXPECT_TRUE(fault_shown(screen())) << "the fault stays on the screen";
	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
	EXPECT_EQ(text_of(err_log), "");
}

// A folder of stills plays as a sequence in name order: the sampled source at
// the left, at the right the frame the batch writes for each still.  The
// window's close button ends the run.
TEST_F(Tuner, AFolderOfStillsIsASequence)
{
	const int w = 200, h = 120; // a non-integer ratio to the frame
	ASSERT_EQ(mkdir(tmp.path("stills").c_str(), 0755), 0);
	std::vector<pixel_fn> pictures;
	for (int k = 0; k < 3; k++)
		pictures.push_back([k](int x, int y) { return asymmetric((x + 37 * k) % w, (y + 11 * k) % h); });
	for (int k = 0; k < 3; k++)
		write_file(tmp.path("stills/" + std::string(1, char('c' - k)) + ".bmp"), bmp24(w, h, pictures[2 - k]));
	result r = run_batch({"--quiet", "-o", tmp.path("out"), tmp.path("stills")});
	ASSERT_EQ(r.status, 0) << r.err;
	auto left_shows = [&](const pixels &s, const pixel_fn &src) {
		for (int j = 0; j < 144; j++)
			for (int i = 0; i < 240; i++) {
				rgb c = src(sample_index(w, 160, sample_index(160, 240, i)), sample_index(h, 96, sample_index(96, 144, j)));
				if (s[(50 + j) * 640 + 25 + i] != static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b))
					return false;
			}
		return true;
	};
	start({"stills"});
	const char *names[] = {"a", "b", "c"};
	for (int k = 0; k < 3; k++) {
		frame_codes want = read_file(tmp.path("out/" + std::string(names[k]) + ".pgf"));
		ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, want) && left_shows(s, pictures[k]); }))
			<< "still " << names[k];
		keys("period");
	}
	close_window();
	EXPECT_EQ(wait_exit(), 0) << "the close button ends the run as ESC does";
	EXPECT_EQ(text_of(out_log), "");
}

// SIGINT and SIGTERM end the run as ESC does, at a frame or while playing: the
// tuner's own one line, the status of a run the signal ended, nothing printed
// on standard output.
TEST_F(Tuner, StopSignalsEndTheRunAsEscDoes)
{
	const fixture_files &f = files();
	struct { int sig; bool play; int status; const char *line; } cases[] = {
		{SIGINT, false, 130, "quillmoss-tune: stopped by SIGINT\n"},
		{SIGTERM, false, 143, "quillmoss-tune: stopped by SIGTERM\n"},
		{SIGTERM, true, 143, "quillmoss-tune: stopped by SIGTERM\n"},
	};
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.push_back(f.clip);
	for (const auto &c : cases) {
		exited = false;
		start(args);
		ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); })) << text_of(err_log);
		if (c.play) {
			keys("space");
			ASSERT_TRUE(wait_for([&](const pixels &s) { return frames_shown(s, f.plain) != std::vector<int>{1}; }));
		}
		ASSERT_EQ(kill(app, c.sig), 0);
		EXPECT_EQ(wait_exit(), c.status) << c.line;
		EXPECT_EQ(text_of(err_log), c.line);
		EXPECT_EQ(text_of(out_log), "") << c.line;
	}
}

// Stills of the kinds the window does not read, or reads the wrong way round
// without care, show the batch's frames: a JPEG, a right-to-left TGA, a 24-plane ILBM.
TEST_F(Tuner, StillsOfEveryKindShowTheBatchsFrames)
{
	ASSERT_EQ(mkdir(tmp.path("stills").c_str(), 0755), 0);
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=200x120 -frames:v 1 -threads 1 " + tmp.path("stills/a.jpg")));
	bytes tga = make_tga(200, 120, 10, 24);
	tga[17] |= 0x10; // right to left
	write_file(tmp.path("stills/b.tga"), tga);
	bytes deep = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'I', 'L', 'B', 'M', 'B', 'M', 'H', 'D', 0, 0, 0, 20,
		      0, 16, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 10, 11, 0, 16, 0, 2, 'B', 'O', 'D', 'Y', 0, 0, 0, 96};
	for (int i = 0; i < 96; i++) // 2 rows of 24 two-byte plane lines
		deep.push_back(static_cast<unsigned char>(i * 37 + 11));
	deep[7] = deep.size() - 8;
	write_file(tmp.path("stills/c.lbm"), deep);
	result r = run_batch({"--quiet", "-o", tmp.path("out"), tmp.path("stills")});
	ASSERT_EQ(r.status, 0) << r.err;
	start({"stills"});
	for (const char *name : {"a", "b", "c"}) {
		frame_codes want = read_file(tmp.path("out/" + std::string(name) + ".pgf"));
		ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, want); })) << "still " << name;
		keys("period");
	}
	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Tuner, NoClipOrNoDisplayIsOneLineAndStatus1)
{
	start({"--start", "20", files().clip});
	EXPECT_EQ(wait_exit(), 1);
	EXPECT_EQ(text_of(err_log), "quillmoss-tune: " + files().clip + ": --start 20 is past the end of clip.mp4 (16.0 s)\n");

	exited = false;
	write_file(tmp.path("notes.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
	start({"notes.txt"});
	EXPECT_EQ(wait_exit(), 1);
	EXPECT_EQ(text_of(err_log).rfind("quillmoss-tune: notes.txt: cannot read it as a video", 0), 0u) << text_of(err_log);

	exited = false;
	unsetenv("DISPLAY");
	start({files().clip});
	EXPECT_EQ(wait_exit(), 1);
	EXPECT_EQ(text_of(err_log), "quillmoss-tune: cannot open the window: no display found (is DISPLAY set?)\n");
}

// `a` fits the settings to the scene shown as the batch's --auto fits that
// scene: a clip of two scenes, the first frame shown once the whole clip is at
// hand; the printed line carries the settings the batch printed for frames 1 to
// 8, and the right preview is the batch's frame.
TEST_F(Tuner, AFitsTheSceneShownAsTheBatchDoes)
{
	std::string clip = tmp.path("scenes.mkv"), out = tmp.path("auto");
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=10 -vf \"negate=enable='gte(n,8)',"
			   "hue=h=120:b=-1:enable='gte(n,8)'\" -frames:v 18 -c:v ffv1 '" + clip + "'"));
	result r = run_batch({"--auto", "--quiet", "-o", out, clip});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string said = clip + ": --auto frames 1 to 8: ";
	size_t at = r.err.find(said);
	ASSERT_NE(at, std::string::npos) << r.err;
	std::string flags = r.err.substr(at + said.size(), r.err.find('\n', at) - at - said.size());
	frame_codes first = read_file(out + "/scenes/000001.pgf");

	start({clip});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 1 of"); }));
	keys("End");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 18 of 18"); }));
	keys("Home");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 1 of 18"); }));
	keys("a");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, first); })) << flags;
	keys("Return");
	for (auto until = clock_type::now() + patience; text_of(out_log).empty() && clock_type::now() < until;)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	std::string line = text_of(out_log);
	EXPECT_NE(line.find("quillmoss-batch " + flags + " "), std::string::npos) << line << "\nwanted: " << flags;
	keys("Escape");
	EXPECT_EQ(wait_exit(), 0);
}

// A desktop of 1920 x 1080 takes the screen at twice its size: each pixel a
// 2 x 2 block of what --scale 1 shows.
struct LargeDesktop : Tuner {
	LargeDesktop() { screen_size = "1920x1080x24"; }
};

TEST_F(LargeDesktop, ScaleTwoIsScaleOneInBlocks)
{
	const fixture_files &f = files();
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.insert(args.end(), {"--scale", "1", f.clip});
	start(args);
	// settled: the frames read ahead have all come in, the flicker around frame 1 counts them
	auto settled = [&](const pixels &s) {
		std::string flicker = text_at(s, 30, 420, 76);
		return shows(s, f.plain[0]) && flicker.find("in frames 1-13; colour error") != std::string::npos;
	};
	ASSERT_TRUE(wait_for(settled)) << text_at(screen(), 30, 420, 76);
	pixels one = screen();
	keys("q");
	ASSERT_EQ(wait_exit(), 0);

	exited = false;
	args.erase(args.end() - 3, args.end() - 1); // the scale the desktop gives
	start(args);
	auto blocks_of_one = [&](const pixels &s) {
		for (int y = 0; y < 960; y++)
			for (int x = 0; x < 1280; x++)
				if (s[y * 1280 + x] != one[(y / 2) * 640 + x / 2])
					return false;
		return true;
	};
	EXPECT_TRUE(wait_for(blocks_of_one, 1280, 960)) << "the window is 1280 x 960, scale 1 enlarged";
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
}

// A click on the timeline goes to the frame under it: its ends the first and the
// last frame, its middle the middle of the clip; a drag goes where it ends.
TEST_F(Tuner, TimelineClickAndDragSeek)
{
	const fixture_files &f = files();
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.push_back(f.clip);
	start(args);
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }));
	struct { const char *actions; int first, last; } cases[] = {
		{"mousemove 320 462 click 1", 200, 201},
		{"mousemove 620 462 click 1", 400, 400},
		{"mousemove 20 470 click 1", 1, 1},
		{"mousemove 620 455 mousedown 1 mousemove 470 462 mousemove 320 462 mouseup 1", 200, 201},
		{"mousemove 320 462 mousedown 1 mousemove 20 462 mouseup 1", 1, 1},
	};
	for (const auto &c : cases) {
		mouse(c.actions);
		ASSERT_TRUE(wait_for([&](const pixels &s) {
			std::vector<int> at = frames_shown(s, f.plain);
			return at.size() == 1 && at[0] >= c.first && at[0] <= c.last;
		})) << c.actions << "; shown:" << shown_text(screen(), f.plain) << text_of(err_log);
	}
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
}

// A click selects a setting's line; the wheel raises (up) and lowers (down) it.
TEST_F(Tuner, MenuClickAndWheel)
{
	const fixture_files &f = files();
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.push_back(f.clip);
	start(args);
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }));
	mouse("mousemove 380 313 click 1");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 350, 310, highlight, "Black Level: 180"); }));
	EXPECT_TRUE(shows_text(screen(), 320 - 8 * 17 / 2, 250, normal, "Color Mode: Color"));
	mouse("click 4 click 4 click 4 click 5");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 350, 310, highlight, "Black Level: 182"); }));
	mouse("mousemove 120 323 click 1 click 4");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 100, 320, highlight, "Dither: 1"); }));
	EXPECT_TRUE(shows_text(screen(), 350, 310, normal, "Black Level: 182"));
	mouse("mousemove 300 250 click 1 click 5"); // on the centred Color Mode line
	ASSERT_TRUE(wait_for([&](const pixels &s) {
		return shows_text(s, 320 - 8 * 25 / 2, 250, highlight, "Color Mode: Monochromatic");
	}));
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
}

// The keys, each from a fresh start on the clip with the test's settings: the
// keys typed, then what the screen shows.
TEST_F(Tuner, EachKeyDoesWhatTheHelpSays)
{
	const fixture_files &f = files();
	struct {
		const char *keys;
		std::function<bool(const pixels &)> shown;
		const char *what;
	} cases[] = {
		{"Down BackSpace", [](const pixels &s) { return shows_text(s, 350, 270, highlight, "Hue: 15"); },
		 "BACKSPACE: Hue back to its default"},
		{"Down shift+Right", [](const pixels &s) { return shows_text(s, 350, 270, highlight, "Hue: 50"); },
		 "SHIFT+RIGHT: by 10"},
		{"Down Down Down shift+Left shift+Left Left",
		 [](const pixels &s) { return shows_text(s, 350, 290, highlight, "Saturation: -11"); }, "SHIFT+LEFT: by 10"},
		{"Up Up shift+Right shift+Right BackSpace",
		 [](const pixels &s) { return shows_text(s, 100, 310, highlight, "Steady: 0"); }, "BACKSPACE on Steady"},
		{"g numbersign 7 5 Return", [&](const pixels &s) { return shows(s, f.plain[74]); }, "g #75"},
		{"g 0 colon 0 2 period 0 0 Return", [&](const pixels &s) { return shows(s, f.plain[50]); }, "g 0:02.00"},
		{"g 3 period 5 Return", [&](const pixels &s) { return shows(s, f.plain[87]); }, "g 3.5: frame 88, at 3.48 s"},
		{"g 1 2 Escape period", [&](const pixels &s) { return shows(s, f.plain[1]); }, "ESC cancels g"},
		{"period g 9 BackSpace 4 Return",
		 [&](const pixels &s) { return shows(s, f.plain[100]) && status_line(s) == "frame 101 of about 400, 0:00:04.00, paused"; },
		 "g 4, its status"},
		{"F1", [](const pixels &s) { return text_at(s, 5, 5, 38) == "quillmoss-tune: the keys and the mouse"; }, "F1: help"},
		{"question", [](const pixels &s) { return text_at(s, 5, 5, 38) == "quillmoss-tune: the keys and the mouse"; },
		 "?: help"},
		{"F1 Escape period", [&](const pixels &s) { return shows(s, f.plain[1]); }, "any key only closes the help"},
		{"End space",
		 [&](const pixels &s) {
			 std::vector<int> at = frames_shown(s, f.plain);
			 return at.size() == 1 && at[0] < 200 && status_line(s).find(", playing") != std::string::npos;
		 },
		 "SPACE on the last frame plays from the first"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		exited = false;
		std::vector<std::string> args(std::begin(settings), std::end(settings));
		args.push_back(f.clip);
		start(args);
		ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }));
		EXPECT_TRUE(starts_with(status_line(screen()), "frame 1 of about 400, 0:00:00.00, paused")) << status_line(screen());
		keys(c.keys);
		EXPECT_TRUE(wait_for(c.shown)) << status_line(screen());
		keys("q q");
		EXPECT_EQ(wait_exit(), 0) << "q quits (with the help shown, the second q)";
		EXPECT_EQ(text_of(out_log), "");
		stop_group(app);
	}
}

// ] and [ go to the next and the previous of the cuts the batch counts; the
// status names the frame a cut.
TEST_F(Tuner, CutsAsTheBatchCountsThem)
{
	const fixture_files &f = files();
	ASSERT_EQ(f.cuts.size(), 2u) << "the fixture has two cuts";
	start({f.cuts_clip});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return starts_with(status_line(s), "frame 1 of "); }));
	auto at = [](int n) {
		return [n](const pixels &s) { return starts_with(status_line(s), "frame " + std::to_string(n) + " of "); };
	};
	keys("bracketright");
	ASSERT_TRUE(wait_for(at(f.cuts[0]))) << status_line(screen());
	EXPECT_NE(status_line(screen()).find(", a cut"), std::string::npos) << status_line(screen());
	keys("bracketright");
	ASSERT_TRUE(wait_for(at(f.cuts[1]))) << status_line(screen());
	keys("bracketright");
	ASSERT_TRUE(wait_for([](const pixels &s) { return status_line(s).find("no cut after this frame") != std::string::npos; }))
		<< status_line(screen());
	keys("bracketleft");
	ASSERT_TRUE(wait_for(at(f.cuts[0]))) << status_line(screen());
	keys("bracketleft");
	ASSERT_TRUE(wait_for([](const pixels &s) { return status_line(s).find("no cut before this frame") != std::string::npos; }))
		<< status_line(screen());
	// from the end, read backwards
	keys("q");
	ASSERT_EQ(wait_exit(), 0);
	exited = false;
	start({f.cuts_clip});
	ASSERT_TRUE(wait_for(at(1)));
	keys("End");
	ASSERT_TRUE(wait_for(at(150)));
	keys("bracketleft");
	ASSERT_TRUE(wait_for(at(f.cuts[1]))) << status_line(screen());
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
}

// `s` writes the settings where the tuner was started; the batch reads the file
// back and writes the frames the flags give; flags after it override it.
TEST_F(Tuner, SavedSettingsGiveTheBatchTheFramesOfTheFlags)
{
	const fixture_files &f = files();
	std::vector<std::string> args(std::begin(settings), std::end(settings));
	args.insert(args.end(), {"--duration", "2", f.clip});
	start(args);
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }));
	keys("s Return");
	std::string saved = tmp.path("clip.quillmoss");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return status_line(s).find("settings saved") != std::string::npos; }))
		<< status_line(screen()) << " / " << text_at(screen(), 30, 440, 76);
	keys("q");
	ASSERT_EQ(wait_exit(), 0);
	std::string text = text_of(saved);
	EXPECT_NE(text.find("\nhue = 40\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\nduration = 2\n"), std::string::npos) << text;

	result r = run_batch({"--settings", saved, "-o", tmp.path("from-file"), f.clip});
	ASSERT_EQ(r.status, 0) << r.err;
	for (int n = 1; n <= 50; n++) {
		char name[32];
		snprintf(name, sizeof name, "/clip/%06d.pgf", n);
		ASSERT_EQ(read_file(tmp.path("from-file") + name), f.plain[n - 1]) << "frame " << n;
	}
	EXPECT_TRUE(read_file(tmp.path("from-file/clip/000051.pgf")).empty()) << "the duration came too";
	r = run_batch({"--settings", saved, "--black-level", "190", "-o", tmp.path("over"), f.clip});
	ASSERT_EQ(r.status, 0) << r.err;
	frame_codes over = read_file(tmp.path("over/clip/000001.pgf"));
	EXPECT_EQ(over.size(), 15360u);
	EXPECT_NE(over, f.plain[0]) << "--black-level after the file overrides it";

	// and the tuner reads it as the batch does
	exited = false;
	start({"--settings", saved, f.clip});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }));
	EXPECT_TRUE(shows_text(screen(), 350, 270, normal, "Hue: 40"));
	keys("s Return"); // its own file again: replaced
	ASSERT_TRUE(wait_for([&](const pixels &s) { return status_line(s).find("settings saved") != std::string::npos; }));
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
	write_file(tmp.path("notes.quillmoss"), {'m', 'i', 'n', 'e', '\n'});
	exited = false;
	start({f.clip});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows_text(s, 30, 430, 0x00ff00, "frame 1 of "); }));
	keys("s");
	for (int k = 0; k < 14; k++)
		keys("BackSpace"); // the name offered, clip.quillmoss, taken off its folder
	keys("n o t e s period q u i l l m o s s Return");
	ASSERT_TRUE(wait_for([&](const pixels &s) { return status_line(s).find("settings not saved") != std::string::npos; }));
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
	EXPECT_EQ(text_of(tmp.path("notes.quillmoss")), "mine\n") << "a file not ours is not replaced";
}

// A settings file with an unknown name or a bad value: status 2, the file and line named.
TEST_F(Tuner, BadSettingsFileIsStatus2NamingTheLine)
{
	write_file(tmp.path("a.quillmoss"), {});
	std::string bad_value = "# mine\n\nhue = 20\nblack-level = 300\n", bad_name = "hue = 20\ncolour = mono\n";
	write_file(tmp.path("value.quillmoss"), frame_codes(bad_value.begin(), bad_value.end()));
	write_file(tmp.path("name.quillmoss"), frame_codes(bad_name.begin(), bad_name.end()));
	struct { const char *file, *said; } cases[] = {
		{"value.quillmoss", "value.quillmoss:4: --black-level takes a whole number from 0 to 255, not '300'"},
		{"name.quillmoss", "name.quillmoss:2: unknown name 'colour'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		exited = false;
		start({"--settings", c.file, files().clip});
		EXPECT_EQ(wait_exit(), 2);
		EXPECT_EQ(text_of(err_log), std::string("quillmoss-tune: ") + c.said + "\n(quillmoss-tune --help shows the usage)\n");
		result r = run_batch({"--settings", tmp.path(c.file), "-o", tmp.path("out"), files().clip});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "quillmoss-batch: " + tmp.path(c.said) + "\n(quillmoss-batch --help shows the usage)\n");
	}
	for (const char *flag : {"--version", "--help"}) {
		exited = false;
		start({flag});
		EXPECT_EQ(wait_exit(), 0) << flag;
		EXPECT_NE(text_of(out_log), "") << flag;
	}
	EXPECT_TRUE(starts_with(text_of(out_log), "usage: quillmoss-tune"));
}

// A wrong command line ends the run before anything is read: its one line and
// the pointer to --help on stderr, nothing on stdout, status 2.  --version
// prints its line on stdout alone, status 0.
TEST_F(Tuner, WrongCommandLineIsOneLineAndStatus2)
{
	mkdir(tmp.path("empty").c_str(), 0755);
	const std::string clip = files().clip;
	struct { std::vector<std::string> args; std::string said; } cases[] = {
		{{}, "no clip to tune on"},
		{{"-x", clip}, "unknown option -x"},
		{{clip, "--hue"}, "--hue needs a value"},
		{{"--scale", "9", clip}, "--scale takes a whole number from 1 to 4, not '9'"},
		{{"--fps", "fast", clip}, "--fps takes a rate such as 12, 29.97 or 30000/1001, not 'fast'"},
		{{"--duration=0", clip}, "--duration takes more than 0 seconds, not '0'"},
		{{"empty"}, "empty holds no still images and no frame files"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.said);
		exited = false;
		start(c.args);
		EXPECT_EQ(wait_exit(), 2);
		EXPECT_EQ(text_of(err_log), "quillmoss-tune: " + c.said + "\n(quillmoss-tune --help shows the usage)\n");
		EXPECT_EQ(text_of(out_log), "");
	}
	exited = false;
	start({"--version", clip});
	EXPECT_EQ(wait_exit(), 0);
	EXPECT_EQ(text_of(out_log), "quillmoss-tune 0.25\n");
	EXPECT_EQ(text_of(err_log), "");
}

// On frame files the settings do not move; ENTER prints the line that draws them.
TEST_F(Tuner, FrameFilesTakeNoSettingsAndPrintTheirDrawing)
{
	const fixture_files &f = files();
	frame_codes stream;
	for (int k = 0; k < 30; k++)
		stream.insert(stream.end(), f.plain[k].begin(), f.plain[k].end());
	write_file(tmp.path("stream.pgf"), stream);
	start({"stream.pgf"});
	ASSERT_TRUE(wait_for([&](const pixels &s) { return shows(s, f.plain[0]); }));
	EXPECT_TRUE(shows_text(screen(), 100, 340, 0xfafafa, "Frame files are shown as they stand: the settings do not apply."));
	keys("Down Right Right BackSpace");
	ASSERT_TRUE(wait_for([](const pixels &s) {
		return status_line(s).find("the settings do not apply to frame files") != std::string::npos;
	}));
	EXPECT_TRUE(shows_text(screen(), 350, 270, highlight, "Hue: 15"));
	keys("Return");
	for (auto until = clock_type::now() + patience; text_of(out_log).empty() && clock_type::now() < until;)
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
	std::string line = text_of(out_log), dir = real(tmp.dir);
	EXPECT_EQ(line, "quillmoss-batch --preview --sheet -o " + dir + "/pgf " + dir + "/stream.pgf\n");
	keys("q");
	EXPECT_EQ(wait_exit(), 0);
	std::string batch_dir = std::string(QUILLMOSS_BATCH).substr(0, std::string(QUILLMOSS_BATCH).rfind('/'));
	std::string run = "cd / && PATH='" + batch_dir + "':\"$PATH\" " + line.substr(0, line.size() - 1) + " 2>/dev/null";
	ASSERT_EQ(system(run.c_str()), 0) << run;
	EXPECT_FALSE(read_file(tmp.path("pgf/stream.sheet.png")).empty());
	EXPECT_FALSE(read_file(tmp.path("pgf/stream.preview.mp4")).empty());
}

} // namespace

