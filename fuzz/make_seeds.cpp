// Writes the fuzzer's seed corpus: the valid files of every kind the tests use
// (BMP of every header and layout read), and PNGs of every kind and small video
// clips that the ffmpeg program makes from its test pattern (a few KB each),
// one folder per reader.   make_seeds FOLDER
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "images.h"

extern char **environ;

struct made_seed {
	const char *name; /* its extension names the reader: .video for the video reader */
	const char *size;
	int frames;
	std::vector<std::string> encode; /* the ffmpeg program's output options */
};

/* name                size    frames  encoding */
static const made_seed made[] = {
	{"h264.mp4.video",    "48x32", 6, {"-c:v", "libx264", "-g", "3", "-pix_fmt", "yuv420p"}},
	{"mpeg4.mp4.video",   "48x32", 6, {"-c:v", "mpeg4", "-g", "3"}},
	{"rotated.mp4.video", "48x32", 6, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-metadata:s:v", "rotate=90"}},
	{"mjpeg.mkv.video",   "48x32", 6, {"-c:v", "mjpeg"}},
	{"vp8.mkv.video",     "48x32", 6, {"-c:v", "libvpx"}},
	{"gray16.mkv.video",  "48x32", 6, {"-c:v", "ffv1", "-pix_fmt", "gray16le"}},
	{"h264.ts.video",     "48x32", 6, {"-c:v", "libx264", "-g", "3", "-pix_fmt", "yuv420p"}},
	{"mpeg2.ts.video",    "48x32", 6, {"-c:v", "mpeg2video", "-g", "3"}},
	{"small.ts.video",    "32x24", 4, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
	{"larger.ts.video",   "48x32", 4, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset", "0.4"}},
	{"anim.gif.video",    "48x32", 6, {}},
	/* joined below: a raw stream whose pictures grow, and a TS whose timestamps jump */
	{"small.h264.video",  "32x24", 3, {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-f", "h264"}},
	{"grown.h264.video",  "176x96", 2, {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-f", "h264"}},
	{"late.ts.video",     "32x24", 3, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset", "8"}},
	{"rgb24.png",         "48x32", 1, {"-pix_fmt", "rgb24"}},
	{"rgba.png",          "48x32", 1, {"-pix_fmt", "rgba"}},
	{"rgb48.png",         "48x32", 1, {"-pix_fmt", "rgb48be"}},
	{"pal8.png",          "48x32", 1, {"-pix_fmt", "pal8"}},
	{"gray.png",          "48x32", 1, {"-pix_fmt", "gray"}},
	{"gray16.png",        "48x32", 1, {"-pix_fmt", "gray16be"}},
	{"mono.png",          "48x32", 1, {"-pix_fmt", "monob"}},
};

/* the seed made by the ffmpeg program at path */
static bool make_seed(const made_seed &c, const std::string &path)
{
	std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
					 std::string("testsrc2=rate=10:size=") + c.size, "-frames:v",
					 std::to_string(c.frames)};
	args.insert(args.end(), c.encode.begin(), c.encode.end());
	args.push_back(path);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	pid_t pid;
	int status;
	return posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0 &&
	       waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static bytes read_whole(const std::string &path)
{
	bytes b;
	FILE *f = fopen(path.c_str(), "rb");
	for (int c; f && (c = fgetc(f)) != EOF;)
		b.push_back(c);
	if (f)
		fclose(f);
	return b;
}

/* those, and a TS of two sizes back to back, a raw H.264 stream whose pictures
 * grow, and a TS whose timestamps jump by 8 s (less than the leap mended) */
static std::vector<sample_file> made_seeds(const std::string &dir)
{
	std::vector<sample_file> seeds;
	bytes both, growing, jumping;
	for (const made_seed &c : made) {
		std::string name = c.name, path = dir + "/.making-" + name.substr(0, name.find(".video"));
		if (!make_seed(c, path))
			return {};
		seeds.push_back({c.name, read_whole(path)});
		remove(path.c_str());
		if (strstr(c.name, "small.ts") || strstr(c.name, "larger.ts"))
			both.insert(both.end(), seeds.back().data.begin(), seeds.back().data.end());
		if (strstr(c.name, ".h264"))
			growing.insert(growing.end(), seeds.back().data.begin(), seeds.back().data.end());
		if (strstr(c.name, "small.ts") || strstr(c.name, "late.ts"))
			jumping.insert(jumping.end(), seeds.back().data.begin(), seeds.back().data.end());
	}
	seeds.push_back({"two-sizes.ts.video", both});
	seeds.push_back({"growing.h264.video", growing});
	seeds.push_back({"jumping.ts.video", jumping});
	return seeds;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	std::vector<sample_file> seeds = valid_samples();
	for (const bmp_pair &p : bmp_pairs()) // the newer BMP layouts, and the classic files beside them
		seeds.push_back({p.name + ".bmp", write_bmp(23, 9, p.bits, p.layout)});
	std::vector<sample_file> more = made_seeds(argv[1]);
	if (more.empty())
		return 1;
	seeds.insert(seeds.end(), more.begin(), more.end());
	for (const sample_file &s : seeds) {
		if (s.data.size() > 20000)
			continue; // keep the seeds small: the fuzzer mutates faster
		std::string ext = s.name.substr(s.name.rfind('.') + 1);
		for (char &c : ext)
			c = tolower(c);
		std::string dir = std::string(argv[1]) + "/" + ext;
		mkdir(dir.c_str(), 0755);
		FILE *f = fopen((dir + "/" + s.name).c_str(), "wb");
		if (!f || fwrite(s.data.data(), 1, s.data.size(), f) != s.data.size() || fclose(f) != 0)
			return 1;
	}
	return 0;
}
