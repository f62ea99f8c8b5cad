// What a video input may make the batch read: its own bytes and nothing else.
// Files from outside that name other files or URLs, spellings that libraries
// take for protocols, and files that are no regular files are each refused,
// with nothing else opened, no standard input read and no connection made
// (seen by strace); headers that claim pictures too large are refused at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "batch_run.h"
#include "clips.h"
#include "support.h"

namespace {

bytes text(const std::string &s)
{
	return bytes(s.begin(), s.end());
}


// The batch with args under strace, which logs every file opened, every
// connection and every read of standard input into log; ended if it takes more
// than a minute (a blocking open would).
result traced_batch(const std::vector<std::string> &args, const std::string &log, const std::string &in)
{
	return run_batch({}, nullptr, [&] {
		const char *asan = getenv("ASAN_OPTIONS"); // LeakSanitizer cannot run under ptrace
		setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
		std::vector<std::string> line = {"timeout", "-s", "KILL", "60", "strace", "-f", "-qq", "-o", log,
						 "-e", "trace=open,openat,openat2,creat,connect,read", "-e", "read=none",
						 QUILLMOSS_BATCH};
		line.insert(line.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &a : line)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}, in);
}

// The calls in strace's log that opened a path named in what, or read
// standard input, or connected anywhere.
std::vector<std::string> forbidden_calls(const std::string &log, const std::vector<std::string> &what)
{
	std::ifstream in(log);
	std::vector<std::string> bad;
	for (std::string line; std::getline(in, line);) {
		size_t call = line.find_first_not_of("0123456789 ");
		if (call == std::string::npos)
			continue;
		std::string rest = line.substr(call);
		bool opens = rest.rfind("open", 0) == 0 || rest.rfind("creat", 0) == 0;
		size_t q = rest.find('"'), q2 = q == std::string::npos ? q : rest.find('"', q + 1);
		std::string path = q2 == std::string::npos ? "" : rest.substr(q + 1, q2 - q - 1);
		std::string base = path.substr(path.rfind('/') + 1);
		for (const std::string &w : what)
			if (opens && (base == w || path.find("passwd") != std::string::npos))
				bad.push_back(rest);
		if (rest.rfind("read(0,", 0) == 0 || (rest.rfind("connect(", 0) == 0 && rest.find("AF_INET") != std::string::npos))
			bad.push_back(rest);
	}
	return bad;
}

struct Inputs : ::testing::Test {
	scratch tmp;
	~Inputs() override { system(("rm -rf '" + tmp.dir + "'/*").c_str()); }
};

TEST_F(Inputs, UntrustedFilesReadOnlyThemselves)
{
	// the files they would make the batch read instead: a video of the user's, and /etc/passwd
	std::string victim = tmp.path("victim.mp4");
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 1 -c:v libx264 " + victim));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 1 -c:v libx264 " + tmp.path("own.mov")));
	ASSERT_EQ(symlink("/etc/passwd", tmp.path("pw.txt").c_str()), 0);
	listener net;
	ASSERT_GT(net.port, 0);
	std::string port = std::to_string(net.port);
	mkdir(tmp.path("sub").c_str(), 0755);
	std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + victim + "\n#EXTINF:10,\n../victim.mp4\n"
			       "#EXTINF:10,\nfile://" + victim + "\n#EXTINF:10,\nhttp://127.0.0.1:" + port + "/seg.ts\n#EXT-X-ENDLIST\n";

	struct untrusted {
		const char *name;
		std::function<std::string()> make; // the argument, its file made in the scratch folder
		std::string says;                  // after "<argument>: "
	};
	std::vector<untrusted> cases = {
		{"an HLS playlist saved as .mp4", [&] {
			write_file(tmp.path("sub/list.mp4"), text(playlist));
			return tmp.path("sub/list.mp4");
		 }, "refused: it is an HLS playlist, which names other files to read"},
		{"an HLS playlist saved as .m3u8", [&] {
			write_file(tmp.path("sub/list.m3u8"), text(playlist));
			return tmp.path("sub/list.m3u8");
		 }, "refused: it is an HLS playlist, which names other files to read"},
		{"an ffconcat list", [&] {
			write_file(tmp.path("cat.ffconcat"), text("ffconcat version 1.0\nfile victim.mp4\nfile " + victim + "\n"));
			return tmp.path("cat.ffconcat");
		 }, "refused: it is a concat list, which names other files to read"},
		{"an ffconcat list naming a link to /etc/passwd", [&] {
			write_file(tmp.path("pw.mkv"), text("ffconcat version 1.0\nfile pw.txt\n"));
			return tmp.path("pw.mkv");
		 }, "refused: it is a concat list, which names other files to read"},
		{"a session description naming a network stream", [&] {
			write_file(tmp.path("rtp.mp4"), text("v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
							     "m=video " + port + " RTP/AVP 96\na=rtpmap:96 H264/90000\n"));
			return tmp.path("rtp.mp4");
		 }, "refused: it is a session description (SDP), which names network streams"},
		{"a file named concat:", [&] {
			write_file(tmp.path("concat:victim.mp4"), text("not a video at all\n"));
			return tmp.path("concat:victim.mp4");
		 }, "cannot read it as a video: "},
		{"concat: without such a file", [&] { return "concat:" + victim; }, "cannot open it: No such file or directory"},
		{"file: spelling another file", [&] { return "file:" + victim; }, "cannot open it: No such file or directory"},
		{"pipe:0", [&] { return std::string("pipe:0.ts"); }, "cannot open it: No such file or directory"},
		{"a MOV referring to external data", [&] {
			write_file(tmp.path("ref.mov"), mov_referring_to(read_file(tmp.path("own.mov")), victim));
			return tmp.path("ref.mov");
		 }, "refused: a track of it refers to data in another file"},
		{"an http:// argument", [&] { return "http://127.0.0.1:" + port + "/seg.ts"; },
		 "cannot open it: No such file or directory"},
		{"a tcp:// argument", [&] { return "tcp://127.0.0.1:" + port; }, "cannot open it: No such file or directory"},
		{"an image sequence pattern", [&] {
			EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 2 " + tmp.path("img%03d.jpg")));
			return tmp.path("img%03d.jpg");
		 }, "cannot open it: No such file or directory"},
		{"a FIFO named .mp4", [&] {
			EXPECT_EQ(mkfifo(tmp.path("fifo.mp4").c_str(), 0600), 0);
			return tmp.path("fifo.mp4");
		 }, "cannot open it: not a regular file"},
		{"a device", [&] { return std::string("/dev/zero"); }, "cannot open it: not a regular file"},
	};
	std::string stdin_file = tmp.path("stdin.ts");
	ASSERT_TRUE(ffmpeg("-i " + victim + " -c copy " + stdin_file)); // what pipe:0 would have converted
	for (const untrusted &c : cases) {
		std::string arg = c.make(), log = tmp.path("strace.log");
		result r = traced_batch({"-o", tmp.path("out"), arg}, log, stdin_file);
		EXPECT_EQ(r.status, 1) << c.name << ":\n" << r.err;
		EXPECT_NE(r.err.find(arg + ": " + c.says), std::string::npos) << c.name << ":\n" << r.err;
		EXPECT_EQ(forbidden_calls(log, {"victim.mp4", "pw.txt", "seg.ts", "stdin.ts", "img001.jpg"}), std::vector<std::string>{})
			<< c.name;
		EXPECT_FALSE(net.connected()) << c.name;
		EXPECT_EQ(names_in(tmp.path("out")), std::vector<std::string>{}) << c.name;
		unlink(log.c_str());
	}
	// the same reading of a file of its own converts, through the same opening
	result r = traced_batch({"--quiet", "-o", tmp.path("out"), tmp.path("own.mov")}, tmp.path("strace.log"), stdin_file);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(names_in(tmp.path("out/own")).size(), 25u);
}

