// The batch converter, run as users run it: its frames are the window's, byte for
// byte, and every failure is reported without touching the other files.
#include <allegro.h>
#include <gtest/gtest.h>
#include <loadpng.h>
#include <png.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "window.h"
#include "images.h"
#include "batch_run.h"
#include "clips.h"
#include "support.h"

namespace {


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

// The asymmetric picture as an interlaced (Adam7) RGB PNG.
bytes interlaced_png(int w, int h)
{
	bytes file;
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	png_set_write_fn(png, &file, [](png_structp p, png_bytep data, size_t n) {
		bytes *out = static_cast<bytes *>(png_get_io_ptr(p));
		out->insert(out->end(), data, data + n);
	}, nullptr);
	png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
		     PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	bytes rows(size_t(w) * h * 3);
	std::vector<png_bytep> at(h);
	for (int y = 0; y < h; y++) {
		at[y] = &rows[size_t(y) * w * 3];
		for (int x = 0; x < w; x++) {
			rgb c = asymmetric(x, y);
			at[y][x * 3] = c.r, at[y][x * 3 + 1] = c.g, at[y][x * 3 + 2] = c.b;
		}
	}
	png_write_image(png, at.data());
	png_write_end(png, info);
	png_destroy_write_struct(&png, &info);
	return file;
}

// the asymmetric picture, w x h, saved as a PNG at path
std::string asymmetric_png(int w, int h, const std::string &path)
{
	BITMAP *bmp = create_bitmap(w, h);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++) {
			rgb c = asymmetric(x, y);
			putpixel(bmp, x, y, makecol(c.r, c.g, c.b));
		}
	EXPECT_EQ(save_png(path.c_str(), bmp, nullptr), 0);
	destroy_bitmap(bmp);
	return path;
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
	std::string png_of(int w, int h, const std::string &name) { return asymmetric_png(w, h, tmp.path(name)); }
};

