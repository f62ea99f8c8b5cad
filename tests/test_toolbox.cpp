// The toolbox's small helpers, each from what a message or a name must come out as.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"
#include "toolbox.h"

namespace {

// Holds each helper to literal results: text escaped and shortened for messages, numbers and
// extensions parsed from strings, channel values clamped, and bytes moved through real
// descriptors. The text and number tests only compare return values and outputs, while the file
// tests make their own scratch folder or pipes. There the order of calls matters, since a
// descriptor's position and its open or closed ends carry over from one check to the next.
TEST(Toolbox, NamesForAMessage)
{
	// The literal is split after \x7f because a hex escape would otherwise take the c as another
	// digit.
	EXPECT_EQ(escaped("a\tb\x7f" "c\n"), "a\\x09b\\x7fc\\x0a");
	EXPECT_EQ(escaped("\xc3\xa9t\xc3\xa9.bmp"), "\xc3\xa9t\xc3\xa9.bmp"); // UTF-8 stays as it is
	EXPECT_EQ(first_names({}), "");
	EXPECT_EQ(first_names({"a"}), "a");
	EXPECT_EQ(first_names({"a", "b", "c"}), "a, b, c");
	// Five names give three and a count of the other 2, and a listed name is escaped too.
	EXPECT_EQ(first_names({"a", "b\n", "c", "d", "e"}), "a, b\\x0a, c and 2 more");
}

TEST(Toolbox, Seconds)
{
	struct { const char *text; bool zero_ok; double seconds; const char *why; } cases[] = {
		{"1.5", false, 1.5, ""},
		{"0", true, 0, ""},
		{"1e9", true, 1e9, ""},
		{"0", false, 0, "--d takes more than 0 seconds, not '0'"},
		{"-1", true, 0, "--d takes 0 or more seconds, not '-1'"},
		{"2s", true, 0, "--d takes 0 or more seconds, not '2s'"},
		{"", true, 0, "--d takes 0 or more seconds, not ''"},
		{"inf", true, 0, "--d takes 0 or more seconds, not 'inf'"},
		{"nan", true, 0, "--d takes 0 or more seconds, not 'nan'"},
		{"1e10", true, 0, "--d takes 0 or more seconds, not '1e10'"},
	};
	for (const auto &c : cases) {
		// -7 is a marker: a refused text must leave the output untouched.
		double s = -7;
		EXPECT_EQ(seconds_of("--d", c.text, c.zero_ok, &s), c.why) << c.text;
		EXPECT_EQ(s, *c.why ? -7 : c.seconds) << c.text;
	}
}

TEST(Toolbox, Extensions)
{
	struct { const char *path, *ext; } cases[] = {
		{"a.PNG", "png"}, {"dir.x/Clip.MkV", "mkv"}, {"dir.x/file", ""}, {"file.", ""},
		{"a.tar.gz", "gz"}, {".hidden", "hidden"}, {"", ""},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(extension_of(c.path), c.ext) << c.path;
		if (*c.ext) {
			EXPECT_TRUE(has_extension(c.path, c.ext)) << c.path;
		}
	}
	EXPECT_TRUE(has_extension("A.PnG", "png"));
	EXPECT_FALSE(has_extension("a.png.bak", "png"));
	EXPECT_FALSE(has_extension("a.png/file", "png"));
	EXPECT_EQ(folder_of("dir/0001.png"), "dir");
	EXPECT_EQ(folder_of("0001.png"), ".");
	EXPECT_EQ(folder_of("/x"), "/");
}

TEST(Toolbox, ChannelsHeldToTheirRange)
{
	EXPECT_EQ(clamp_channel(-300), 0);
	EXPECT_EQ(clamp_channel(0), 0);
	EXPECT_EQ(clamp_channel(128), 128);
	EXPECT_EQ(clamp_channel(255), 255);
	EXPECT_EQ(clamp_channel(510), 255);
}

// A regular file is opened and read whole; a folder, a FIFO or a link (with
// no_link) is not opened, and what stands in its place is said.
TEST(Toolbox, RegularFilesOnly)
{
	scratch tmp;
	write_file(tmp.path("f"), {1, 2, 3, 4, 5});
	// A plain blocking open of a FIFO with no writer would wait, so such an open would hang the
	// test here.
	ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0600), 0);
	ASSERT_EQ(symlink("f", tmp.path("link").c_str()), 0);
	struct stat st;
	std::string why;
	int fd = open_regular(tmp.path("f").c_str(), &st, &why);
	ASSERT_GE(fd, 0);
	unsigned char got[8] = {};
	EXPECT_EQ(read_all(fd, got, sizeof got), 5);
	// read_all has left the position at the end, so these 3 bytes can only come from the explicit
	// offset 2; got[0] changes from 1 to 3.
	EXPECT_EQ(pread_all(fd, got, 3, 2), 3);
	EXPECT_EQ(got[0], 3);
	close(fd);
	for (int how : {0, int(look_first)}) {
		EXPECT_EQ(open_regular(tmp.dir.c_str(), &st, &why, how), -1);
		EXPECT_EQ(why, "cannot open it: not a regular file");
		EXPECT_EQ(open_regular(tmp.path("fifo").c_str(), &st, &why, how), -1);
		EXPECT_EQ(why, "cannot open it: not a regular file");
	}
	fd = open_regular(tmp.path("link").c_str(), &st, &why);
	EXPECT_GE(fd, 0);
	close(fd);
	EXPECT_EQ(open_regular(tmp.path("link").c_str(), &st, &why, no_link), -1);
	EXPECT_EQ(open_regular(tmp.path("none").c_str(), &st, &why, look_first), -1);
	EXPECT_EQ(why, std::string("cannot open it: ") + strerror(ENOENT));
}

TEST(Toolbox, WholeWrites)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	const char text[] = "fifteen bytes!!";
	EXPECT_TRUE(write_all(p[1], text, 15));
	// With the write end closed, read_all, asked for 32 bytes, meets the end after 15 instead of
	// waiting for more.
	close(p[1]);
	char back[32] = {};
	EXPECT_EQ(read_all(p[0], back, sizeof back), 15);
	EXPECT_STREQ(back, text);
	close(p[0]);
	ASSERT_EQ(pipe(p), 0);
	close(p[0]);
	// By default SIGPIPE would end the test process before write_all could return false.
	signal(SIGPIPE, SIG_IGN);
	EXPECT_FALSE(write_all(p[1], text, 15)); // nobody reads: errno says why
	EXPECT_EQ(errno, EPIPE);
	signal(SIGPIPE, SIG_DFL);
	close(p[1]);
}

} // namespace
