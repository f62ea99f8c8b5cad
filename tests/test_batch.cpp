// The batch converter, run as users run it: its frames are the window's, byte for
// byte, and every failure is reported without touching the other files.
#include <allegro.h>
#include <gtest/gtest.h>
#include <loadpng.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "converter.h"
#include "images.h"
#include "support.h"

namespace {

struct result {
	int status;
	std::string err;
	long peak_kb; // the largest resident size of the batch or any of its workers
};

// Runs the batch converter with args; in_child, if given, runs in its process
// before the exec (limits, environment), meanwhile in the test's while it runs.
result run_batch(const std::vector<std::string> &args, const std::function<void(pid_t)> &meanwhile = nullptr,
		 const std::function<void()> &in_child = nullptr)
{
	char log[] = "/tmp/qmbatch-XXXXXX";
	int fd = mkstemp(log);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fd, 2);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		if (in_child)
			in_child();
		std::vector<char *> argv = {const_cast<char *>(QUILLMOSS_BATCH)};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (meanwhile)
		meanwhile(pid);
	int st = 0;
	struct rusage use = {};
	wait4(pid, &st, 0, &use); // the peak covers the workers it waited for
	close(fd);
	std::vector<unsigned char> said = read_file(log);
	unlink(log);
	return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), std::string(said.begin(), said.end()),
		use.ru_maxrss};
}

// These settings made in the window's globals (the rest at their defaults), and
// the batch flags that the window prints for them, so that the batch converts
// as the window does by the window's own line.
std::vector<std::string> as_flags(const std::vector<std::pair<std::string, int>> &settings, int mode = 0)
{
	static const std::map<std::string, int *> globals = {
		{"--hue", &huerotation},         {"--brightness", &bright},     {"--saturation", &sat},
		{"--color-threshold", &fadecutoff}, {"--black-level", &brightcutoff},
		{"--saturation-threshold", &satcutoff},
	};
	default_settings();
	for (const auto &[flag, value] : settings)
		*globals.at(flag) = value;
	color_mode = mode;
	std::istringstream line(batch_flags());
	std::vector<std::string> args;
	for (std::string word; line >> word;)
		args.push_back(word);
	EXPECT_EQ(args.at(0), "quillmoss-batch");
	args.erase(args.begin());
	return args;
}

struct Batch : ::testing::Test {
	scratch tmp;
	void SetUp() override
	{
		default_settings();
	}
	// what the window writes for source under the current settings
	std::vector<unsigned char> window_frame(const std::string &source)
	{
		this_frame = create_bitmap(frame_width, frame_height);
		that_frame = create_bitmap(frame_width, frame_height);
		snprintf(filename, sizeof filename, "%s", source.c_str());
		snprintf(file2save, sizeof file2save, "%s", tmp.path("window.pgf").c_str());
		convert();
		destroy_bitmap(this_frame);
		destroy_bitmap(that_frame);
		this_frame = that_frame = nullptr;
		std::vector<unsigned char> bytes = read_file(file2save);
		unlink(file2save);
		return bytes;
	}
	std::string png_of(int w, int h, const std::string &name)
	{
		BITMAP *bmp = create_bitmap(w, h);
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++) {
				rgb c = asymmetric(x, y);
				putpixel(bmp, x, y, makecol(c.r, c.g, c.b));
			}
		std::string path = tmp.path(name);
		EXPECT_EQ(save_png(path.c_str(), bmp, nullptr), 0);
		destroy_bitmap(bmp);
		return path;
	}
};