TEST_F(Batch, FramesAreTheWindowsByteForByte)
{
	std::vector<std::pair<std::string, bytes>> sources = {
		{"wide.bmp", bmp24(333, 97, asymmetric)},
		{"small.bmp", bmp24(7, 5, asymmetric)},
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
	for (auto [w, h, name] : {std::tuple(333, 97, "interlaced-wide.png"), std::tuple(7, 5, "interlaced-small.png")}) {
		write_file(tmp.path(name), interlaced_png(w, h));
		args.push_back(tmp.path(name));
	}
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
	EXPECT_EQ(read_file(tmp.path("out/interlaced-wide.pgf")), read_file(tmp.path("out/wide.pgf")));
	EXPECT_EQ(read_file(tmp.path("out/interlaced-small.pgf")), read_file(tmp.path("out/small.pgf")));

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

// ---- faults: what a hostile or unlucky run may do to OUTDIR ------------------

namespace {

uint32_t crc32_of(const std::string &bytes)
{
	uint32_t c = ~0u;
	for (unsigned char b : bytes) {
		c ^= b;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
	}
	return ~c;
}

std::string be32(uint32_t v)
{
	return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG chunk; its length field says length, its CRC is right when good_crc.
std::string png_chunk(const std::string &type, const std::string &data, uint32_t length, bool good_crc = true)
{
	return be32(length) + type + data + be32(crc32_of(type + data) ^ (good_crc ? 0 : 1));
}

// The signature and the header of a 40 x 30 RGB PNG, then a chunk of type
// that claims 2 GiB and holds the 16 bytes that follow: 57 bytes in all.
bytes png_claiming(const std::string &type)
{
	std::string ihdr = be32(40) + be32(30) + std::string("\x08\x02\x00\x00\x00", 5);
	std::string png = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr, 13);
	png += be32(0x7fffffff) + type + std::string("k\0abcdefghijklmn", 16);
	return bytes(png.begin(), png.end());
}

// A 120-byte RLE4 BMP of 1 x 67,108,864 pixels: two bytes of runs.
bytes rle4_claiming()
{
	bytes b(120, 0);
	auto le32 = [&](size_t at, uint32_t v) {
		for (int k = 0; k < 4; k++)
			b[at + k] = v >> (8 * k);
	};
	b[0] = 'B', b[1] = 'M';
	le32(2, 120), le32(10, 14 + 40 + 64);
	le32(14, 40), le32(18, 1), le32(22, 67108864);
	b[26] = 1, b[28] = 4, b[30] = 2; // one plane, 4 bits, RLE4
	le32(34, 2), le32(46, 16);
	b[119] = 1; // an end of line, then the file ends
	return b;
}

// Pixels no compressor shrinks much: the preview PNG is larger than the frame file.
rgb noise(int x, int y)
{
	uint32_t h = (x * 73856093u) ^ (y * 19349663u);
	h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
	return {int(h & 255), int(h >> 8 & 255), int(h >> 16 & 255)};
}

// Every regular file under dir (links not followed): its bytes, or for a
// large one its size and time.
void snapshot(const std::string &dir, std::map<std::string, std::string> &files)
{
	for (const std::string &n : names_in(dir)) {
		std::string p = dir + "/" + n;
		struct stat st;
		if (lstat(p.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			snapshot(p, files);
		} else if (S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
			files[p] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
				   std::to_string(st.st_mtim.tv_nsec);
		} else if (S_ISREG(st.st_mode)) {
			bytes b = read_file(p);
			files[p] = std::string(b.begin(), b.end());
		}
	}
}

void remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		for (const std::string &n : names_in(path))
			remove_tree(path + "/" + n);
		rmdir(path.c_str());
	} else {
		unlink(path.c_str());
	}
}

std::string replace_all(std::string text, const std::string &what, const std::string &with)
{
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
		text.replace(at, what.size(), with);
	return text;
}

void limit(int resource, rlim_t to)
{
	struct rlimit l = {to, to};
	setrlimit(resource, &l);
}

bool is_regular(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// This process under a seccomp filter: every call but nr goes through, and body
// (which ends in returns of its own) decides for nr.
void filter_call(int nr, std::initializer_list<sock_filter> body)
{
#if defined(__x86_64__)
	const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
	const uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
	std::vector<sock_filter> filter = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	filter.insert(filter.end(), body);
	struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		_exit(126);
}

// This process as on a file system that cannot swap two names: renameat2 with
// RENAME_EXCHANGE fails with EINVAL, and with RENAME_NOREPLACE with no_replace
// (EINVAL too: it cannot promise that either; another error: it fails).
void no_swapping(int no_replace)
{
	filter_call(__NR_renameat2, {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(no_replace)),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

// This process as on a file system or kernel without a call: syscall nr fails
// with error, when its argument arg has any of bits set (always for bits 0).
void refuse_call(int nr, int arg, uint32_t bits, int error)
{
	const __u8 skip = bits ? 1 : 0; /* past the refusal when no bit is set */
	filter_call(nr, {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(struct seccomp_data, args) + 8 * arg)),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits ? bits : ~0u, 0, skip),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(error)),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

// A process id that no process has: one that has just ended.
pid_t gone_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	waitpid(pid, nullptr, 0);
	return pid;
}

// In meanwhile: waits until OUTDIR holds a temporary folder with at least n
// names in it, or a temporary file of at least n bytes: its name, "" if none came.
std::string temporary_with(const std::string &out, size_t n, pid_t batch)
{
	for (;;) { // however long the batch takes to come to it
		for (const std::string &name : names_in(out)) {
			struct stat st;
			std::string path = out + "/" + name;
			if (name.compare(0, 4, ".qm-") != 0 || lstat(path.c_str(), &st) != 0)
				continue;
			if (S_ISDIR(st.st_mode) ? names_in(path).size() >= n : size_t(st.st_size) >= n)
				return name;
		}
		siginfo_t info = {};
		if (waitid(P_PID, batch, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
			return "";
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
}

// Each fault makes its inputs in a folder of its own (@ in the arguments and the
// message), runs the batch, and then checks its status, that stderr holds the
// reason (or nothing at all), with no raw control character, and the names in
// OUTDIR, hidden ones included: no temporary may stay.  No file that was there
// before, anywhere in the folder, may have changed.
using files = std::vector<std::string>;
struct fault {
	const char *name;
	std::function<files(const std::string &)> setup; // makes the inputs in @, gives the arguments
	std::string says;                                 // in stderr, @ for the folder; "" = nothing at all
	int status;
	files left;                                       // OUTDIR's names afterwards, sorted
	std::function<void()> in_child = nullptr;         // limits, environment
	std::function<void(const std::string &)> then = nullptr; // more checks
	const char *outdir = "out";
	std::function<void(pid_t, const std::string &)> meanwhile = nullptr; // while the batch runs, in @
	files replaced = {};        // files of ours in @ that the run may change or remove
	const char *never = nullptr; // not in stderr
	bool in_dir = false;         // run in @, the arguments relative to it
};

void PrintTo(const fault &f, std::ostream *os)
{
	*os << f.name;
}

// The inputs the faults share, made once.
struct fault_inputs {
	bytes clip, noisy, bmp, png;
	bytes long_clip;  // 400 frames: time to meddle while it runs
	bytes old_report; // a report of an earlier run
	bytes warned;     // a text chunk with a bad CRC: libpng warns, and the picture is whole
};

const fault_inputs &in()
{
	static scratch dir;
	static const fault_inputs f = [] {
		fault_inputs f;
		EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -t 0.3 -pix_fmt yuv420p " + dir.path("clip.mp4")));
		EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10,noise=alls=100:allf=t -t 0.3 -pix_fmt yuv420p " +
				   dir.path("noisy.mp4"))); // a large look
		EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=100 -t 4 -c:v ffv1 " + dir.path("long.mkv")));
		f.clip = read_file(dir.path("clip.mp4"));
		f.noisy = read_file(dir.path("noisy.mp4"));
		f.long_clip = read_file(dir.path("long.mkv"));
		f.bmp = bmp24(50, 40, asymmetric);
		f.png = read_file(asymmetric_png(50, 40, dir.path("a.png")));
		for (char ch : std::string("video,frame,time,changed,cut\nold.mp4,1,0.000,,\n"))
			f.old_report.push_back(ch);
		f.warned = f.png;
		std::string bad = png_chunk("tEXt", std::string("Comment\0hello", 13), 13, false);
		f.warned.insert(f.warned.begin() + 33, bad.begin(), bad.end());
		return f;
	}();
	return f;
}

const std::string long_dir = replace_all(std::string(10, '/'), "/", "/" + std::string(50, 'd')).substr(1);
const std::string stem251(251, 's'), stem243(243, 't');
const std::string gone = std::to_string(gone_pid()), alive = std::to_string(getpid());

// A temporary's name as the batch makes it: four letters, then two that check
// them and the pid (a name of that form without them is a user's).
std::string made_by(const std::string &pid, const std::string &four)
{
	static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
	uint64_t h = 0xcbf29ce484222325ULL ^ std::stoull(pid);
	for (char c : four)
		h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
	h ^= h >> 29;
	return ".qm-" + pid + "-" + four + letters[h % 62] + letters[h / 62 % 62];
}

std::string put(const std::string &path, const bytes &b)
{
	write_file(path, b);
	return path;
}

void link_to(const std::string &target, const std::string &path)
{
	EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// a check that each of names is a regular file in @/out
std::function<void(const std::string &)> all_regular(files names)
{
	return [names](const std::string &d) { for (auto &n : names) EXPECT_TRUE(is_regular(d + "/out/" + n)) << n; };
}

// The stills' and videos' inputs and outputs, links planted, writes that fail
const std::vector<fault> faults_inputs = {
	{"previews beside the source PNGs", [](const std::string &d) {
		mkdir((d + "/frames").c_str(), 0755);
		put(d + "/frames/0004.png", in().png); // not an input, same stem as one
		return files{"--preview", "--quiet", "-o", d + "/frames", put(d + "/frames/0001.png", in().png),
			     put(d + "/frames/0002.png", in().png), put(d + "/frames/0004.bmp", in().bmp)};
	 }, "", 0, {"0001.pgf", "0001.png", "0001.preview.png", "0002.pgf", "0002.png", "0002.preview.png",
		    "0004.bmp", "0004.pgf", "0004.png", "0004.preview.png"}, nullptr, nullptr, "frames"},
	{"an output is an input", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		return files{"--preview", "-o", d + "/out", put(d + "/a.bmp", in().bmp), put(d + "/out/a.preview.png", in().png)};
	 }, "'@/out/a.preview.png' is an input, and @/out/a.preview.png would replace it as the output of '@/a.bmp'",
	 2, {"a.preview.png"}},
	{"a video's folder holds an input", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/clip").c_str(), 0755);
		return files{"-o", d + "/out", put(d + "/clip.mp4", in().clip), put(d + "/out/clip/000001.png", in().png)};
	 }, "'@/out/clip/000001.png' is an input, and @/out/clip would replace the folder holding it as the output of '@/clip.mp4'",
	 2, {"clip"}},
	{"links planted at a still's outputs", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		link_to(put(d + "/victim", {1, 2, 3}), d + "/out/a.pgf");
		link_to(d + "/victim", d + "/out/a.preview.png");
		return files{"--preview", "--quiet", "-o", d + "/out", put(d + "/a.bmp", in().bmp)};
	 }, "", 0, {"a.pgf", "a.preview.png"}, nullptr, all_regular({"a.pgf", "a.preview.png"})},
	{"links planted at a video's look outputs", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		link_to(put(d + "/victim", {1, 2, 3}), d + "/out/clip.preview.mp4");
		link_to(d + "/victim", d + "/out/clip.sheet.png");
		return files{"--stream", "--preview", "--sheet", "--quiet", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: flicker", 0, {"clip.pgf", "clip.preview.mp4", "clip.sheet.png"}, nullptr,
	 all_regular({"clip.pgf", "clip.preview.mp4", "clip.sheet.png"})},
	{"a link planted at a video's stream", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		link_to(put(d + "/victim", {1, 2, 3}), d + "/out/clip.pgf");
		return files{"--stream", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: @/out/clip.pgf exists and is no frame file: left alone", 1, {"clip.pgf"}},
	{"a link planted at a video's folder", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/victim").c_str(), 0755);
		put(d + "/victim/000001.pgf", {1, 2, 3});
		link_to(d + "/victim", d + "/out/clip");
		return files{"-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: @/out/clip exists and is no folder of frames: left alone", 1, {"clip"}},
	{"a still's preview cannot be written", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		put(d + "/out/noise.pgf", bytes(15360, 42));
		put(d + "/out/noise.preview.png", {'o', 'l', 'd'});
		return files{"--preview", "-o", d + "/out", put(d + "/noise.bmp", bmp24(160, 96, noise))};
	 }, "noise.bmp: cannot write @/out/noise.preview.png: File too large", 1, {"noise.pgf", "noise.preview.png"},
	 [] { limit(RLIMIT_FSIZE, 16384); }},
	{"a video's stream cannot be written", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		put(d + "/out/clip.pgf", bytes(15360, 42));
		return files{"--stream", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: cannot write @/out/clip.pgf: File too large", 1, {"clip.pgf"},
	 [] { limit(RLIMIT_FSIZE, 16384); }},
	{"a video's preview clip cannot be written", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/noisy").c_str(), 0755);
		put(d + "/out/noisy/000001.pgf", bytes(15360, 42));
		put(d + "/out/noisy.preview.mp4", {'o', 'l', 'd'});
		return files{"--preview", "-o", d + "/out", put(d + "/noisy.mp4", in().noisy)};
	 }, "noisy.mp4: @/out/noisy.preview.mp4: cannot finish the preview clip: File too large", 1, {"noisy", "noisy.preview.mp4"},
	 [] { limit(RLIMIT_FSIZE, 16384); }},
	{"a video's sheet cannot be written", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		put(d + "/out/noisy.sheet.png", {'o', 'l', 'd'});
		return files{"--sheet", "-o", d + "/out", put(d + "/noisy.mp4", in().noisy)};
	 }, "noisy.mp4: cannot write @/out/noisy.sheet.png: File too large", 1, {"noisy.sheet.png"},
	 [] { limit(RLIMIT_FSIZE, 16384); }},
	{"a FIFO among the inputs", [](const std::string &d) {
		EXPECT_EQ(mkfifo((d + "/fifo.bmp").c_str(), 0644), 0);
		return files{"-o", d + "/out", d + "/fifo.bmp", put(d + "/good.bmp", in().bmp)};
	 }, "@/fifo.bmp: cannot open it: not a regular file", 1, {"good.pgf"}},
	{"a missing input", [](const std::string &d) { return files{"-o", d + "/out", d + "/missing.bmp"}; },
	 "@/missing.bmp: cannot open it: No such file or directory", 1, {}},
	{"a path through a file", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/a.bmp", in().bmp) + "/x.bmp"};
	 }, "@/a.bmp/x.bmp: cannot open it: Not a directory", 1, {}},
	{"a link to itself", [](const std::string &d) {
		link_to("loop.bmp", d + "/loop.bmp");
		return files{"-o", d + "/out", d + "/loop.bmp"};
	 }, "@/loop.bmp: cannot open it: Too many levels of symbolic links", 1, {}},
	{"a device", [](const std::string &d) {
		link_to("/dev/zero", d + "/zero.bmp");
		return files{"-o", d + "/out", d + "/zero.bmp"};
	 }, "@/zero.bmp: cannot open it: not a regular file", 1, {}},
	{"an input over the size limit", [](const std::string &d) {
		std::string big = put(d + "/big.bmp", in().bmp);
		EXPECT_EQ(truncate(big.c_str(), 513L << 20), 0);
		return files{"-o", d + "/out", big};
	 }, "@/big.bmp: larger than the 512 MiB limit for a source", 1, {}},
	{"a damaged input", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/cut.bmp", bytes(in().bmp.begin(), in().bmp.begin() + 100))};
	 }, "@/cut.bmp: damaged or not a BMP file", 1, {}},
	{"a damaged LBM", [](const std::string &d) {
		bytes lbm = make_lbm(37, 50, false, 8, true);
		return files{"-o", d + "/out", put(d + "/cut.lbm", bytes(lbm.begin(), lbm.end() - 40))};
	 }, "@/cut.lbm: damaged or not an LBM file", 1, {}},
	{"a long path", [](const std::string &d) {
		return files{"-o", d + "/out", d + "/" + long_dir + "/missing.bmp"};
	 }, "@/" + long_dir + "/missing.bmp: cannot open it: No such file or directory\n", 1, {}},
	{"long stems with --preview", [](const std::string &d) {
		return files{"--preview", "-o", d + "/out", put(d + "/" + stem251 + ".bmp", in().bmp),
			     put(d + "/" + stem243 + ".bmp", in().bmp)};
	 }, "cannot write @/out/" + stem251 + ".preview.png: File name too long", 1,
	 {stem243 + ".pgf", stem243 + ".preview.png"}},
	{"control characters in a name", [](const std::string &d) {
		return files{"-o", d + "/out", d + "/bell\a\x1b[2J\n.bmp"};
	 }, "@/bell\\x07\\x1b[2J\\x0a.bmp: cannot open it: No such file or directory", 1, {}},
	{"control characters in OUTDIR", [](const std::string &d) {
		return files{"-o", put(d + "/file", {1}) + "/out\x1b[31m", put(d + "/a.bmp", in().bmp)};
	 }, "cannot create @/file/out\\x1b[31m: Not a directory", 1, {}, nullptr, nullptr, "file"},
	{"libpng warns under --quiet", [](const std::string &d) {
		return files{"--quiet", "-o", d + "/out", put(d + "/warned.png", in().warned)};
	 }, "", 0, {"warned.pgf"}},
	{"libpng's warning in the reason", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/cut.png", bytes(in().warned.begin(), in().warned.end() - 30))};
	 }, "@/cut.png: damaged or not a PNG file: the file ends early (libpng warned: tEXt: CRC error)\n", 1, {}},
	{"-j above the descriptor limit, 30 of them taken", [](const std::string &d) {
		files args = {"--quiet", "-j", "64", "-o", d + "/out"};
		for (int i = 0; i < 12; i++)
			args.push_back(put(d + "/" + std::to_string(i) + ".bmp", in().bmp));
		return args;
	 }, "", 0, {"0.pgf", "1.pgf", "10.pgf", "11.pgf", "2.pgf", "3.pgf", "4.pgf", "5.pgf", "6.pgf", "7.pgf",
		    "8.pgf", "9.pgf"}, [] {
		limit(RLIMIT_NOFILE, 48);
		for (int i = 0; i < 30; i++) // inherited, as from a shell that holds them
			dup(2);
	 }},
	{"an LBM without $TMPDIR", [](const std::string &d) {
		return files{"--quiet", "-o", d + "/out", put(d + "/planes.lbm", make_lbm(37, 50, false, 8, true))};
	 }, "", 0, {"planes.pgf"}, [] { setenv("TMPDIR", "/nonexistent/tmp", 1); }},
	{"tiny files claiming huge sizes", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/text.png", png_claiming("tEXt")), put(d + "/rle4.bmp", rle4_claiming())};
	 }, "@/rle4.bmp: damaged or not a BMP file: its 120 bytes of runs cannot hold 1 x 67108864 pixels", 1, {}},
};

