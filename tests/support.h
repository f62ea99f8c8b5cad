// Test support: scratch folders and files, the ffmpeg program, and the window's doubles.
#ifndef SUPPORT_H
#define SUPPORT_H

#include <string>
#include <vector>

#include "images.h"

// Thrown by the tests' die_horribly, so a test can see the code and go on.
struct died {
	int code;
};

extern int screens_drawn; // calls of the tests' draw_screen

// A scratch folder for one test, removed with everything in it.
struct scratch {
	std::string dir;
	scratch();
	~scratch();
	std::string path(const std::string &name) const { return dir + "/" + name; }
	std::vector<std::string> names() const; // what the folder holds now
};

// The palette index the window's rule (convert_pixel) gives r, g, b under the settings globals.
int class_now(int r, int g, int b);
// Whether decode_source takes these bytes under that name, as a still it reads.
bool decodes(const char *name, const unsigned char *data, size_t size);

void write_file(const std::string &path, const std::vector<unsigned char> &bytes);
std::vector<unsigned char> read_file(const std::string &path);
std::vector<std::string> names_in(const std::string &dir); // sorted, temporaries too; none when unreadable

// A TCP socket listening on 127.0.0.1, to see that nobody connects.
struct listener {
	int fd;
	int port = 0;
	listener();
	~listener();
	bool connected() const;
};

// The ffmpeg program with these arguments, its input closed; false if it failed.
// Its encoders run on one thread and its decoder on the batch's number, so that a
// clip and its frames are the same on every machine; the output comes last.
bool ffmpeg(const std::string &args);
constexpr int ffmpeg_decoding_threads = 8; // the batch's decoding_threads
// What a program outside ours reads back from the clip at path: every frame as rgb24, w x h.
std::vector<bytes> decoded(const std::string &path, int w, int h);

#endif
