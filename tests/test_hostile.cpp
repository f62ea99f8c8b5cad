// A hostile user gets nowhere: names the system would cut, lists without end,
// pictures that grow past the limits midway, timestamps that leap, filters that
// open files, a run killed under its workers, planted or broken video modules,
// a report that cannot be written, data references in unusual boxes, and names
// of the program's own form that it did not make.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "batch_run.h"
#include "clips.h"
#include "support.h"

namespace {

using files = std::vector<std::string>;

bytes text(const std::string &s)
{
	return bytes(s.begin(), s.end());
}

bool has(const std::string &said, const std::string &what)
{
	return said.find(what) != std::string::npos;
}

// The ffmpeg program's frames of a raw H.264 stream, made of w x h pictures of
// the test source in pixel format fmt.
bytes h264_of(scratch &tmp, const std::string &size, int frames, const std::string &fmt)
{
	std::string path = tmp.path("part.h264");
	EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
			   " -c:v libx264 -threads 1 -pix_fmt " + fmt + " -f h264 " + path));
	bytes b = read_file(path);
	unlink(path.c_str());
	return b;
}

bytes joined(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

size_t frames_in(const std::string &dir)
{
	return names_in(dir).size();
}

struct Hostile : ::testing::Test {
	scratch tmp;
};

// 1, 8: a list line is the bytes the program would open; a NUL in it, or more
// than a name can hold, is refused with the line's number before any work, and
// endless lists end there.
TEST_F(Hostile, ListLinesAreTheBytesOpened)
{
	write_file(tmp.path("photo.bmp"), make_bmp(64, 48, 24));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("clip.mp4")));
	const bytes photo = read_file(tmp.path("photo.bmp")), clip = read_file(tmp.path("clip.mp4"));
	struct { const char *name; std::string list; files flags; std::string says; } cases[] = {
		{"a NUL making a still its own output", tmp.path("x.bmp") + "\n" + tmp.path("photo.bmp") + std::string(1, '\0') + ".bmp\n",
		 {}, "line 2 holds a NUL byte"},
		{"a NUL making a video its own stream", tmp.path("clip.mp4") + std::string(1, '\0') + ".mkv\n", {"--stream"},
		 "line 1 holds a NUL byte"},
		{"a line longer than any name", "a.bmp\nb.bmp\n" + std::string(5000, 'n') + ".bmp\n", {}, "line 3 is longer than 4095 bytes"},
		{"/dev/zero", "", {}, "line 1 holds a NUL byte"},
		{"/dev/urandom", "", {}, "--files-from /dev/urandom: line "},
	};
	for (auto &c : cases) {
		std::string list = tmp.path("list");
		if (c.list.empty())
			list = std::string(c.name);
		else
			write_file(list, text(c.list));
		files args = c.flags;
		args.insert(args.end(), {"-o", tmp.path("."), "--files-from", list});
		result r = run_batch(args);
		EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
		EXPECT_TRUE(has(r.err, c.says)) << c.name << "\n" << r.err;
		EXPECT_EQ(read_file(tmp.path("photo.bmp")), photo) << c.name;
		EXPECT_EQ(read_file(tmp.path("clip.mp4")), clip) << c.name;
		EXPECT_EQ(names_in(tmp.dir), (files{"clip.mp4", "list", "photo.bmp"})) << c.name;
	}
}