// Only our own files are replaced or removed
const std::vector<fault> faults_our_own_files = {
	{"the user's PNGs in a video's folder", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/clip").c_str(), 0755);
		put(d + "/out/clip/000001.png", in().png);
		put(d + "/out/clip/000002.png", in().png);
		return files{"-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: @/out/clip holds more than frames (000001.png): left alone, nothing written", 1, {"clip"},
	 nullptr, [](const std::string &d) { EXPECT_EQ(names_in(d + "/out/clip"), (files{"000001.png", "000002.png"})); }},
	{"an earlier folder of frames replaced", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/clip").c_str(), 0755);
		for (const char *n : {"000001.pgf", "000002.pgf", "000003.pgf", "000004.pgf", "1234567.pgf"})
			put(d + "/out/clip/" + n, bytes(15360, 42));
		return files{"--quiet", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: flicker", 0, {"clip"}, nullptr, [](const std::string &d) {
		EXPECT_EQ(names_in(d + "/out/clip"), (files{"000001.pgf", "000002.pgf", "000003.pgf"}));
		EXPECT_NE(read_file(d + "/out/clip/000001.pgf"), bytes(15360, 42));
	 }, "out", nullptr, {"out/clip/000001.pgf", "out/clip/000002.pgf", "out/clip/000003.pgf", "out/clip/000004.pgf",
			     "out/clip/1234567.pgf"}},
	{"no swapping of names on this file system", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/clip").c_str(), 0755);
		put(d + "/out/clip/000004.pgf", bytes(15360, 42));
		return files{"--quiet", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: flicker", 0, {"clip"}, [] { no_swapping(EINVAL); }, [](const std::string &d) {
		EXPECT_EQ(names_in(d + "/out/clip"), (files{"000001.pgf", "000002.pgf", "000003.pgf"}));
	 }, "out", nullptr, {"out/clip/000004.pgf"}},
	{"no swapping, and the new folder cannot follow the earlier one out", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/clip").c_str(), 0755);
		put(d + "/out/clip/000004.pgf", bytes(15360, 42));
		return files{"-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: cannot put @/out/clip/ in place: Input/output error\n", 1, {"clip"}, [] { no_swapping(EIO); },
	 nullptr, "out", nullptr, {}, "flicker"},
};

// The report is an output like the others
const std::vector<fault> faults_report = {
	{"--report over a still's frame file", [](const std::string &d) {
		return files{"--report", d + "/out/x.pgf", "-o", d + "/out", put(d + "/x.bmp", in().bmp), put(d + "/clip.mp4", in().clip)};
	 }, "--report @/out/x.pgf and '@/x.bmp' would both become @/out/x.pgf", 2, {}},
	{"--report over a video's stream", [](const std::string &d) {
		return files{"--stream", "--report", d + "/out/clip.pgf", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "--report @/out/clip.pgf and '@/clip.mp4' would both become @/out/clip.pgf", 2, {}},
	{"--report in a video's folder, named otherwise", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/elsewhere").c_str(), 0755);
		EXPECT_EQ(symlink("out", (d + "/also").c_str()), 0);
		return files{"--report", d + "/also/./clip/000001.pgf", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "--report @/also/./clip/000001.pgf would be in @/out/clip/, the folder of frames of '@/clip.mp4'", 2, {}},
	{"--report is OUTDIR", [](const std::string &d) {
		return files{"--report", d + "/out/", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "--report @/out/ is the folder -o @/out", 2, {}},
	{"--report through a link", [](const std::string &d) {
		link_to(put(d + "/victim", {1, 2, 3}), d + "/rep.csv");
		return files{"--report", d + "/rep.csv", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "--report @/rep.csv is there and is no flicker report: left alone", 2, {}},
	{"--report over a file of the user's", [](const std::string &d) {
		put(d + "/notes.csv", {'a', ',', 'b', '\n'});
		return files{"--report", d + "/notes.csv", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "--report @/notes.csv is there and is no flicker report: left alone", 2, {}},
	{"--report over an earlier report", [](const std::string &d) {
		put(d + "/rep.csv", in().old_report);
		return files{"--quiet", "--report", d + "/rep.csv", "-o", d + "/out", put(d + "/clip.mp4", in().clip),
			     put(d + "/x.bmp", in().bmp)};
	 }, "clip.mp4: flicker", 0, {"clip", "x.pgf"}, nullptr, [](const std::string &d) {
		bytes b = read_file(d + "/rep.csv");
		std::string text(b.begin(), b.end());
		EXPECT_EQ(text.find("video,frame,time,changed,cut,error,error95,settings\n" + d + "/clip.mp4,1,0.000,,,"), 0u) << text;
		EXPECT_NE(text.find("\n" + d + "/clip.mp4,2,"), std::string::npos) << text;
		EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
		EXPECT_EQ(names_in(d), (files{"clip.mp4", "out", "rep.csv", "x.bmp"})) << "no temporary beside it";
	 }, "out", nullptr, {"rep.csv"}},
};

// A video's outputs change together
const std::vector<fault> faults_video_outputs = {
	{"a video's sheet cannot be put in place after its frames and clip", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/clip").c_str(), 0755);
		put(d + "/out/clip/000001.pgf", bytes(15360, 42));
		put(d + "/out/clip.preview.mp4", {'o', 'l', 'd'});
		mkdir((d + "/out/clip.sheet.png").c_str(), 0755);
		put(d + "/out/clip.sheet.png/mine", {1});
		return files{"--preview", "--sheet", "-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: cannot write @/out/clip.sheet.png: Is a directory\n", 1,
	 {"clip", "clip.preview.mp4", "clip.sheet.png"}, nullptr, [](const std::string &d) {
		EXPECT_EQ(names_in(d + "/out/clip"), files{"000001.pgf"});
	 }, "out", nullptr, {}, "flicker"},
	{"a file comes into the video's folder during the run", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		mkdir((d + "/out/long").c_str(), 0755);
		put(d + "/out/long/000001.pgf", bytes(15360, 42));
		put(d + "/out/long.preview.mp4", {'o', 'l', 'd'});
		put(d + "/out/long.sheet.png", {'o', 'l', 'd'});
		return files{"--preview", "--sheet", "-o", d + "/out", put(d + "/long.mkv", in().long_clip)};
	 }, "long.mkv: @/out/long holds more than frames (notes.txt): left alone, nothing written\n", 1,
	 {"long", "long.preview.mp4", "long.sheet.png"}, nullptr, [](const std::string &d) {
		EXPECT_EQ(names_in(d + "/out/long"), (files{"000001.pgf", "notes.txt"}));
	 }, "out", [](pid_t batch, const std::string &d) {
		EXPECT_NE(temporary_with(d + "/out", 20, batch), "");
		put(d + "/out/long/notes.txt", {'h', 'i'});
	 }, {}, "flicker"},
};

// No success without the whole result
const std::vector<fault> faults_whole_results = {
	{"OUTDIR removed during the run", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/long.mkv", in().long_clip)};
	 }, "long.mkv: cannot put @/out/long/ in place: ", 1, {}, nullptr, nullptr, "out",
	 [](pid_t batch, const std::string &d) {
		EXPECT_NE(temporary_with(d + "/out", 50, batch), "");
		remove_tree(d + "/out");
	 }, {}, "flicker"},
	{"a stream's temporary removed during the run", [](const std::string &d) {
		return files{"--stream", "-o", d + "/out", put(d + "/long.mkv", in().long_clip)};
	 }, "long.mkv: cannot put @/out/long.pgf in place: what was being written was removed or replaced during the run\n",
	 1, {}, nullptr, nullptr, "out", [](pid_t batch, const std::string &d) {
		std::string t = temporary_with(d + "/out", 50 * 15360, batch);
		EXPECT_EQ(unlink((d + "/out/" + t).c_str()), 0) << t;
	 }, {}, "flicker"},
	{"a video's frames cannot be written", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/clip.mp4", in().clip)};
	 }, "clip.mp4: cannot write @/out/clip/000001.pgf: File too large\n", 1, {}, [] { limit(RLIMIT_FSIZE, 10000); }},
};

// Leftovers of killed runs
const std::vector<fault> faults_leftovers = {
	{"leftovers of killed runs", [](const std::string &d) {
		std::string out = d + "/out/";
		mkdir(out.c_str(), 0755);
		mkdir((out + made_by(gone, "aB3d")).c_str(), 0755);
		put(out + made_by(gone, "aB3d") + "/000001.pgf", bytes(15360, 1));
		put(out + made_by(gone, "aB3d") + "/000002.pgf", bytes(15360, 2));
		put(out + made_by(gone, "zzzz"), {1});                        // a file of a killed run
		mkdir((out + made_by(gone, "mine")).c_str(), 0755);          // someone's file in it
		put(out + made_by(gone, "mine") + "/notes.txt", {1});
		put(out + ".qm-" + gone + "-abcdefo", {1});                       // not of the pattern
		put(out + ".qm-" + gone + "-abc", {1});
		put(out + ".qm-" + gone + "-abcdef", {1});                        // of the form, a user's: no check letters
		put(out + ".qm-x" + gone + "-abcdef", {1});
		put(out + made_by(alive, "abcd"), {1});                       // its run is alive
		put(out + made_by(gone, "othr"), {1});                        // another user's
		if (chown((out + made_by(gone, "othr")).c_str(), 65534, 65534) != 0)
			unlink((out + made_by(gone, "othr")).c_str());
		return files{"-o", d + "/out", put(d + "/x.bmp", in().bmp)};
	 }, "removed 2 temporaries that killed runs left in @/out\n", 0,
	 geteuid() == 0 ? files{made_by(alive, "abcd"), ".qm-" + gone + "-abc", ".qm-" + gone + "-abcdef", ".qm-" + gone + "-abcdefo",
				made_by(gone, "mine"), made_by(gone, "othr"), ".qm-x" + gone + "-abcdef", "x.pgf"}
			: files{made_by(alive, "abcd"), ".qm-" + gone + "-abc", ".qm-" + gone + "-abcdef", ".qm-" + gone + "-abcdefo",
				made_by(gone, "mine"), ".qm-x" + gone + "-abcdef", "x.pgf"},
	 nullptr, nullptr, "out", nullptr,
	 {"out/" + made_by(gone, "aB3d") + "/000001.pgf", "out/" + made_by(gone, "aB3d") + "/000002.pgf", "out/" + made_by(gone, "zzzz")}},
};

// The messages
const std::vector<fault> faults_messages = {
	{"a still's frame and a video's folder of one name", [](const std::string &d) {
		return files{"-o", d + "/out", put(d + "/x.bmp", in().bmp), put(d + "/x.pgf.mkv", in().clip)};
	 }, "'@/x.bmp' would become @/out/x.pgf and '@/x.pgf.mkv' @/out/x.pgf/", 2, {}},
	{"a still's preview and a video's clip of one name", [](const std::string &d) {
		return files{"--preview", "-o", d + "/out", put(d + "/x.preview.bmp", in().bmp), put(d + "/x.mkv", in().clip),
			     put(d + "/x.preview.mp4.avi", in().clip)};
	 }, "'@/x.mkv' would become @/out/x.preview.mp4 and '@/x.preview.mp4.avi' @/out/x.preview.mp4/", 2, {}},
	{"two videos of one stem", [](const std::string &d) {
		mkdir((d + "/b").c_str(), 0755);
		return files{"-o", d + "/out", put(d + "/a.mp4", in().clip), put(d + "/b/a.mkv", in().clip)};
	 }, "'@/a.mp4' and '@/b/a.mkv' would both become @/out/a/", 2, {}},
	{"a still and a video of one stem", [](const std::string &d) {
		return files{"--quiet", "-o", d + "/out", put(d + "/a.bmp", in().bmp), put(d + "/a.mp4", in().clip)};
	 }, "a.mp4: flicker", 0, {"a", "a.pgf"}},
	{"the last run's previews among the inputs", [](const std::string &d) {
		mkdir((d + "/sf").c_str(), 0755);
		put(d + "/sf/x.png", in().png);
		put(d + "/sf/x.pgf", bytes(15360, 1));
		put(d + "/sf/x.preview.png", in().png);
		return files{"--preview", "-o", d + "/sf", d + "/sf"};
	 }, "'@/sf/x.preview.png' is an input, and @/sf/x.preview.png would replace it as the output of '@/sf/x.png': "
	    "it is the preview an earlier run wrote", 2, {"x.pgf", "x.png", "x.preview.png"}, nullptr, nullptr, "sf"},
	{"previews of an earlier run", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		for (const char *n : {"a", "b", "c", "d"})
			put(d + "/out/" + n + ".preview.png", in().png);
		put(d + "/out/clip.sheet.png", in().png);
		return files{"--quiet", "-o", d + "/out", put(d + "/a.bmp", in().bmp), put(d + "/b.bmp", in().bmp),
			     put(d + "/c.bmp", in().bmp), put(d + "/d.bmp", in().bmp), put(d + "/clip.mp4", in().clip)};
	 }, "5 previews in @/out are from an earlier run and no longer show the frames: @/out/a.preview.png, "
	    "@/out/b.preview.png, @/out/c.preview.png and 2 more\n", 0,
	 {"a.pgf", "a.preview.png", "b.pgf", "b.preview.png", "c.pgf", "c.preview.png", "clip", "clip.sheet.png",
	  "d.pgf", "d.preview.png"}},
	{"an earlier preview, and nothing converted", [](const std::string &d) {
		mkdir((d + "/out").c_str(), 0755);
		put(d + "/out/cut.preview.png", in().png);
		return files{"-o", d + "/out", put(d + "/cut.bmp", bytes(in().bmp.begin(), in().bmp.begin() + 100))};
	 }, "@/cut.bmp: damaged or not a BMP file", 1, {"cut.preview.png"}, nullptr, nullptr, "out", nullptr, {},
	 "earlier run"},
	{"OUTDIR named like a protocol", [](const std::string &d) {
		put(d + "/clip.mp4", in().clip);
		return files{"--preview", "-o", "pipe:1", "clip.mp4"};
	 }, "clip.mp4: flicker", 0, {"clip", "clip.preview.mp4"}, nullptr, [](const std::string &d) {
		EXPECT_GT(read_file(d + "/pipe:1/clip.preview.mp4").size(), 1000u);
	 }, "pipe:1", nullptr, {}, nullptr, true},
};

// the case's name as a test's: letters, digits and underscores
std::string fault_name(const ::testing::TestParamInfo<fault> &info)
{
	std::string name;
	for (char ch : std::string(info.param.name))
		name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
	return name;
}

} // namespace

struct Faults : Batch, ::testing::WithParamInterface<fault> {};

TEST_P(Faults, LeaveOnlyTheirOwnOutputs)
{
	const fault &c = GetParam();
	std::string dir = tmp.path("case");
	mkdir(dir.c_str(), 0755);
	files args = c.setup(dir);
	std::map<std::string, std::string> before, after;
	snapshot(dir, before);
	std::function<void(pid_t)> meanwhile = nullptr;
	if (c.meanwhile)
		meanwhile = [&](pid_t batch) { c.meanwhile(batch, dir); };
	result r = run_batch(args, meanwhile, [&] {
		alarm(60); // a hang fails the case instead of the whole run
		if (c.in_dir && chdir(dir.c_str()) != 0)
			_exit(127);
		if (c.in_child)
			c.in_child();
	});
	EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
	std::string says = replace_all(c.says, "@", dir);
	if (says.empty())
		EXPECT_EQ(r.err, "") << c.name;
	else
		EXPECT_NE(r.err.find(says), std::string::npos) << c.name << ": wanted\n" << says << "\ngot\n" << r.err;
	if (c.never) {
		EXPECT_EQ(r.err.find(c.never), std::string::npos) << c.name << ": not '" << c.never << "' in\n" << r.err;
	}
	for (unsigned char ch : r.err)
		if (ch < 0x20 && ch != '\n') {
			ADD_FAILURE() << c.name << ": a raw control character " << int(ch) << " in\n" << r.err;
			break;
		}
	files left = c.left; // sorted as names_in sorts: names made of process ids sort by their digits
	std::sort(left.begin(), left.end());
	EXPECT_EQ(names_in(dir + "/" + c.outdir), left) << c.name;
	snapshot(dir, after);
	for (auto &[path, was] : before)
		if (std::find(c.replaced.begin(), c.replaced.end(), path.substr(dir.size() + 1)) == c.replaced.end()) {
			EXPECT_TRUE(after.count(path) && after[path] == was) << c.name << ": " << path << " changed";
		}
	if (c.then)
		c.then(dir);
	remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Faults, ::testing::ValuesIn(faults_inputs), fault_name);
INSTANTIATE_TEST_SUITE_P(OurOwnFiles, Faults, ::testing::ValuesIn(faults_our_own_files), fault_name);
INSTANTIATE_TEST_SUITE_P(Report, Faults, ::testing::ValuesIn(faults_report), fault_name);
INSTANTIATE_TEST_SUITE_P(VideoOutputs, Faults, ::testing::ValuesIn(faults_video_outputs), fault_name);
INSTANTIATE_TEST_SUITE_P(WholeResults, Faults, ::testing::ValuesIn(faults_whole_results), fault_name);
INSTANTIATE_TEST_SUITE_P(Leftovers, Faults, ::testing::ValuesIn(faults_leftovers), fault_name);
INSTANTIATE_TEST_SUITE_P(Messages, Faults, ::testing::ValuesIn(faults_messages), fault_name);

// SIGINT or SIGTERM to the whole process group in the middle of a --preview
// run: it stops with the signal's status, and what it leaves is whole frames and
// previews, no temporary.
TEST_F(Batch, StopSignalsLeaveNoTemporaries)
{
	std::string in = tmp.path("in");
	mkdir(in.c_str(), 0755);
	write_file(in + "/0.bmp", bmp24(320, 240, asymmetric));
	for (int i = 1; i < 400; i++)
		ASSERT_EQ(link((in + "/0.bmp").c_str(), (in + "/" + std::to_string(i) + ".bmp").c_str()), 0);
	int run = 0;
	for (int sig : {SIGINT, SIGTERM, SIGINT}) {
		std::string out = tmp.path("out" + std::to_string(run++));
		result r = run_batch({"--preview", "-j", "4", "-o", out, in}, [&](pid_t batch) {
			setpgid(batch, batch); // as the child does: a group of its own, whichever runs first
			for (int tries = 0; tries < 5000 && names_in(out).size() < 20; tries++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			kill(-batch, sig);
		}, [] { setpgid(0, 0); });
		EXPECT_EQ(r.status, 128 + sig) << r.err;
		std::vector<std::string> left = names_in(out);
		EXPECT_LT(left.size(), 800u);
		for (const std::string &n : left) {
			bytes b = read_file(out + "/" + n);
			if (n.size() > 4 && n.substr(n.size() - 4) == ".pgf")
				EXPECT_EQ(b.size(), 15360u) << n;
			else if (n.size() > 12 && n.substr(n.size() - 12) == ".preview.png")
				EXPECT_TRUE(b.size() > 12 && std::string(b.end() - 8, b.end() - 4) == "IEND") << n;
			else
				ADD_FAILURE() << "left behind: " << n;
		}
		remove_tree(out);
	}
	remove_tree(in);
}

// A still's frame file alone is the same file whichever way it comes into
// place: new into a fresh OUTDIR, over an earlier run's, and where the file
// system makes no unnamed file or refuses to link one; its mode is that of any
// new file under the umask, and nothing else is left in OUTDIR.
TEST_F(Batch, FrameFileAloneComesWholeEveryWay)
{
	write_file(tmp.path("a.bmp"), bmp24(50, 40, asymmetric));
	const bytes want = window_frame(tmp.path("a.bmp"));
	ASSERT_EQ(want.size(), 15360u);
	struct way {
		const char *name;
		bool earlier; // an earlier run's a.pgf is there
		std::function<void()> in_child;
	};
	const uint32_t tmpfile = 020000000; // O_TMPFILE less the O_DIRECTORY in it
	const std::vector<way> ways = {
		{"into a fresh OUTDIR", false, nullptr},
		{"over an earlier frame file", true, nullptr},
		{"no unnamed files", false, [=] { refuse_call(__NR_openat, 2, tmpfile, EOPNOTSUPP); }},
		{"no unnamed files, over an earlier frame file", true, [=] { refuse_call(__NR_openat, 2, tmpfile, EOPNOTSUPP); }},
		{"a kernel that takes O_TMPFILE for a folder", false, [=] { refuse_call(__NR_openat, 2, tmpfile, EISDIR); }},
		{"linking refused", false, [] { refuse_call(__NR_linkat, 0, 0, EPERM); }},
	};
	for (const way &w : ways) {
		std::string out = tmp.path("out");
		mkdir(out.c_str(), 0755);
		if (w.earlier)
			write_file(out + "/a.pgf", bytes(15360, 1));
		result r = run_batch({"--quiet", "-o", out, tmp.path("a.bmp")}, nullptr, [&] {
			umask(027);
			if (w.in_child)
				w.in_child();
		});
		EXPECT_EQ(r.status, 0) << w.name << "\n" << r.err;
		EXPECT_EQ(r.err, "") << w.name;
		EXPECT_EQ(names_in(out), std::vector<std::string>{"a.pgf"}) << w.name;
		EXPECT_TRUE(read_file(out + "/a.pgf") == want) << w.name;
		struct stat st;
		EXPECT_TRUE(lstat((out + "/a.pgf").c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0640)
			<< w.name << ": " << std::oct << st.st_mode;
		remove_tree(out);
	}
}

// A killed run's worker that its parent has not reaped yet is gone all the same:
// the very next run removes what it left.
TEST_F(Batch, AZombiesLeftoversGoOnTheNextRun)
{
	pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	siginfo_t info = {};
	ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0); // ended, not reaped
	std::string out = tmp.path("out"), left = out + "/" + made_by(std::to_string(zombie), "aB3d");
	mkdir(out.c_str(), 0755);
	write_file(left, bytes(100, 1));
	write_file(tmp.path("x.bmp"), bmp24(50, 40, asymmetric));
	result r = run_batch({"-o", out, tmp.path("x.bmp")});
	waitpid(zombie, nullptr, 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("removed 1 temporary that killed runs left in " + out), std::string::npos) << r.err;
	EXPECT_EQ(names_in(out), std::vector<std::string>{"x.pgf"});
}

// A run killed (SIGKILL, no cleaning up) in the middle of frame files alone
// leaves whole frame files and nothing else: no temporary for a later run to
// find, nor any seen in OUTDIR while it ran.
TEST_F(Batch, KilledRunLeavesOnlyWholeFrameFiles)
{
	std::string in = tmp.path("in"), out = tmp.path("out");
	mkdir(in.c_str(), 0755);
	write_file(in + "/0.bmp", bmp24(320, 240, asymmetric));
	for (int i = 1; i < 400; i++)
		ASSERT_EQ(link((in + "/0.bmp").c_str(), (in + "/" + std::to_string(i) + ".bmp").c_str()), 0);
	std::string seen; // a temporary's name, if one was there
	result r = run_batch({"-j", "4", "-o", out, in}, [&](pid_t batch) {
		setpgid(batch, batch); // as the child does: a group of its own, whichever runs first
		// killed once the first frames are in place, however slowly it starts
		for (siginfo_t ended = {}; ended.si_pid == 0;) {
			std::vector<std::string> names = names_in(out);
			for (const std::string &n : names)
				if (n.compare(0, 4, ".qm-") == 0)
					seen = n;
			if (names.size() >= 20)
				break;
			if (waitid(P_PID, batch, &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
				break;
		}
		kill(-batch, SIGKILL);
	}, [] { setpgid(0, 0); });
	EXPECT_EQ(seen, "");
	EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
	std::vector<std::string> left = names_in(out);
	EXPECT_LT(left.size(), 400u);
	const bytes want = left.empty() ? bytes() : read_file(out + "/" + left[0]); // every input is the same picture
	EXPECT_EQ(want.size(), 15360u);
	for (const std::string &n : left)
		EXPECT_TRUE(n.size() > 4 && n.substr(n.size() - 4) == ".pgf" && read_file(out + "/" + n) == want)
			<< "left behind: " << n;
	remove_tree(out);
	remove_tree(in);
}

// A file of a few hundred bytes that claims a huge picture or chunk costs its
// worker little beside what a worker takes anyway (a run on a 2 x 2 file), alone
// or with others at once.
TEST_F(Batch, TinyFilesClaimingHugeSizesCostLittle)
{
	long base = run_batch({"-o", tmp.path("out"), [&] {
		write_file(tmp.path("tiny.bmp"), bmp24(2, 2, asymmetric));
		return tmp.path("tiny.bmp");
	}()}).peak_kb;
	std::vector<std::pair<std::string, bytes>> claims = {{"rle4.bmp", rle4_claiming()}};
	for (const char *type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "iCCP"})
		claims.push_back({std::string(type) + ".png", png_claiming(type)});
	std::vector<std::string> all = {"-j", "4", "-o", tmp.path("out")};
	for (auto &[name, b] : claims) {
		EXPECT_EQ(b.size(), name == "rle4.bmp" ? 120u : 57u) << name;
		write_file(tmp.path(name), b);
		for (int copy = 0; copy < 4; copy++) {
			std::string path = tmp.path(std::to_string(copy) + name);
			write_file(path, b);
			all.push_back(path);
		}
		result r = run_batch({"-o", tmp.path("out"), tmp.path(name)});
		EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
		EXPECT_NE(r.err.find(name + ": damaged or not a"), std::string::npos) << r.err;
		EXPECT_LT(r.peak_kb - base, 16 * 1024) << name << ": " << r.peak_kb << " KB, a 2 x 2 BMP " << base << " KB";
	}
	result r = run_batch(all);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("32 of 32 files failed"), std::string::npos) << r.err;
	EXPECT_LT(r.peak_kb - base, 16 * 1024) << r.peak_kb << " KB, a 2 x 2 BMP " << base << " KB";
	EXPECT_EQ(names_in(tmp.path("out")), std::vector<std::string>{"tiny.pgf"});
	remove_tree(tmp.path("out"));
}

// A worker killed in the middle of a video fails that file alone, saying what
// killed it; the folder of frames it was writing is removed, and a new worker
// takes the next file.
TEST_F(Batch, KilledWorkerFailsItsFileAlone)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -t 8 -pix_fmt yuv420p " +
			  tmp.path("first.mp4")));
	write_file(tmp.path("good.bmp"), bmp24(50, 40, asymmetric));
	std::string out = tmp.path("out");
	result r = run_batch({"-j", "1", "-o", out, tmp.path("first.mp4"), tmp.path("good.bmp")}, [&](pid_t batch) {
		pid_t worker = 0;
		std::string writing; // the worker's temporary folder, once it has frames in it
		for (siginfo_t ended = {}; (!worker || writing.empty()) && ended.si_pid == 0 &&
					   waitid(P_PID, batch, &ended, WEXITED | WNOHANG | WNOWAIT) == 0;) {
			std::ifstream children("/proc/" + std::to_string(batch) + "/task/" + std::to_string(batch) + "/children");
			children >> worker;
			for (const std::string &n : names_in(out))
				if (n.compare(0, 4, ".qm-") == 0 && names_in(out + "/" + n).size() >= 3)
					writing = n;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		ASSERT_EQ(writing.substr(0, 5 + std::to_string(worker).size()), ".qm-" + std::to_string(worker) + "-");
		kill(worker, SIGKILL);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("first.mp4: its worker died converting it (Killed)"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(out + "/good.pgf").size(), 15360u);
	EXPECT_EQ(names_in(out), std::vector<std::string>{"good.pgf"});
	remove_tree(out);
}

// The budget holds back a decode that would take the running ones over it: with
// room for one video, three videos and three workers convert one at a time (one
// temporary folder at once); with room for all, side by side.
TEST_F(Batch, MemoryBudgetHoldsBackLargeDecodes)
{
	// each video counts by the size its header gives: three whose headers claim
	// 7680 x 4320 (the pictures are 320 x 240) go one at a time within 1 GiB,
	// three small ones all together
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -pix_fmt yuv420p " +
			  tmp.path("0.mp4")));
	write_file(tmp.path("big0.mp4"), mp4_claiming(read_file(tmp.path("0.mp4")), 7680, 4320));
	for (const char *n : {"1.mp4", "2.mp4"})
		ASSERT_EQ(link(tmp.path("0.mp4").c_str(), tmp.path(n).c_str()), 0);
	for (const char *n : {"big1.mp4", "big2.mp4"})
		ASSERT_EQ(link(tmp.path("big0.mp4").c_str(), tmp.path(n).c_str()), 0);
	for (auto [prefix, most] : {std::pair<std::string, size_t>{"big", 1}, {"", 3}}) {
		std::string out = tmp.path("out" + prefix);
		size_t at_once = 0;
		result r = run_batch({"--quiet", "-j", "3", "--max-memory", "1G", "-o", out, tmp.path(prefix + "0.mp4"),
				      tmp.path(prefix + "1.mp4"), tmp.path(prefix + "2.mp4")}, [&](pid_t batch) {
			siginfo_t info = {};
			while (waitid(P_PID, batch, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
				std::vector<std::string> names = names_in(out);
				at_once = std::max<size_t>(at_once, std::count_if(names.begin(), names.end(), [](const std::string &n) {
					return n.compare(0, 4, ".qm-") == 0;
				}));
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
		});
		EXPECT_EQ(r.status, 0) << r.err;
		if (most == 1)
			EXPECT_EQ(at_once, 1u) << prefix;
		else
			EXPECT_GE(at_once, 2u) << prefix;
		EXPECT_EQ(names_in(out), (std::vector<std::string>{prefix + "0", prefix + "1", prefix + "2"}));
		remove_tree(out);
	}
}

// Stills whose headers claim large decodes wait for room within a tight budget,
// while small ones go on: never more than the budget in all workers together,
// every still converted as the window converts it, a missing one failing alone.
TEST_F(Batch, MemoryBudgetHoldsBackLargeStills)
{
	// 3000 x 3000 at 32 bits, read whole: about 110 MB a decode against 150 MB
	write_file(tmp.path("big0.tga"), make_tga(3000, 3000, 2, 32));
	for (const char *n : {"big1.tga", "big2.tga"})
		ASSERT_EQ(link(tmp.path("big0.tga").c_str(), tmp.path(n).c_str()), 0);
	result alone = run_batch({"--quiet", "-j", "1", "-o", tmp.path("alone"), tmp.path("big0.tga")});
	ASSERT_EQ(alone.status, 0) << alone.err;
	remove_tree(tmp.path("alone"));
	write_file(tmp.path("small0.bmp"), bmp24(50, 40, asymmetric));
	write_file(tmp.path("small1.pcx"), make_pcx(91, 131, 1));
	std::string out = tmp.path("out");
	long most_kb = 0;
	result r = run_batch({"--quiet", "-j", "3", "--max-memory", "150M", "-o", out, tmp.path("big0.tga"),
			      tmp.path("small0.bmp"), tmp.path("big1.tga"), tmp.path("missing.bmp"), tmp.path("big2.tga"),
			      tmp.path("small1.pcx")}, [&](pid_t batch) {
		siginfo_t info = {};
		while (waitid(P_PID, batch, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
			std::ifstream children("/proc/" + std::to_string(batch) + "/task/" + std::to_string(batch) + "/children");
			long kb = 0;
			for (pid_t worker; children >> worker;) {
				std::ifstream statm("/proc/" + std::to_string(worker) + "/statm");
				long size = 0, resident = 0;
				statm >> size >> resident;
				kb += resident * (sysconf(_SC_PAGESIZE) / 1024);
			}
			most_kb = std::max(most_kb, kb);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("missing.bmp: cannot open it"), std::string::npos) << r.err;
	EXPECT_LT(most_kb, alone.peak_kb * 8 / 5) << "one large decode alone: " << alone.peak_kb << " KB"; /* not two */
	EXPECT_EQ(names_in(out), (std::vector<std::string>{"big0.pgf", "big1.pgf", "big2.pgf", "small0.pgf", "small1.pgf"}));
	for (const char *stem : {"big0", "big2", "small0", "small1"}) {
		std::string src = tmp.path(stem + std::string(stem[0] == 'b' ? ".tga" : stem[5] == '0' ? ".bmp" : ".pcx"));
		EXPECT_EQ(read_file(out + "/" + stem + ".pgf"), window_frame(src)) << stem;
	}
	remove_tree(out);
}

// A second process puts files into a video's folder and takes them out again
// while the batch converts the video over and over: whenever one came in after
// the folder was found to hold frames alone, it is kept where it was put (or,
// failing that, in a folder of its own beside it) and said; never lost.
TEST_F(Batch, FilesComingIntoAFolderBeingReplacedAreKept)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=32x32:rate=100 -t 2 -c:v ffv1 " +
			  tmp.path("v.mkv")));
	std::string out = tmp.path("out"), folder = out + "/v";
	ASSERT_EQ(run_batch({"--quiet", "-o", out, tmp.path("v.mkv")}).status, 0);
	int kept_pipe[2];
	ASSERT_EQ(pipe(kept_pipe), 0);
	pid_t meddler = fork();
	if (meddler == 0) { // each file it could not take out again, by number, on the pipe
		close(kept_pipe[0]);
		for (uint32_t i = 0;; i++) {
			std::string name = folder + "/keep-" + std::to_string(i) + ".txt";
			int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
			if (fd < 0)
				continue;
			if (write(fd, &i, sizeof i) != sizeof i)
				_exit(1);
			close(fd);
			for (volatile int spin = 0; spin < 20000; spin++)
				;
			if (unlink(name.c_str()) != 0 && write(kept_pipe[1], &i, sizeof i) != sizeof i)
				_exit(1);
			usleep(i % 4 * 40); // the folder holds frames alone now and then, for a while
		}
	}
	close(kept_pipe[1]);
	fcntl(kept_pipe[0], F_SETFL, O_NONBLOCK);
	int converted = 0, refused = 0, said_kept = 0, found = 0;
	for (int run = 0; run < 30; run++) {
		result r = run_batch({"--quiet", "-o", out, tmp.path("v.mkv")});
		if (r.status == 0) {
			converted++;
		} else {
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_NE(r.err.find(folder + " holds more than frames (keep-"), std::string::npos) << r.err;
			refused++;
		}
		if (r.err.find(" during the run: kept ") != std::string::npos) {
			said_kept++;
			EXPECT_NE(r.err.find(" put into " + folder + "/ during the run: kept "), std::string::npos) << r.err;
			EXPECT_EQ(r.status, 0) << r.err;
		}
		// every file the meddler could not take out is in the folder, whole, or beside it, said
		uint32_t i;
		while (read(kept_pipe[0], &i, sizeof i) == sizeof i) {
			std::string name = "keep-" + std::to_string(i) + ".txt", at = folder + "/" + name;
			for (const std::string &n : names_in(out))
				if (n.compare(0, 7, "v.kept-") == 0 && is_regular(out + "/" + n + "/" + name))
					at = out + "/" + n + "/" + name;
			EXPECT_EQ(read_file(at), bytes(reinterpret_cast<unsigned char *>(&i), reinterpret_cast<unsigned char *>(&i + 1)))
				<< name << " lost in run " << run << ":\n" << r.err;
			unlink(at.c_str());
			found++;
		}
	}
	kill(meddler, SIGKILL);
	waitpid(meddler, nullptr, 0);
	close(kept_pipe[0]);
	EXPECT_GT(converted, 0);
	printf("30 runs: %d converted, %d refused, %d kept a file that came in (%d files)\n", converted, refused, said_kept,
	       found);
	for (const std::string &n : names_in(folder))
		EXPECT_TRUE(n.size() == 10 ? n.substr(6) == ".pgf" : n.compare(0, 5, "keep-") == 0) << n;
}

// ---- what the run says -------------------------------------------------------

// Its last line counts the files converted, failed (the first three named, in
// the order given) and skipped, and no line reads as success while something
// failed.
TEST_F(Batch, LastLineSaysWhatHappened)
{
	write_file(tmp.path("good.bmp"), bmp24(50, 40, asymmetric));
	write_file(tmp.path("cut.bmp"), bytes(100, 'B'));
	mkdir(tmp.path("folder").c_str(), 0755);
	write_file(tmp.path("folder/in.bmp"), bmp24(20, 10, asymmetric));
	write_file(tmp.path("folder/notes.txt"), {'x'});
	const std::string good = tmp.path("good.bmp"), cut = tmp.path("cut.bmp"), out = tmp.path("out");
	auto missing = [&](char c) { return tmp.path(std::string("missing-") + c + ".bmp"); };
	struct run_case {
		const char *name;
		std::vector<std::string> args;
		int status;
		std::string last; // the last line
	} cases[] = {
		{"all converted", {good}, 0, "quillmoss-batch: 1 of 1 files converted, 0 failed, 0 skipped"},
		{"all converted, quiet", {"--quiet", good}, 0, ""},
		{"one failed", {good, missing('a')}, 1,
		 "quillmoss-batch: 1 of 2 files failed (" + missing('a') + "), 1 converted, 0 skipped"},
		{"failed under --quiet", {"--quiet", missing('a')}, 1,
		 "quillmoss-batch: 1 of 1 files failed (" + missing('a') + "), 0 converted, 0 skipped"},
		{"five failed, named in the order given", {missing('e'), good, missing('d'), cut, missing('b'), missing('a')}, 1,
		 "quillmoss-batch: 5 of 6 files failed (" + missing('e') + ", " + missing('d') + ", " + cut +
			 " and 2 more), 1 converted, 0 skipped"},
		{"a folder's file skipped", {tmp.path("folder"), good}, 0,
		 "quillmoss-batch: 2 of 2 files converted, 0 failed, 1 skipped"},
	};
	for (const run_case &c : cases) {
		std::vector<std::string> args = {"-j", "3", "-o", out};
		args.insert(args.end(), c.args.begin(), c.args.end());
		result r = run_batch(args);
		EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
		std::string last = r.err.empty() ? "" : r.err.substr(0, r.err.size() - 1);
		last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
		EXPECT_EQ(last, c.last) << c.name << ": " << r.err;
		for (const char *success : {"converted, 0 failed", "files converted"})
			EXPECT_TRUE(c.status == 0 || r.err.find(success) == std::string::npos) << c.name << ": " << r.err;
	}
}

// A folder given stands for its stills and videos: the other files are named as
// skipped, its subfolders as not looked into, and -r looks into them, and into
// theirs, each in name order.
TEST_F(Batch, FoldersNameWhatTheySkipAndRecursiveLooksIntoSubfolders)
{
	const std::string d = tmp.path("in"), out = tmp.path("out");
	for (const char *folder : {"", "/sub", "/sub/deep", "/other", "/.hidden"})
		mkdir((d + folder).c_str(), 0755);
	for (const char *still : {"/a.bmp", "/sub/b.bmp", "/sub/deep/c.bmp", "/other/e.bmp", "/.hidden/h.bmp"})
		write_file(d + still, bmp24(20, 10, asymmetric));
	for (const char *other : {"/1.txt", "/2.doc", "/3.md", "/4.odt", "/sub/readme"})
		write_file(d + other, {'x'});
	ASSERT_EQ(symlink("..", (d + "/sub/deep/up").c_str()), 0); // a loop: each folder is looked into once

	result r = run_batch({"-o", out, d});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("quillmoss-batch: 4 files in the folders given are neither a still image nor a video: "
			     "skipped (" + d + "/1.txt, " + d + "/2.doc, " + d + "/3.md and 1 more)\n"), std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("quillmoss-batch: 2 subfolders of the folders given were not looked into (-r does): " + d +
			     "/other, " + d + "/sub\n"), std::string::npos) << r.err;
	EXPECT_EQ(names_in(out), std::vector<std::string>{"a.pgf"});

	for (const std::string flag : {"-r", "--recursive"}) {
		std::string to = tmp.path("out" + flag);
		r = run_batch({flag, "--quiet", "-o", to, d});
		EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
		EXPECT_EQ(r.err, "") << flag;
		EXPECT_EQ(names_in(to), (std::vector<std::string>{"a.pgf", "b.pgf", "c.pgf", "e.pgf"})) << flag;
	}
	r = run_batch({"-r", "-o", out, d});
	EXPECT_NE(r.err.find("5 files in the folders given are neither a still image nor a video: skipped (" + d +
			     "/1.txt, " + d + "/2.doc, " + d + "/3.md and 2 more)"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("not looked into"), std::string::npos) << r.err;
	// two stills of one stem in different subfolders are refused as any two are
	write_file(d + "/other/a.bmp", bmp24(20, 10, asymmetric));
	r = run_batch({"-r", "-o", out, d});
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_NE(r.err.find("'" + d + "/a.bmp' and '" + d + "/other/a.bmp'"), std::string::npos) << r.err;
}

// An earlier run's preview is named as no longer showing the frames only where
// it was made from other frames than those written now: the same settings again
// say nothing, other settings name it, and so does a preview of no run of ours.
TEST_F(Batch, StalePreviewsAreThoseOfOtherFrames)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -t 0.5 -threads 1 -c:v libx264 -pix_fmt yuv420p " +
			   tmp.path("clip.mp4")));
	write_file(tmp.path("s.bmp"), bmp24(50, 40, asymmetric));
	const std::string out = tmp.path("out"), clip = tmp.path("clip.mp4"), still = tmp.path("s.bmp");
	const std::string stale = " previews in " + out + " are from an earlier run and no longer show the frames";
	ASSERT_EQ(run_batch({"--preview", "--sheet", "-o", out, clip, still}).status, 0);
	for (const std::string look : {"clip.preview.mp4", "clip.sheet.png", "s.preview.png"})
		ASSERT_GT(read_file(out + "/" + look).size(), 100u) << look;

	result r = run_batch({"-o", out, clip, still});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("earlier run"), std::string::npos) << "the same frames: " << r.err;
	r = run_batch({"--preview", "-o", out, clip, still}); // only the sheet left as it was, and it shows them
	EXPECT_EQ(r.err.find("earlier run"), std::string::npos) << r.err;

	r = run_batch({"--hue", "90", "-o", out, clip, still});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("3" + stale + ": " + out + "/clip.preview.mp4, " + out + "/clip.sheet.png, " + out +
			     "/s.preview.png\n"), std::string::npos) << "other settings: " << r.err;
	r = run_batch({"-o", out, clip, still}); // back to the frames they show
	EXPECT_EQ(r.err.find("earlier run"), std::string::npos) << r.err;

	// the same picture, made for another still; a still whose picture changed
	write_file(tmp.path("t.bmp"), bmp24(50, 40, asymmetric));
	write_file(out + "/t.preview.png", read_file(out + "/s.preview.png"));
	write_file(still, bmp24(50, 40, [](int x, int y) { return asymmetric(49 - x, y); }));
	r = run_batch({"-o", out, still, tmp.path("t.bmp")});
	EXPECT_NE(r.err.find("1 preview in " + out + " is from an earlier run and no longer shows the frames: " + out +
			     "/s.preview.png\n"), std::string::npos) << "another source: " << r.err;
	bytes unstamped = read_file(out + "/t.preview.png");
	unstamped.erase(unstamped.end() - 12 - 45, unstamped.end() - 12); // the stamp's chunk, IEND kept
	write_file(out + "/t.preview.png", unstamped);
	r = run_batch({"-o", out, tmp.path("t.bmp")});
	EXPECT_NE(r.err.find("1 preview in " + out + " is from an earlier run and no longer shows the frames: " + out +
			     "/t.preview.png\n"), std::string::npos) << "no stamp: " << r.err;
}

// Off a terminal each progress line stands alone and begins with the same
// words: a video's as each tenth of its frames is done, then its last line,
// which says how it ended.
TEST_F(Batch, ProgressOffATerminalIsOneGreppableLineATenth)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -t 4 -c:v ffv1 -threads 1 " + tmp.path("v.mkv")));
	const std::string v = tmp.path("v.mkv");
	result r = run_batch({"-o", tmp.path("out"), v});
	ASSERT_EQ(r.status, 0) << r.err;
	std::istringstream lines(r.err);
	std::vector<int> tenths;
	std::string line, last_progress;
	const std::string prefix = "quillmoss-batch: progress: " + v + ": ";
	while (std::getline(lines, line)) {
		EXPECT_EQ(line.find('\r'), std::string::npos) << line;
		if (line.rfind(prefix, 0) != 0)
			continue;
		last_progress = line;
		int done, of, share;
		if (sscanf(line.c_str() + prefix.size(), "%d of %d frames (%d%%)", &done, &of, &share) == 3) {
			EXPECT_EQ(of, 40) << line;
			EXPECT_EQ(share, done * 10 / 40 * 10) << line;
			if (tenths.empty() || tenths.back() != share)
				tenths.push_back(share);
		}
	}
	EXPECT_EQ(tenths, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100})) << r.err;
	EXPECT_EQ(last_progress.rfind(prefix + "40 frames, converted in ", 0), 0u) << r.err;

	// a video cut short: its last line, after the reason, the frames it got to
	bytes whole = read_file(v);
	write_file(tmp.path("cut.mkv"), bytes(whole.begin(), whole.begin() + whole.size() / 2));
	r = run_batch({"-o", tmp.path("out2"), tmp.path("cut.mkv")});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("quillmoss-batch: progress: " + tmp.path("cut.mkv") + ": failed after "), std::string::npos)
		<< r.err;
}

