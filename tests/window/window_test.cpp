// The converter's real window in a private X server: keys typed with xdotool, the
// screen read back pixel by pixel, message boxes read off the xmessage they run.
#include <allegro.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "converter.h"
#include "support.h"
#include "xdriver.h"

namespace {

using clock_type = std::chrono::steady_clock;
const auto patience = std::chrono::seconds(30); // any one wait, on a loaded machine

// the message of an xmessage child of pid, or "" while there is none
std::string message_box_of(pid_t pid, pid_t *box)
{
	// If /proc can't be opened, d is null: the loop never runs, closedir is skipped and the result
	// is "". *box is written only when a child matches, so the caller has to initialise it.
	DIR *d = opendir("/proc");
	std::string found;
	while (dirent *e = d ? readdir(d) : nullptr) {
		// Entries such as "self" turn into 0 here, which leaves only the numeric process folders.
		pid_t child = atoi(e->d_name);
		if (child <= 0)
			continue;
		std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
		std::string line;
		std::getline(stat, line);
		// The stat line reads like "1234 (xmessage) S 77 ...". The name may itself hold brackets,
		// so the fields are counted from the last ')': skipping it and one space leaves "S 77
		// ...", whose second field is the parent's pid. A process that ended since readdir gives
		// an empty line and is passed over.
		size_t close = line.rfind(')');
		if (close == std::string::npos || line.find("(xmessage)") == std::string::npos)
			continue;
		std::istringstream rest(line.substr(close + 2));
		std::string state;
		pid_t parent = 0;
		rest >> state >> parent;
		if (parent != pid)
			continue;
		std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
		std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
		std::vector<std::string> args;
		std::string arg;
		// Arguments in cmdline each end with a zero byte, so a zero closes the current argument,
		// even an empty one.
		for (char c : all) {
			if (c)
				arg += c;
			else
				args.push_back(arg), arg.clear();
		}
		// xmessage [options] message...: the message follows "-center"
		for (size_t i = 0; i < args.size(); i++)
			if (args[i] == "-center")
				for (size_t j = i + 1; j < args.size(); j++)
					found += (j > i + 1 ? " " : "") + args[j];
		*box = child;
	}
	if (d)
		closedir(d);
	while (!found.empty() && isspace(static_cast<unsigned char>(found.back())))
		found.pop_back(); // the library ends each message with a newline
	return found;
}

// The defaults are the values the first screen must show. item is the highlighted row, numbered 1
// to 10 as in expected_screen.
struct expected_settings {
	int mode = 0, hue = 15, bright = 0, sat = -5, fade = 30, black = 190, satcut = 180;
	int r = 0, g = 0, b = 0;
	int item = 1;
};

// Drives one run of the program: start() launches it, pick_source() answers the first file
// selector, and wait_for_message() reads and closes an error box. The log lies inside tmp.dir, so
// checks for stray files have to allow for it.
struct Converter : x_window_test {
	Converter() : x_window_test(patience, 40) {}
	std::string log = tmp.path("log");

	void start(const char *display = nullptr, const std::string &dir = "")
	{
		// Standard output and error share this one file, so a test comparing the whole log also
		// catches unexpected error text. It is truncated first, so nothing from an earlier start
		// remains.
		int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (display)
			setenv("DISPLAY", display, 1);
		app = spawn({QUILLMOSS_EXE}, dir.empty() ? tmp.dir : dir, out, out);
		close(out);
	}
	// The text goes through the shell in single quotes, so it must not contain one itself. A
	// failed ASSERT here returns from this helper only; the calling test carries on.
	void type(const std::string &text, int delay_ms = 40)
	{
		ASSERT_EQ(system(("xdotool type --delay " + std::to_string(delay_ms) + " '" + text + "'").c_str()), 0);
	}

	// a file selector is open when its title bar text shows in the middle
	bool wait_for_selector()
	{
		// Two white pixels decide it: (175,145) and (465,335), in rows of 640. The first lies
		// within the left preview, where a source could be white too; the second is plain black
		// background on the main screen, so requiring both tells a selector from that screen.
		return wait_for([](const std::vector<uint32_t> &s) {
			return s[145 * 640 + 175] == 0xffffff && s[335 * 640 + 465] == 0xffffff;
		});
	}
	// Polls until the box's text can be read, the program ends or patience runs out, which gives
	// "". Tests call it before wait_exit(), because the program waits for its xmessage child and
	// can't finish while the box is up.
	std::string wait_for_message()
	{
		pid_t box = 0;
		std::string text;
		for (auto until = clock_type::now() + patience; text.empty() && clock_type::now() < until;) {
			text = message_box_of(app, &box);
			if (text.empty()) {
				// Stops the wait early when no box can come any more. The returned text matches no
				// expected message, so the failed comparison explains itself.
				if (!running())
					return "(exited without a message)";
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
			}
		}
		if (box > 0)
			kill(box, SIGTERM); // as if OK were clicked
		return text;
	}