// 2: a stream whose pictures grow past the limits midway fails there, its size
// named, and an earlier result stays; the reader the tuner uses holds the same.
TEST_F(Hostile, GrowingPicturesFailWhereTheyGrow)
{
	const bytes small = h264_of(tmp, "320x240", 13, "yuv444p"), tiny = h264_of(tmp, "64x64", 2, "yuv444p");
	// what decoding takes depends on the decoder's threads, so the cores: the limit does not
	struct { const char *name; bytes grown; files flags; std::string says; std::string most = ""; } cases[] = {
		{"wider than 8192", h264_claiming(tiny, 8208, 64), {}, "its pictures there are 8208 x 64, more than 8192 x 8192"},
		{"more pixels than 8192 x 8192", h264_claiming(tiny, 9024, 8000), {},
		 "its pictures there are 9024 x 8000, more than 8192 x 8192"},
		{"8192 x 8192 4:4:4, over what a worker may take", h264_claiming(tiny, 8192, 8192), {},
		 "decoding its 8192 x 8192 pictures there takes ", " MiB, more than 960 MiB"},
		{"1920 x 1088 4:4:4, over the budget's share", h264_claiming(tiny, 1920, 1088), {"--max-memory=100M", "-j", "1"},
		 "decoding its 1920 x 1088 pictures there takes ", " MiB, more than 84 MiB"},
	};
	for (auto &c : cases) {
		write_file(tmp.path("rec.h264"), small);
		files args = c.flags;
		args.insert(args.end(), {"-o", tmp.path("out"), tmp.path("rec.h264")});
		ASSERT_EQ(run_batch(args).status, 0) << c.name; // the earlier result
		ASSERT_EQ(frames_in(tmp.path("out/rec")), 13u);
		write_file(tmp.path("rec.h264"), joined(small, c.grown));
		result r = run_batch(args);
		EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
		EXPECT_TRUE(has(r.err, c.most)) << c.name << "\n" << r.err;
		EXPECT_LT(r.peak_kb, 1500L << 10) << c.name; // no picture over the limits is allocated
		EXPECT_TRUE(has(r.err, "rec.h264: larger than the limit at frame ")) << c.name << "\n" << r.err;
		EXPECT_TRUE(has(r.err, c.says)) << c.name << "\n" << r.err;
		EXPECT_EQ(frames_in(tmp.path("out/rec")), 13u) << c.name;
		EXPECT_EQ(names_in(tmp.path("out")), files{"rec"}) << c.name;
	}
	// the same pictures once the budget has room for them
	result r = run_batch({"--max-memory=2G", "-j", "1", "-o", tmp.path("out"), tmp.path("rec.h264")});
	EXPECT_FALSE(has(r.err, "larger than the limit")) << r.err;
}

// 9: a picture whose time leaps an hour past the end of a 2 s TS comes next,
// once, and the line says where and by how much; the frames are those of the
// TS without the leap.
TEST_F(Hostile, TimestampLeapsAreNotFilledWithCopies)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -threads 1 -bf 2 -pix_fmt yuv420p " +
			   tmp.path("plain.ts")));
	write_file(tmp.path("leap.ts"), ts_with_pts_leap(read_file(tmp.path("plain.ts")), 20, 3600));
	result plain = run_batch({"-o", tmp.path("out"), tmp.path("plain.ts")});
	ASSERT_EQ(plain.status, 0) << plain.err;
	result r = run_batch({"-o", tmp.path("out"), tmp.path("leap.ts")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.err, "leap.ts: the timestamps jump by 3600.000 s at frame ")) << r.err;
	EXPECT_TRUE(has(r.err, "past the video's end: not filled with copies")) << r.err;
	EXPECT_EQ(frames_in(tmp.path("out/leap")), frames_in(tmp.path("out/plain")));
	EXPECT_FALSE(has(plain.err, "jump")) << plain.err;
}