TEST_F(Batch, FramesAreTheWindowsByteForByte)
{
	std::vector<std::pair<std::string, bytes>> sources = {
		{"wide.bmp", bmp24(333, 97, asymmetric)},
		{"paletted.pcx", make_pcx(91, 131, 1)},
		{"rle.tga", make_tga(200, 120, 10, 24)},
		{"planes.lbm", make_lbm(37, 50, false, 8, true)},
		{"rle8.bmp", make_bmp(45, 19, 8, bmp_kind::rle)},
		{"top_down_v5.bmp", [] { bmp_layout l; l.header = 124; l.top_down = true; l.table = 16;
			l.mask[0] = 0xf800, l.mask[1] = 0x07e0, l.mask[2] = 0x001f; return write_bmp(201, 77, 16, l); }()},
		{"v4_8.bmp", [] { bmp_layout l; l.header = 108; return write_bmp(61, 40, 8, l); }()},
	};
	std::vector<std::string> args = as_flags({{"--hue", 200}, {"--saturation", 20}, {"--brightness", -7},
						  {"--color-threshold", 12}, {"--black-level", 150},
						  {"--saturation-threshold", 100}});
	args.insert(args.end(), {"-o", tmp.path("out")});
	for (auto &s : sources) {
		write_file(tmp.path(s.first), s.second);
		args.push_back(tmp.path(s.first));
	}
	args.push_back(png_of(333, 97, "same-as-wide.png"));
	result r = run_batch(args);
	ASSERT_EQ(r.status, 0) << r.err;

	for (auto &s : sources) {
		std::string stem = s.first.substr(0, s.first.rfind('.'));
		std::vector<unsigned char> frame = read_file(tmp.path("out/" + stem + ".pgf"));
		EXPECT_EQ(frame.size(), 15360u) << s.first;
		EXPECT_EQ(frame, window_frame(tmp.path(s.first))) << s.first;
	}
	// a PNG of the same picture gives the same frame
	EXPECT_EQ(read_file(tmp.path("out/same-as-wide.pgf")), read_file(tmp.path("out/wide.pgf")));

	// a paletted PNG goes to the full decoder, and gives the frame of its colours
	BITMAP *indexed = create_bitmap_ex(8, 90, 70);
	PALETTE pal;
	for (int i = 0; i < 256; i++)
		pal[i] = RGB{static_cast<unsigned char>(i / 4), static_cast<unsigned char>(63 - i / 4),
			     static_cast<unsigned char>(i % 64), 0};
	for (int y = 0; y < 70; y++)
		for (int x = 0; x < 90; x++)
			putpixel(indexed, x, y, (x * 3 + y) & 255);
	ASSERT_EQ(save_png(tmp.path("indexed.png").c_str(), indexed, pal), 0);
	ASSERT_EQ(save_bitmap(tmp.path("indexed.bmp").c_str(), indexed, pal), 0);
	destroy_bitmap(indexed);
	r = run_batch({"-o", tmp.path("indexed"), tmp.path("indexed.png")});
	ASSERT_EQ(r.status, 0) << r.err;
	default_settings();
	EXPECT_EQ(read_file(tmp.path("indexed/indexed.pgf")), window_frame(tmp.path("indexed.bmp")));

	// monochrome, and the menu's extremes are accepted
	args = as_flags({{"--hue", 360}, {"--brightness", -255}, {"--saturation", 255}, {"--black-level", 0}}, 1);
	args.insert(args.end(), {"-o", tmp.path("mono"), tmp.path("wide.bmp")});
	r = run_batch(args);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(tmp.path("mono/wide.pgf")), window_frame(tmp.path("wide.bmp")));
}

TEST_F(Batch, PreviewShowsTheFrameInPreviewColours)
{
	write_file(tmp.path("a.bmp"), bmp24(160, 96, asymmetric));
	result r = run_batch({"--preview", "--quiet", "-o", tmp.path("out/deeper"), tmp.path("a.bmp")});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::vector<unsigned char> frame = read_file(tmp.path("out/deeper/a.pgf"));
	ASSERT_EQ(frame.size(), 15360u);
	std::vector<unsigned char> file = read_file(tmp.path("out/deeper/a.preview.png"));
	ASSERT_GT(file.size(), 26u);
	EXPECT_EQ(file[24], 8); // 8 bits a channel,
	EXPECT_EQ(file[25], 2); // RGB without alpha: nothing shows as transparent
	BITMAP *png = load_png(tmp.path("out/deeper/a.preview.png").c_str(), nullptr);
	ASSERT_TRUE(png);
	ASSERT_EQ(png->w, 160);
	ASSERT_EQ(png->h, 96);
	for (int y = 0; y < 96; y++)
		for (int x = 0; x < 160; x++) {
			int code = frame[y * 160 + x], c = getpixel(png, x, y);
			const prop_color *p = nullptr;
			for (const prop_color &e : prop_colors)
				if (e.code == code)
					p = &e;
			ASSERT_TRUE(p);
			ASSERT_EQ(makecol(getr(c), getg(c), getb(c)), makecol(p->r, p->g, p->b)) << x << "," << y;
		}
	destroy_bitmap(png);
}

