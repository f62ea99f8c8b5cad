// Writes the fuzzer's seed corpus: the valid files of every kind the tests use
// (BMP of every header and layout read), and small video clips that the ffmpeg
// program makes from its test pattern (a few frames, a few KB each),
// one folder per reader.   make_seeds FOLDER
#include <cstdio>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "images.h"

extern char **environ;

struct clip_seed {
	const char *name;
	const char *size;
	int frames;
	std::vector<std::string> encode; /* the ffmpeg program's output options */
};

/* name       size    frames  encoding */
static const clip_seed clips[] = {
	{"h264.mp4",    "48x32", 6, {"-c:v", "libx264", "-g", "3", "-pix_fmt", "yuv420p"}},
	{"mpeg4.mp4",   "48x32", 6, {"-c:v", "mpeg4", "-g", "3"}},
	{"rotated.mp4", "48x32", 6, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-metadata:s:v", "rotate=90"}},
	{"mjpeg.mkv",   "48x32", 6, {"-c:v", "mjpeg"}},
	{"vp8.mkv",     "48x32", 6, {"-c:v", "libvpx"}},
	{"gray16.mkv",  "48x32", 6, {"-c:v", "ffv1", "-pix_fmt", "gray16le"}},
	{"h264.ts",     "48x32", 6, {"-c:v", "libx264", "-g", "3", "-pix_fmt", "yuv420p"}},
	{"mpeg2.ts",    "48x32", 6, {"-c:v", "mpeg2video", "-g", "3"}},
	{"small.ts",    "32x24", 4, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
	{"larger.ts",   "48x32", 4, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset", "0.4"}},
	{"anim.gif",    "48x32", 6, {}},
};

/* the clip made by the ffmpeg program at path */
static bool make_clip(const clip_seed &c, const std::string &path)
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

/* the clips, and one of two sizes back to back (small.ts then larger.ts) */
static std::vector<sample_file> video_seeds(const std::string &dir)
{
	std::vector<sample_file> seeds;
	for (const clip_seed &c : clips) {
		std::string path = dir + "/.making-" + c.name;
		if (!make_clip(c, path))
			return {};
		seeds.push_back({std::string("clip-") + c.name + ".video", read_whole(path)});
		remove(path.c_str());
	}
	bytes both;
	for (const sample_file &s : seeds)
		if (s.name == "clip-small.ts.video" || s.name == "clip-larger.ts.video")
			both.insert(both.end(), s.data.begin(), s.data.end());
	seeds.push_back({"clip-two-sizes.ts.video", both});
	return seeds;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	std::vector<sample_file> seeds = valid_samples();
	for (const bmp_pair &p : bmp_pairs()) // the newer BMP layouts, and the classic files beside them
		seeds.push_back({p.name + ".bmp", write_bmp(23, 9, p.bits, p.layout)});
	std::vector<sample_file> videos = video_seeds(argv[1]);
	if (videos.empty())
		return 1;
	seeds.insert(seeds.end(), videos.begin(), videos.end());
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