// 10: a --filter that would open a file or a connection by name is refused
// before any work, naming the filter or its option, in the batch and the tuner;
// filters that open nothing are taken.
TEST_F(Hostile, FiltersOpenNothing)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("clip.mp4")));
	write_file(tmp.path("secret.txt"), text("secret\n"));
	listener net;
	ASSERT_NE(net.port, 0);
	const std::string secret = tmp.path("secret.txt");
	struct { std::string graph; std::string says; } cases[] = {
		{"movie=" + tmp.path("clip.mp4") + "[m];[in][m]overlay", "the movie filter opens files or connections by name"},
		{"movie=http\\\\://127.0.0.1\\\\:" + std::to_string(net.port) + "/x", "the movie filter"},
		{"amovie=x.wav", "the amovie filter"},
		{"drawtext=textfile=" + secret, "drawtext's option textfile opens a file"},
		{"drawtext=text=a:fontfile=" + secret, "drawtext's option fontfile"},
		{"sendcmd=f=" + secret, "the sendcmd filter"},
		{"sendcmd=c='0 drawtext reinit textfile=" + secret + "',drawtext=text=a", "the sendcmd filter"},
		{"subtitles=" + secret, "the subtitles filter"},
		{"scale=32:24,lut3d=" + secret, "lut3d's option file"},
		{"split[a][b];[a]curves=psfile=" + secret + "[c];[b][c]overlay", "curves's option psfile"},
		{"crop@x=32:24,removelogo@y=f=" + secret, "removelogo's option f"},
		{"zmq", "the zmq filter"},
	};
	for (auto &c : cases) {
		result r = run_batch({"--filter", c.graph, "-o", tmp.path("out"), tmp.path("clip.mp4")});
		EXPECT_EQ(r.status, 2) << c.graph << "\n" << r.err;
		EXPECT_TRUE(has(r.err, "--filter: " + c.says)) << c.graph << "\n" << r.err;
		result t = run_batch({}, nullptr, [&] {
			execl(QUILLMOSS_TUNE, QUILLMOSS_TUNE, "--filter", c.graph.c_str(), tmp.path("clip.mp4").c_str(), nullptr);
			_exit(127);
		});
		EXPECT_EQ(t.status, 2) << c.graph << "\n" << t.err;
		EXPECT_TRUE(has(t.err, "quillmoss-tune: --filter: " + c.says)) << c.graph << "\n" << t.err;
	}
	EXPECT_FALSE(net.connected());
	EXPECT_EQ(names_in(tmp.dir), (files{"clip.mp4", "secret.txt"}));
	for (std::string ok : {"crop=32:24", "drawtext=text=ok:x=1", "tmix=frames=2:weights=1 1", "eq=contrast=1.1"}) {
		result r = run_batch({"--filter", ok, "-o", tmp.path("out"), tmp.path("clip.mp4")});
		EXPECT_FALSE(has(r.err, "--filter:")) << ok << "\n" << r.err;
	}
}

// 3: the run killed under a worker: the worker ends with it and puts nothing in
// place, so a later run's result stays.  The test takes the orphans as a
// subreaper, to wait for them.
TEST_F(Hostile, OrphanedWorkersPutNothingInPlace)
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	mkdir(tmp.path("later").c_str(), 0755);
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=100 -t 6 -c:v ffv1 -threads 1 " + tmp.path("long.mkv")));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 1 -c:v ffv1 -threads 1 " + tmp.path("later/long.mkv")));
	const std::string out = tmp.path("out");
	result killed = run_batch({"-j", "1", "-o", out, tmp.path("long.mkv")}, [&](pid_t batch) {
		bool writing = false; // until the worker's folder holds frames
		for (int tries = 0; tries < 100000 && !writing; tries++) {
			for (const std::string &n : names_in(out))
				writing = writing || (n.rfind(".qm-", 0) == 0 && names_in(out + "/" + n).size() >= 10);
			usleep(200);
		}
		EXPECT_TRUE(writing);
		kill(batch, SIGKILL);
	});
	EXPECT_EQ(killed.status, 128 + SIGKILL);
	result later = run_batch({"-o", out, tmp.path("later/long.mkv")});
	EXPECT_EQ(later.status, 0) << later.err;
	int status;
	while (waitpid(-1, &status, 0) > 0) // the orphaned worker, however it ended
		;
	EXPECT_EQ(frames_in(out + "/long"), 25u);
	EXPECT_EQ(names_in(out), files{"long"});
}