namespace {

// A PNG's chunks as (type, data), signature left out.
std::vector<std::pair<std::string, std::string>> png_chunks(const bytes &png)
{
	std::vector<std::pair<std::string, std::string>> out;
	for (size_t at = 8; at + 12 <= png.size();) {
		size_t n = png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
		out.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
			       std::string(png.begin() + at + 8, png.begin() + at + 8 + n)});
		at += 12 + n;
	}
	return out;
}
bytes png_of_chunks(const std::vector<std::pair<std::string, std::string>> &chunks)
{
	std::string png = "\x89PNG\r\n\x1a\n";
	for (auto &[type, data] : chunks)
		png += png_chunk(type, data, data.size());
	return bytes(png.begin(), png.end());
}

} // namespace

// Damage that the header allows but the data breaks: each refused with what is
// wrong, exit 1, nothing written, an earlier frame kept.
TEST_F(Batch, DamagedStillsAreRefusedAndNamed)
{
	BITMAP *indexed = create_bitmap_ex(8, 30, 20);
	PALETTE pal = {};
	for (int y = 0; y < 20; y++)
		for (int x = 0; x < 30; x++)
			putpixel(indexed, x, y, x == 17 && y == 11 ? 9 : (x + y) % 4);
	ASSERT_EQ(save_png(tmp.path("sixteen.png").c_str(), indexed, pal), 0);
	destroy_bitmap(indexed);
	auto chunks = png_chunks(read_file(tmp.path("sixteen.png")));
	for (auto &[type, data] : chunks)
		if (type == "PLTE")
			data.resize(4 * 3); // four colours left, index 9 used
	write_file(tmp.path("past-plte.png"), png_of_chunks(chunks));

	chunks = png_chunks(read_file(png_of(40, 30, "rgb.png")));
	for (auto &[type, data] : chunks)
		if (type == "IDAT")
			data.back() ^= 1; // the zlib stream's checksum
	write_file(tmp.path("checksum.png"), png_of_chunks(chunks));

	write_file(tmp.path("past-map.tga"), [] {
		bytes v = make_tga(29, 15, 1, 8); // 200 colours
		v[18 + 5 + 600 + 40] = 210;
		return v;
	}());
	mkdir(tmp.path("out").c_str(), 0755);
	const bytes old(15360, 42);
	for (const char *stem : {"past-plte", "checksum", "past-map"})
		write_file(tmp.path("out/") + stem + ".pgf", old);

	result r = run_batch({"--preview", "-o", tmp.path("out"), tmp.path("past-plte.png"), tmp.path("checksum.png"),
			      tmp.path("past-map.tga")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("past-plte.png: damaged or not a PNG file: a pixel has palette index 9, past the 4 colours of its PLTE"),
		  std::string::npos) << r.err;
	EXPECT_NE(r.err.find("checksum.png: damaged or not a PNG file"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("past-map.tga: damaged or not a TGA file: colour index 210 is outside its colour map (200 entries from 0)"),
		  std::string::npos) << r.err;
	EXPECT_EQ(names_in(tmp.path("out")), (std::vector<std::string>{"checksum.pgf", "past-map.pgf", "past-plte.pgf"}));
	for (const char *stem : {"past-plte", "checksum", "past-map"})
		EXPECT_EQ(read_file(tmp.path("out/") + stem + ".pgf"), old) << stem;
}

// A JPEG is a still, given or in a folder: its frame is the one the batch writes
// for the PNG the ffmpeg program makes of it.
TEST_F(Batch, JpegStillsAreTheFramesOfFfmpegsPng)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=333x197 -frames:v 1 -threads 1 " + tmp.path("pic.jpg")));
	ASSERT_TRUE(ffmpeg("-threads 1 -i " + tmp.path("pic.jpg") + " " + tmp.path("pic.png")));
	mkdir(tmp.path("folder").c_str(), 0755);
	write_file(tmp.path("folder/Upper.JPEG"), read_file(tmp.path("pic.jpg")));
	result r = run_batch({"--quiet", "-o", tmp.path("out"), tmp.path("pic.jpg"), tmp.path("folder")});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_batch({"--quiet", "-o", tmp.path("png"), tmp.path("pic.png")});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(names_in(tmp.path("out")), (std::vector<std::string>{"Upper.pgf", "pic.pgf"}));
	EXPECT_EQ(read_file(tmp.path("out/pic.pgf")), read_file(tmp.path("png/pic.pgf")));
	EXPECT_EQ(read_file(tmp.path("out/Upper.pgf")), read_file(tmp.path("png/pic.pgf")));
}

// A start past the end of a clip says so, with the clip's length; an earlier
// result stays.
TEST_F(Batch, StartPastTheEndIsNamed)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=160x96:rate=10:duration=9.6 -c:v libx264 -threads 1 -pix_fmt yuv420p " +
			   tmp.path("clip.mp4")));
	mkdir(tmp.path("out").c_str(), 0755);
	write_file(tmp.path("out/clip.pgf"), bytes(15360, 42));
	result r = run_batch({"--stream", "--start", "12", "-o", tmp.path("out"), tmp.path("clip.mp4")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("clip.mp4: --start 12 is past the end of clip.mp4 (9.6 s)\n"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(tmp.path("out/clip.pgf")), bytes(15360, 42));
}