// A header that claims pictures over 8192 x 8192, or a decode over the 960 MiB a
// worker may take, is refused at once, naming the size, for the cost of a tiny file.
TEST_F(Inputs, HugePictureClaimsAreRefusedAtOnce)
{
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 2 -c:v libx264 -f h264 " + tmp.path("tiny.h264")));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 2 -c:v libx264 -pix_fmt yuv444p -f h264 " +
			   tmp.path("tiny444.h264")));
	const bytes tiny = read_file(tmp.path("tiny.h264")), tiny444 = read_file(tmp.path("tiny444.h264"));
	long base = run_batch({"--quiet", "-o", tmp.path("out"), tmp.path("tiny.h264")}).peak_kb;
	struct claim {
		const char *name;
		bytes file;
		std::string says;
	} claims[] = {
		{"16000.h264", h264_claiming(tiny, 16000, 16000), "larger than the limit: its pictures are 16000 x 16000, more than 8192 x 8192"},
		{"wide.h264", h264_claiming(tiny, 8208, 64), "larger than the limit: its pictures are 8208 x 64, more than 8192 x 8192"},
		{"444.h264", h264_claiming(tiny444, 8192, 8192), "larger than the limit: decoding its 8192 x 8192 pictures takes "},
	};
	for (const claim &c : claims) {
		EXPECT_LT(c.file.size(), 8000u) << c.name;
		write_file(tmp.path(c.name), c.file);
		result r = run_batch({"-o", tmp.path("out"), tmp.path(c.name)});
		EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
		EXPECT_NE(r.err.find(tmp.path(c.name) + ": " + c.says), std::string::npos) << r.err;
		EXPECT_LT(r.peak_kb - base, 16 * 1024) << c.name << ": " << r.peak_kb << " KB, the tiny clip " << base << " KB";
		EXPECT_EQ(names_in(tmp.path("out")), std::vector<std::string>{"tiny"}) << c.name;
	}
	// all three at once on three workers: none of them decoded
	result r = run_batch({"-j", "3", "-o", tmp.path("out"), tmp.path("16000.h264"), tmp.path("wide.h264"),
			      tmp.path("444.h264")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("3 of 3 files failed"), std::string::npos) << r.err;
	EXPECT_LT(r.peak_kb - base, 16 * 1024) << r.peak_kb << " KB";
}