	void pick_source(const std::string &name)
	{
		ASSERT_TRUE(wait_for_selector());
		type(name);
		keys("Return");
	}
};

// The screen a person should see: black, the texts, and both previews of the
// source sampled and classified under the given settings.
std::vector<uint32_t> expected_screen(int sw, int sh, const pixel_fn &src, const expected_settings &e)
{
	// Drawing with the same library and font as the window gives identical glyphs, so whole
	// screens can be compared for equality. Allegro's colour depth must already be set, since
	// create_bitmap and makecol both depend on it.
	BITMAP *bmp = create_bitmap(640, 480);
	clear_bitmap(bmp);
	auto colour = [](int r, int g, int b) { return makecol(r, g, b); };
	textprintf_ex(bmp, font, 5, 5, colour(0, 255, 0), -1, "Quillmoss Video Converter v0.25");
	int help = colour(250, 250, 250);
	textprintf_ex(bmp, font, 30, 390, help, -1, "Use UP and DOWN arrows to select options. Use the LEFT and RIGHT");
	textprintf_ex(bmp, font, 30, 400, help, -1, "arrow keys to change the value.");
	textprintf_ex(bmp, font, 30, 410, help, -1, "press SPACEBAR to convert the video or ESC to quit ");
	// The selected row is yellow and the others grey, so a comparison also checks where the
	// selection stands.
	auto shade = [&](int item) { return item == e.item ? colour(255, 255, 0) : colour(180, 180, 180); };
	textprintf_centre_ex(bmp, font, 320, 250, shade(1), -1, e.mode ? "Color Mode: Monochromatic" : "Color Mode: Color");
	struct { int item, x, y; const char *format; int value; } lines[] = {
		{2, 350, 270, "Hue: %d", e.hue},
		{3, 350, 280, "Brightness: %d", e.bright},
		{4, 350, 290, "Saturation: %d", e.sat},
		{5, 350, 300, "Color Threshold: %d", e.fade},
		{6, 350, 310, "Black Level: %d", e.black},
		{7, 350, 320, "Saturation Threshold: %d", e.satcut},
		{8, 100, 280, "Red   : %d", e.r},
		{9, 100, 290, "Green : %d", e.g},
		{10, 100, 300, "Blue  : %d", e.b},
	};
	for (auto &l : lines)
		textprintf_ex(bmp, font, l.x, l.y, shade(l.item), -1, l.format, l.value);

	auto clamp = [](int c) { return c > 255 ? 255 : c < 0 ? 0 : c; };
	for (int j = 0; j < 144; j++)
		for (int i = 0; i < 240; i++) {
			// Sampling takes two steps: the 240x144 preview picks from the 160x96 frame, which
			// picks from the source. Going straight from preview to source could round to
			// different pixels.
			int fx = sample_index(160, 240, i), fy = sample_index(96, 144, j);
			rgb c = src(sample_index(sw, 160, fx), sample_index(sh, 96, fy));
			// The offsets are added and clamped before either preview is drawn, so both show their
			// effect. A red of 255 with an offset of 1 stays 255, and a green of 0 with -1 stays
			// 0.
			c = {clamp(c.r + e.r), clamp(c.g + e.g), clamp(c.b + e.b)};
			putpixel(bmp, 25 + i, 50 + j, colour(c.r, c.g, c.b));
			const prop_color &p = prop_colors[classify_pixel(c.r, c.g, c.b, e.mode, e.hue, e.bright, e.sat,
									 e.fade, e.black, e.satcut)];
			putpixel(bmp, 325 + i, 50 + j, colour(p.r, p.g, p.b));
		}
	std::vector<uint32_t> out(640 * 480);
	for (int y = 0; y < 480; y++)
		for (int xx = 0; xx < 640; xx++) {
			int c = getpixel(bmp, xx, y);
			// Packed as 0xRRGGBB, row by row, the layout that the captured screen is compared in.
			out[y * 640 + xx] = (getr(c) << 16) | (getg(c) << 8) | getb(c);
		}
	destroy_bitmap(bmp);
	return out;
}

// Used for failure messages only. The screen is captured again after the wait gave up, so the text
// can be empty if the window caught up in between.
std::string first_difference(const std::vector<uint32_t> &got, const std::vector<uint32_t> &want)
{
	if (got.size() != want.size())
		return "no window";
	for (size_t i = 0; i < got.size(); i++)
		if (got[i] != want[i]) {
			char buf[120];
			// The index is turned back into x,y: 92975 is 175,145, as 145 * 640 + 175.
			snprintf(buf, sizeof buf, "first difference at %zu,%zu: %06x, expected %06x", i % 640, i / 640,
				 got[i], want[i]);
			return buf;
		}
	return "";
}

const int src_w = 200, src_h = 120; // a non-integer ratio to the frame

TEST_F(Converter, FirstScreenKeysAndConversion)
{
	write_file(tmp.path("src.bmp"), bmp24(src_w, src_h, asymmetric));
	start();
	pick_source("src.bmp");
	expected_settings e;
	auto want = expected_screen(src_w, src_h, asymmetric, e);
	ASSERT_TRUE(wait_for([&](const std::vector<uint32_t> &s) { return s == want; }))
		<< first_difference(screen(), want);

	// each key, and every setting it should leave behind
	struct step { const char *key; expected_settings after; };
	std::vector<step> steps;
	// Changes pile up in e and each step stores a full copy, so every step also checks that the
	// settings it doesn't name stayed put. After the last add, e holds the final settings, which
	// the output file is checked against below.
	auto add = [&](const char *key, const std::function<void(expected_settings &)> &change) {
		change(e);
		steps.push_back({key, e});
	};
	add("Down", [](expected_settings &s) { s.item = 2; });
	add("Right", [](expected_settings &s) { s.hue = 16; });
	add("Left", [](expected_settings &s) { s.hue = 15; });
	add("Left", [](expected_settings &s) { s.hue = 14; });
	add("Down", [](expected_settings &s) { s.item = 3; });
	add("Down", [](expected_settings &s) { s.item = 4; });
	add("Right", [](expected_settings &s) { s.sat = -4; });
	add("Down", [](expected_settings &s) { s.item = 5; });
	add("Left", [](expected_settings &s) { s.fade = 29; });
	add("a", [](expected_settings &) {}); // other keys only redraw
	add("KP_Right", [](expected_settings &) {});
	// Several keys in one step: only the state after the last is compared, here row 5 to row 8.
	add("Down Down Down", [](expected_settings &s) { s.item = 8; });
	add("Right", [](expected_settings &s) { s.r = 1; });
	add("Down", [](expected_settings &s) { s.item = 9; });
	add("Left", [](expected_settings &s) { s.g = -1; });
	add("Up Up Up Up Up Up Up Up", [](expected_settings &s) { s.item = 1; });
	add("Right", [](expected_settings &s) { s.mode = 1; });
	// Up from row 1 wraps round to row 10.
	add("Up", [](expected_settings &s) { s.item = 10; });
	add("Right", [](expected_settings &s) { s.b = 1; });
	for (const step &st : steps) {
		// The next key is sent only once the screen matches, so a failure points at the step that
		// caused it.
		keys(st.key);
		want = expected_screen(src_w, src_h, asymmetric, st.after);
		ASSERT_TRUE(wait_for([&](const std::vector<uint32_t> &s) { return s == want; }))
			<< "after " << st.key << ": " << first_difference(screen(), want);
	}

	keys("space");
	ASSERT_TRUE(wait_for_selector());
	type("frame");
	keys("Return");
	// The log and the frame are read after the exit, when both are complete.
	EXPECT_EQ(wait_exit(), 0);
	std::vector<unsigned char> said = read_file(log);
	EXPECT_EQ(std::string(said.begin(), said.end()),
		  "quillmoss-batch --color-mode mono --hue 14 --brightness 0 --saturation -4 --color-threshold 29"
		  " --black-level 190 --saturation-threshold 180\n")
		<< "the batch flags of the settings, and nothing else";
	std::vector<unsigned char> bytes = read_file(tmp.path("frame.PGF"));
	// One byte per pixel, row by row: 160 * 96 = 15360. The typed name was "frame"; the program
	// adds ".PGF".
	ASSERT_EQ(bytes.size(), 15360u);
	for (int y = 0; y < 96; y++)
		for (int xx = 0; xx < 160; xx++) {
			// classified without the channel offsets
			rgb c = asymmetric(sample_index(src_w, 160, xx), sample_index(src_h, 96, y));
			int i = classify_pixel(c.r, c.g, c.b, e.mode, e.hue, e.bright, e.sat, e.fade, e.black, e.satcut);
			ASSERT_EQ(bytes[y * 160 + xx], prop_colors[i].code) << xx << "," << y;
		}
}

// Ways a run can fail. The values index the names in mishap_name, so both lists must keep the same
// order.
enum class mishap { esc, cancel, deleted, undecodable, no_folder, vanished_at_save, fifo_between_keys };

std::string mishap_name(const ::testing::TestParamInfo<mishap> &info)
{
	// GoogleTest accepts only letters, digits and underscores in these names, and each must be
	// unique.
	const char *names[] = {"Esc", "Cancel", "Deleted", "Undecodable", "NoFolder", "VanishedAtSave", "FifoBetweenKeys"};
	return names[static_cast<int>(info.param)];
}

struct ErrorExit : Converter, ::testing::WithParamInterface<mishap> {};

TEST_P(ErrorExit, ShowsTheMessageAndExitsWith255)
{
	mishap m = GetParam();
	std::vector<unsigned char> old(15360, 42);
	write_file(tmp.path("src.bmp"), bmp24(src_w, src_h, asymmetric));
	write_file(tmp.path("bad.bmp"), {'B', 'M', 0, 1, 2, 3, 4, 5});
	write_file(tmp.path("old.PGF"), old);
	start();
	// The message for every case that doesn't set its own below: cancelling, a file that can't be
	// decoded, and a source gone or replaced.
	const char *message = "Frame of video is the wrong resolution";
	if (m == mishap::cancel) {
		ASSERT_TRUE(wait_for_selector());
		keys("Escape");
	} else {
		pick_source(m == mishap::undecodable ? "bad.bmp" : "src.bmp");
	}
	// Waiting for the complete first screen proves the source was loaded once, so what follows
	// tests a later failure. The two cases left out fail before that screen is due.
	if (m != mishap::cancel && m != mishap::undecodable) {
		auto want = expected_screen(src_w, src_h, asymmetric, expected_settings());
		ASSERT_TRUE(wait_for([&](const std::vector<uint32_t> &s) { return s == want; }));
	}
	switch (m) {
	case mishap::esc:
		keys("Escape");
		message = "Unknown Error";
		break;
	case mishap::deleted:
		// The picture is already on screen, so the loss shows only when the next key makes the
		// program read the source again.
		unlink(tmp.path("src.bmp").c_str());
		keys("Right");
		break;
	case mishap::fifo_between_keys: // no writer ever comes: opening it must not wait for one
		unlink(tmp.path("src.bmp").c_str());
		ASSERT_EQ(mkfifo(tmp.path("src.bmp").c_str(), 0600), 0);
		keys("Right");
		break;
	case mishap::no_folder:
		keys("space");
		ASSERT_TRUE(wait_for_selector());
		type("nowhere/frame");
		keys("Return");
		message = "The frame file could not be written";
		break;
	case mishap::vanished_at_save:
		keys("space");
		ASSERT_TRUE(wait_for_selector());
		// Removed while the save selector is open: the source was still there when space was
		// pressed and is gone when the name is confirmed.
		unlink(tmp.path("src.bmp").c_str());
		type("old");
		keys("Return");
		break;
	default:
		break;
	}
	EXPECT_EQ(wait_for_message(), message);
	EXPECT_EQ(wait_exit(), 255);
	EXPECT_EQ(read_file(tmp.path("old.PGF")), old);
	// No half-written or temporary file may remain, and the missing folder "nowhere" must not have
	// been created.
	for (const std::string &n : tmp.names())
		EXPECT_TRUE(n == "src.bmp" || n == "bad.bmp" || n == "old.PGF" || n == "log") << "stray file " << n;
}

INSTANTIATE_TEST_SUITE_P(Mishaps, ErrorExit,
			 ::testing::Values(mishap::esc, mishap::cancel, mishap::deleted, mishap::undecodable,
					   mishap::no_folder, mishap::vanished_at_save, mishap::fifo_between_keys),
			 mishap_name);

// The selectors' text field holds the folder's path and the typed name: in a
// folder deeper than the field once was (63 characters), both are kept whole.
TEST_F(Converter, LongNamesInADeepFolderAreKeptWhole)
{
	std::string deep = tmp.dir;
	// Each round adds 26 characters, so a shorter start ends between 90 and 115. With the slash
	// and the 106-character name, the field must hold at least 197 characters.
	while (deep.size() < 90)
		deep += "/a-folder-with-a-long-name";
	ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
	std::string source = "source-" + std::string(40, 's') + ".bmp";
	write_file(deep + "/" + source, bmp24(src_w, src_h, asymmetric));
	std::string name = "frame-" + std::string(100, 'f');
	// If the name were cut or completed to a similar one, this neighbour could be overwritten; its
	// bytes are compared at the end.
	write_file(deep + "/" + name + "-other.PGF", std::vector<unsigned char>(15360, 42)); // shares 106 characters
	start(nullptr, deep);
	ASSERT_TRUE(wait_for_selector());
	type(source, 20);
	keys("Return");
	auto want = expected_screen(src_w, src_h, asymmetric, expected_settings());
	ASSERT_TRUE(wait_for([&](const std::vector<uint32_t> &s) { return s == want; }));
	keys("space");
	ASSERT_TRUE(wait_for_selector());
	type(name, 20);
	keys("Return");
	EXPECT_EQ(wait_exit(), 0);
	EXPECT_EQ(read_file(deep + "/" + name + ".PGF").size(), 15360u);
	EXPECT_EQ(read_file(deep + "/" + name + "-other.PGF"), std::vector<unsigned char>(15360, 42));
}

// A name longer than the path buffer holds is refused with a message, not cut.
TEST_F(Converter, ANameTooLongForThePathBufferIsRefused)
{
	write_file(tmp.path("src.bmp"), bmp24(src_w, src_h, asymmetric));
	start();
	pick_source("src.bmp");
	auto want = expected_screen(src_w, src_h, asymmetric, expected_settings());
	ASSERT_TRUE(wait_for([&](const std::vector<uint32_t> &s) { return s == want; }));
	keys("space");
	ASSERT_TRUE(wait_for_selector());
	// The name alone is 260 characters, before the folder is counted. At 15 ms a key it takes
	// about 4 seconds to type, against over 10 at the default delay.
	type(std::string(260, 'n'), 15);
	keys("Return");
	EXPECT_EQ(wait_for_message(), "The file name is too long");
	EXPECT_EQ(wait_exit(), 255);
	// A file under a shortened name would show up here.
	for (const std::string &n : tmp.names())
		EXPECT_TRUE(n == "src.bmp" || n == "log") << "stray file " << n;
}

TEST_F(Converter, NoDisplayIsAClearErrorNotACrash)
{
	// The child inherits this environment, so it has no X server to connect to. Without one no
	// xmessage can appear either, so the error is looked for in the log.
	unsetenv("DISPLAY");
	int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	app = spawn({QUILLMOSS_EXE}, tmp.dir, out, out);
	close(out);
	EXPECT_EQ(wait_exit(), 255);
	std::vector<unsigned char> said = read_file(log);
	std::string text(said.begin(), said.end());
	EXPECT_NE(text.find("quillmoss: cannot open the window"), std::string::npos) << text;
}

} // namespace