TEST_F(Batch, BadFilesFailAloneAndLeaveOldFramesAlone)
{
	write_file(tmp.path("good.bmp"), bmp24(50, 40, asymmetric));
	bytes damaged = make_bmp(40, 20, 24);
	damaged.resize(damaged.size() - 130); // pixels cut short
	write_file(tmp.path("damaged.bmp"), damaged);
	write_file(tmp.path("overrun.tga"), [] {
		bytes v = make_tga(4, 2, 10, 24);
		v.resize(23);
		v.insert(v.end(), {0x87, 1, 2, 3});
		return v;
	}());
	std::vector<unsigned char> png = read_file(png_of(64, 48, "whole.png"));
	png.resize(png.size() / 2);
	write_file(tmp.path("halved.png"), png);
	mkdir(tmp.path("out").c_str(), 0755);
	std::vector<unsigned char> old(15360, 42);
	write_file(tmp.path("out/damaged.pgf"), old);

	result r = run_batch({"-j", "2", "-o", tmp.path("out"), tmp.path("damaged.bmp"), tmp.path("missing.pcx"),
			      tmp.path("good.bmp"), tmp.path("overrun.tga"), tmp.path("halved.png")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("halved.png: damaged or not a PNG file"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("damaged.bmp: damaged or not a BMP file"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("overrun.tga: damaged or not a TGA file"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("missing.pcx: cannot open it: No such file or directory"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("4 of 5 files failed"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(tmp.path("out/good.pgf")).size(), 15360u);
	EXPECT_EQ(read_file(tmp.path("out/damaged.pgf")), old);
	DIR *d = opendir(tmp.path("out").c_str());
	int entries = 0;
	while (dirent *e = readdir(d))
		entries += e->d_name[0] != '.';
	closedir(d);
	EXPECT_EQ(entries, 2); // good.pgf and the old damaged.pgf, nothing half-written

	write_file(tmp.path("blocker"), {1});
	r = run_batch({"-o", tmp.path("blocker/out"), tmp.path("good.bmp")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
}

// A worker that dies on a file fails that file alone, and what it was writing
// is removed.
TEST_F(Batch, CrashingWorkerFailsItsFileAlone)
{
	write_file(tmp.path("good.bmp"), bmp24(50, 40, asymmetric));
	write_file(tmp.path("first.bmp"), bmp24(50, 40, asymmetric));
	mkdir(tmp.path("out").c_str(), 0755);
	// one worker, stopped while it has the first file, then killed: a new one must
	// take over the good file
	result r = run_batch({"-j", "1", "-o", tmp.path("out"), tmp.path("first.bmp"), tmp.path("good.bmp")}, [&](pid_t batch) {
		pid_t worker = 0;
		for (int tries = 0; tries < 3000 && !worker; tries++) {
			std::ifstream children("/proc/" + std::to_string(batch) + "/task/" + std::to_string(batch) + "/children");
			if (!(children >> worker))
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		ASSERT_GT(worker, 0);
		kill(worker, SIGSTOP);
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		// as if it had been writing an output when it died
		write_file(tmp.path("out/.qm-" + std::to_string(worker) + "-AbCdEf"), {1, 2, 3});
		kill(worker, SIGKILL);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("first.bmp: its worker died converting it (Killed)"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(tmp.path("out/good.pgf")).size(), 15360u);
	DIR *d = opendir(tmp.path("out").c_str());
	std::vector<std::string> left;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.' || strlen(e->d_name) > 2)
			left.push_back(e->d_name);
	closedir(d);
	EXPECT_EQ(left, std::vector<std::string>{"good.pgf"});
}

TEST_F(Batch, RefusesBadArgumentsBeforeAnyWork)
{
	write_file(tmp.path("a.bmp"), bmp24(8, 8, asymmetric));
	struct { std::vector<std::string> args; const char *says; } cases[] = {
		{{"--hue", "361"}, "--hue takes a whole number from 0 to 360, not '361'"},
		{{"--hue", "-1"}, "--hue takes a whole number from 0 to 360"},
		{{"--brightness", "256"}, "--brightness takes a whole number from -255 to 255"},
		{{"--saturation=-256"}, "--saturation takes a whole number from -255 to 255"},
		{{"--color-threshold", "300"}, "--color-threshold takes a whole number from 0 to 255"},
		{{"--black-level", "x"}, "--black-level takes a whole number from 0 to 255, not 'x'"},
		{{"--saturation-threshold", "1.5"}, "--saturation-threshold takes a whole number from 0 to 255"},
		{{"--color-mode", "grey"}, "--color-mode takes color or mono, not 'grey'"},
		{{"-j", "0"}, "-j takes a whole number from 1"},
		{{"--red", "5"}, "unknown option --red"},
		{{"--hue"}, "--hue needs a value"},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = c.args;
		if (args.back() != "--hue")
			args.insert(args.end(), {"-o", tmp.path("out"), tmp.path("a.bmp")});
		result r = run_batch(args);
		EXPECT_EQ(r.status, 2) << c.says;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
	}
	EXPECT_EQ(run_batch({tmp.path("a.bmp")}).status, 2);   // no -o
	EXPECT_EQ(run_batch({"-o", tmp.path("out")}).status, 2); // no files

	// two inputs with one stem: refused, naming both, and nothing written
	mkdir(tmp.path("other").c_str(), 0755);
	write_file(tmp.path("other/a.pcx"), make_pcx(8, 8, 1));
	result r = run_batch({"-o", tmp.path("out"), tmp.path("a.bmp"), tmp.path("other/a.pcx")});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("'" + tmp.path("a.bmp") + "' and '" + tmp.path("other/a.pcx") + "'"), std::string::npos)
		<< r.err;
	struct stat st;
	EXPECT_NE(stat(tmp.path("out").c_str(), &st), 0);
}

} // namespace