// 3: SIGTERM to the run while it reckons what a huge file costs ends it at once.
TEST_F(Hostile, StopsWhileReckoningAHugeFile)
{
	int fd = open(tmp.path("zeros.h264").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_EQ(ftruncate(fd, 20LL << 30), 0); // 20 GB of zeros, taking no room
	close(fd);
	result r = run_batch({"-o", tmp.path("out"), tmp.path("zeros.h264")}, [&](pid_t batch) {
		usleep(300000); // into its look at the file, which takes a minute (not a race: earlier is as good)
		kill(batch, SIGTERM);
	});
	EXPECT_EQ(r.status, 143) << r.err;
	EXPECT_EQ(names_in(tmp.path("out")), files{});
}

// The batch copied alone into a folder of the test's, so that what lies beside
// it is the test's to choose.
struct lone_batch {
	std::string dir, program;
	explicit lone_batch(scratch &tmp) : dir(tmp.path("bin")), program(dir + "/quillmoss-batch")
	{
		mkdir(dir.c_str(), 0755);
		write_file(program, read_file(QUILLMOSS_BATCH));
		chmod(program.c_str(), 0755);
	}
	result run(const files &args, const std::function<void()> &before_exec = nullptr) const
	{
		return run_batch({}, nullptr, [&] {
			if (before_exec)
				before_exec();
			std::vector<char *> argv = {const_cast<char *>(program.c_str())};
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		});
	}
};

// 4: a module missing, cut short or from another build fails each video with a
// line naming it, and the stills of the run convert.
TEST_F(Hostile, BrokenModulesFailTheVideosAlone)
{
	struct stat st;
	if (stat(QM_MODULE_DIR "/quillmoss-video.so", &st) == 0)
		GTEST_SKIP() << "a module is installed in " QM_MODULE_DIR;
	lone_batch batch(tmp);
	write_file(tmp.path("a.bmp"), make_bmp(64, 48, 24));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("v.mp4")));
	ASSERT_EQ(mkdir(tmp.path("in").c_str(), 0777), 0);
	write_file(tmp.path("in/b.bmp"), make_bmp(64, 48, 24));
	ASSERT_EQ(link(tmp.path("v.mp4").c_str(), tmp.path("in/v.mp4").c_str()), 0);
	const bytes module = read_file(QM_VIDEO_MODULE);
	std::string stamp = "quillmoss-video 0.25 interface ";
	bytes other = module;
	auto at = std::search(other.begin(), other.end(), stamp.begin(), stamp.end());
	ASSERT_NE(at, other.end());
	at[stamp.size()] = at[stamp.size()] == 'f' ? '0' : 'f'; // another interface's stamp
	struct { const char *name; bytes module; std::string says; } cases[] = {
		{"none", {}, "the video module quillmoss-video.so is in neither " + batch.dir + " nor " QM_MODULE_DIR},
		{"cut short", bytes(module.begin(), module.begin() + module.size() / 3),
		 "the video module " + batch.dir + "/quillmoss-video.so cannot be used: it is cut short"},
		{"no shared object", text("#!/bin/sh\n"),
		 "the video module " + batch.dir + "/quillmoss-video.so cannot be used: it is no shared object of this machine"},
		{"another build's", other, "the video module " + batch.dir + "/quillmoss-video.so cannot be used: it is from another build"},
	};
	for (auto &c : cases) {
		unlink((batch.dir + "/quillmoss-video.so").c_str());
		if (!c.module.empty())
			write_file(batch.dir + "/quillmoss-video.so", c.module);
		result r = batch.run({"-o", tmp.path("out"), tmp.path("a.bmp"), tmp.path("v.mp4")});
		EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
		EXPECT_TRUE(has(r.err, "v.mp4: cannot read videos: " + c.says)) << c.name << "\n" << r.err;
		EXPECT_EQ(names_in(tmp.path("out")), files{"a.pgf"}) << c.name;
		unlink(tmp.path("out/a.pgf").c_str());
		// found in a folder, the video is named with the reason, and the run fails
		r = batch.run({"--quiet", "-o", tmp.path("out"), tmp.path("in")});
		EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
		EXPECT_TRUE(has(r.err, "quillmoss-batch: 1 file in the folders given is no still image, and the run cannot "
				       "read videos (" + c.says)) << c.name << "\n" << r.err;
		EXPECT_TRUE(has(r.err, "): skipped (" + tmp.path("in/v.mp4") + ")\n")) << c.name << "\n" << r.err;
		EXPECT_EQ(names_in(tmp.path("out")), files{"b.pgf"}) << c.name;
		unlink(tmp.path("out/b.pgf").c_str());
	}
	// the real one beside it
	write_file(batch.dir + "/quillmoss-video.so", module);
	result r = batch.run({"-o", tmp.path("out"), tmp.path("a.bmp"), tmp.path("v.mp4")});
	EXPECT_EQ(r.status, 0) << r.err;
}