// A folder stands for its stills and its videos, in name order; the other files
// in it are skipped and counted in one line.
TEST_F(Inputs, FoldersHoldStillsAndVideos)
{
	std::string in = tmp.path("in");
	mkdir(in.c_str(), 0755);
	for (const char *clip : {"b.mpg", "c.mkv", "d.ts", "e.gif"})
		ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.2 " + in + "/" + clip)) << clip;
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 1 -pix_fmt bgr24 " + in + "/a.bmp"));
	write_file(in + "/notes.txt", text("hello\n"));
	write_file(in + "/list.m3u8", text("#EXTM3U\n"));
	ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 1 " + in + "/cover.jpg")); // a still
	result r = run_batch({"-o", tmp.path("out"), in});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(names_in(tmp.path("out")), (std::vector<std::string>{"a.pgf", "b", "c", "cover.pgf", "d", "e"})) << r.err;
	EXPECT_NE(r.err.find("quillmoss-batch: 2 files in the folders given are neither a still image nor a video: skipped"),
		  std::string::npos) << r.err;
	EXPECT_NE(r.err.find("6 of 6 files"), std::string::npos) << r.err;
	EXPECT_EQ(names_in(tmp.path("out/b")).size(), 5u);
	EXPECT_EQ(names_in(tmp.path("out/d")).size(), 5u);

	// a folder of videos alone
	r = run_batch({"-o", tmp.path("out2"), "--quiet", in + "/"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("skipped"), std::string::npos) << "--quiet: " << r.err;
}

} // namespace
