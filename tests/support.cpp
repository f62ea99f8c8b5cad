// Test support, and the test program's main: the library without a window.
#include "support.h"

#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "window.h"

// The window's driver, replaced: the stages under test call these.
BITMAP *screen_buffer = nullptr;
int screens_drawn = 0;

// Throwing unwinds to the test, so code after a call to this does not run, as if the program had
// ended there.
void die_horribly(int code)
{
	throw died{code};
}

void get_savefilename() {} // the test has put the name in file2save
void draw_screen()
{
	screens_drawn++;
}

scratch::scratch()
{
	// mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
	// pointer to a literal.
	char tmpl[] = "/tmp/qmtest-XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp");
	dir = tmpl;
}

scratch::~scratch()
{
	// The overload with an error code reports failure without throwing, which a destructor must
	// not do.
	std::error_code ignored; // links are removed, never followed
	std::filesystem::remove_all(dir, ignored);
}

// Names come in the folder's own order, unlike those of names_in. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> scratch::names() const
{
	std::vector<std::string> out;
	DIR *d = opendir(dir.c_str());
	while (d) {
		dirent *e = readdir(d);
		if (!e)
			break;
		std::string n = e->d_name;
		if (n != "." && n != "..")
			out.push_back(n);
	}
	if (d)
		closedir(d);
	return out;
}

// The assertions return from this function alone, so the caller runs on after a failure. Closing
// is checked too, since buffered bytes may fail only then.
void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_TRUE(f) << path;
	if (!bytes.empty()) {
		ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
	}
	ASSERT_EQ(fclose(f), 0);
}

std::vector<unsigned char> read_file(const std::string &path)
{
	std::vector<unsigned char> out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	// An int keeps the byte 255 apart from EOF.
	int c;
	while ((c = fgetc(f)) != EOF)
		out.push_back(c);
	fclose(f);
	return out;
}

std::vector<std::string> names_in(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				out.push_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

// Port 0 lets the system pick a free one, which getsockname then reads back; port stays 0 if a
// step fails. The socket does not block, so connected can ask without waiting.
listener::listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0))
{
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t n = sizeof a;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), n) == 0 && listen(fd, 8) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
		port = ntohs(a.sin_port);
}

listener::~listener()
{
	close(fd);
}

bool listener::connected() const
{
	// Takes one waiting connection off the queue, so each call answers for the next one.
	int c = accept(fd, nullptr, nullptr);
	if (c >= 0)
		close(c);
	return c >= 0;
}

bool ffmpeg(const std::string &args)
{
	// the output is the last word: its encoders get one thread
	size_t out = args.find_last_of(' ') + 1;
	// ffmpeg applies an option to the file named after it: the first -threads reaches the first
	// input, the second the output. The output name must therefore contain no space.
	std::string cmd = "ffmpeg -nostdin -loglevel error -y -threads " + std::to_string(ffmpeg_decoding_threads) + " " +
			  args.substr(0, out) + "-threads 1 " + args.substr(out);
	return system((cmd + " </dev/null").c_str()) == 0;
}

std::vector<bytes> decoded(const std::string &path, int w, int h)
{
	std::vector<bytes> frames;
	FILE *p = popen(("ffmpeg -v error -threads " + std::to_string(ffmpeg_decoding_threads) + " -i '" + path + "' -f rawvideo -pix_fmt rgb24 -").c_str(), "r");
	if (!p)
		return frames;
	// w and h must be the clip's real size, or the frames are cut at the wrong places. An
	// incomplete last frame is dropped.
	bytes f(size_t(w) * h * 3);
	while (fread(f.data(), 1, f.size(), p) == f.size())
		frames.push_back(f);
	pclose(p);
	return frames;
}

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
		return 1;
	// Set before any bitmap is made, as create_bitmap uses the current depth.
	set_color_depth(32);
	setup_prop_colors();
	return RUN_ALL_TESTS();
}

int class_now(int r, int g, int b)
{
	// convert_pixel leaves its answer in the global this_color.
	convert_pixel(r, g, b);
	return this_color;
}

bool decodes(const char *name, const unsigned char *data, size_t size)
{
	BITMAP *bmp = decode_source(name, data, size);
	// The bitmap is freed here; afterwards only the pointer is compared, not what it pointed to.
	destroy_bitmap(bmp);
	return bmp != nullptr;
}