// --fps is read without the video module: with none to be found, a run of stills
// given a rate converts, and a rate that is none is refused as such.
TEST_F(Hostile, RatesAreReadWithoutTheModule)
{
	struct stat st;
	if (stat(QM_MODULE_DIR "/quillmoss-video.so", &st) == 0)
		GTEST_SKIP() << "a module is installed in " QM_MODULE_DIR;
	lone_batch batch(tmp);
	write_file(tmp.path("a.bmp"), make_bmp(64, 48, 24));
	result r = batch.run({"--fps", "30000/1001", "-o", tmp.path("out"), tmp.path("a.bmp")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(names_in(tmp.path("out")), files{"a.pgf"});
	r = batch.run({"--fps", "fast", "-o", tmp.path("out"), tmp.path("a.bmp")});
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_TRUE(has(r.err, "--fps takes a rate such as 12, 29.97 or 30000/1001, not 'fast'")) << r.err;
	EXPECT_FALSE(has(r.err, "video module")) << r.err;
}

// 4: where the program's own file cannot be found (/proc hidden), a module in
// the current folder is not loaded: the batch says where it looked.
TEST_F(Hostile, NoModuleFromTheCurrentFolder)
{
	struct stat st;
	if (stat(QM_MODULE_DIR "/quillmoss-video.so", &st) == 0)
		GTEST_SKIP() << "a module is installed in " QM_MODULE_DIR;
#if defined(QM_SANITIZE) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "the sanitizers' runtime reads /proc";
#endif
	if (system("unshare -rm sh -c 'mount -t tmpfs none /proc' 2>/dev/null") != 0)
		GTEST_SKIP() << "no mount namespace to hide /proc in";
	lone_batch batch(tmp);
	write_file(batch.dir + "/quillmoss-video.so", read_file(QM_VIDEO_MODULE)); // beside it: unknown without /proc
	write_file(tmp.path("quillmoss-video.so"), read_file(QM_VIDEO_MODULE));    // planted in the current folder
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("v.mp4")));
	std::string line = "cd '" + tmp.dir + "' && exec unshare -rm sh -c 'mount -t tmpfs none /proc && exec " +
			   batch.program + " -o out v.mp4'";
	result r = run_batch({}, nullptr, [&] {
		execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
		_exit(127);
	});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_TRUE(has(r.err, "is in neither the program's folder (unknown: /proc/self/exe cannot be read) nor " QM_MODULE_DIR))
		<< r.err;
}

// 5: the report's file system full once its header is written: the video's
// frames stay the earlier run's, and the report its earlier rows.
TEST_F(Hostile, AVideoAndItsReportRowsChangeTogether)
{
	mkdir(tmp.path("early").c_str(), 0755);
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x24:rate=25 -t 1 -c:v libx264 -threads 1 " + tmp.path("early/v.mp4")));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x24:rate=25 -t 100 -c:v libx264 -threads 1 " + tmp.path("v.mp4")));
	const std::string out = tmp.path("out"), report = tmp.path("r.csv");
	ASSERT_EQ(run_batch({"-o", out, "--report", report, tmp.path("early/v.mp4")}).status, 0);
	const bytes rows = read_file(report);
	ASSERT_EQ(frames_in(out + "/v"), 25u);
	// 2500 frames of 15,360 bytes each fit; their 70 KB of rows do not
	result r = run_batch({"-o", out, "--report", report, tmp.path("v.mp4")}, nullptr, [] {
		struct rlimit most = {64 << 10, 64 << 10};
		setrlimit(RLIMIT_FSIZE, &most);
	});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_TRUE(has(r.err, "v.mp4: its rows cannot be added to the --report file: nothing put in place")) << r.err;
	EXPECT_EQ(frames_in(out + "/v"), 25u);
	EXPECT_EQ(read_file(report), rows);
	EXPECT_EQ(names_in(tmp.dir), (files{"early", "out", "r.csv", "v.mp4"}));
	EXPECT_EQ(names_in(out), files{"v"});
}