namespace {

// Holding an arrow key on a photo-sized source: the window keeps up, and the ESC
// that follows the burst ends the run.
TEST_F(Converter, BurstOfKeysOnALargeSourceThenEsc)
{
	// a paletted PCX: the library decodes all of it, which is what takes long
	std::vector<rgb> pal(256);
	for (int i = 0; i < 256; i++)
		pal[i] = {i, (i * 7) & 255, 255 - i};
	// Blocks 16 wide and 9 high share a palette entry. At (160,18) the index is 10 + 2 * 5 = 20,
	// whose colour is {20, 140, 235} before widened() is applied.
	auto index = [](int x, int y) { return (x / 16 + y / 9 * 5) & 255; };
	auto decoded = [&](int x, int y) {
		rgb c = pal[index(x, y)];
		return rgb{widened(c.r), widened(c.g), widened(c.b)};
	};
	write_file(tmp.path("photo.pcx"), pcx8(4000, 3000, pal, index));
	start();
	pick_source("photo.pcx");
	auto want = expected_screen(4000, 3000, decoded, expected_settings());
	ASSERT_TRUE(wait_for([&](const std::vector<uint32_t> &s) { return s == want; }));
	// about the rate of a held key, for two seconds
	std::string burst = "Down";
	// Down selects the hue row, then 100 presses of Right change it. One xdotool command sends
	// them all, with Escape queued right behind.
	for (int i = 0; i < 100; i++)
		burst += " Right";
	ASSERT_EQ(system(("xdotool key --delay 20 " + burst + " Escape").c_str()), 0);
	// The pictures in between aren't checked. The wait begins once the keys are sent, so whatever
	// is still queued must be handled within patience: 30 seconds for some hundred keys allows
	// about 0.3 seconds each.
	EXPECT_EQ(wait_for_message(), "Unknown Error");
	EXPECT_EQ(wait_exit(), 255);
}

} // namespace