// 6: what a killed run left beside the report goes too; a frames folder holding
// a folder by a frame's name is refused and left as it was.
TEST_F(Hostile, LeftoversAndStrangersInTheirPlaces)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x24:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("v.mp4")));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x24:rate=25 -t 100 -c:v libx264 -threads 1 " + tmp.path("long.mp4")));
	// a run killed with its report's temporary beside the report
	mkdir(tmp.path("reports").c_str(), 0755);
	pid_t run = fork();
	if (run == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		execl(QUILLMOSS_BATCH, QUILLMOSS_BATCH, "-o", tmp.path("out").c_str(), "--report",
		      tmp.path("reports/r.csv").c_str(), tmp.path("long.mp4").c_str(), nullptr);
		_exit(127);
	}
	std::string left;
	for (int tries = 0; tries < 100000 && left.empty(); tries++) {
		for (const std::string &n : names_in(tmp.path("reports")))
			if (n.rfind(".qm-", 0) == 0)
				left = n;
		if (left.empty())
			usleep(100);
	}
	kill(run, SIGKILL);
	waitpid(run, nullptr, 0);
	ASSERT_NE(left, "");
	if (names_in(tmp.path("reports")) == files{left}) { // killed before its report was put in place
		result r = run_batch({"-o", tmp.path("out2"), "--report", tmp.path("reports/r2.csv"), tmp.path("v.mp4")});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(has(r.err, "removed 1 temporary that killed runs left in " + tmp.path("reports"))) << r.err;
		EXPECT_EQ(names_in(tmp.path("reports")), files{"r2.csv"});
	}
	// a folder by a frame's name in the frames folder
	mkdir(tmp.path("out3").c_str(), 0755);
	mkdir(tmp.path("out3/v").c_str(), 0755);
	mkdir(tmp.path("out3/v/000001.pgf").c_str(), 0755);
	write_file(tmp.path("out3/v/000001.pgf/mine.txt"), text("mine\n"));
	write_file(tmp.path("out3/v/000002.pgf"), bytes(15360, 1));
	result r = run_batch({"-o", tmp.path("out3"), tmp.path("v.mp4")});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_TRUE(has(r.err, "out3/v holds more than frames (000001.pgf): left alone, nothing written")) << r.err;
	EXPECT_EQ(names_in(tmp.path("out3")), files{"v"});
	EXPECT_EQ(names_in(tmp.path("out3/v")), (files{"000001.pgf", "000002.pgf"}));
	EXPECT_EQ(read_file(tmp.path("out3/v/000001.pgf/mine.txt")), text("mine\n"));
}

// 7: a data reference to another file under a box other than dinf (edts, after
// the media) is found as the usual one is.
TEST_F(Hostile, DataReferencesAreFoundWhereverTheDemuxerReadsThem)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("victim.mp4")));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.2 -c:v libx264 -threads 1 " + tmp.path("own.mov")));
	const bytes own = read_file(tmp.path("own.mov"));
	for (const char *parent : {"edts", "udta", "mdia"}) {
		write_file(tmp.path("ref.mov"), mov_referring_under(own, tmp.path("victim.mp4"), parent));
		result r = run_batch({"-o", tmp.path("out"), tmp.path("ref.mov")});
		EXPECT_EQ(r.status, 1) << parent << "\n" << r.err;
		EXPECT_TRUE(has(r.err, "ref.mov: refused: a track of it refers to data in another file")) << parent << "\n" << r.err;
	}
	EXPECT_EQ(run_batch({"-o", tmp.path("out"), tmp.path("own.mov")}).status, 0);
}

} // namespace
