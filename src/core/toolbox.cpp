/*
 * The toolbox (toolbox.h): the small helpers every unit shares.
 */
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolbox.h"

// Looks at errno, so it must run straight after the failed call. A null stop means every
// interrupted call is retried; otherwise a raised stop ends the loop with errno still EINTR.
static bool go_on(const std::atomic<int> *stop)
{
	return errno == EINTR && !(stop && *stop);
}

bool write_all(int fd, const void *p, size_t n, const std::atomic<int> *stop)
{
	const char *at = static_cast<const char *>(p);
	while (n > 0) {
		ssize_t k = write(fd, at, n);
		if (k < 0 && go_on(stop))
			continue;
		// A write that returns 0 sets no errno, so one is given here for callers that report it.
		if (k == 0)
			errno = ENOSPC;
		if (k <= 0)
			return false;
		at += k;
		n -= k;
	}
	return true;
}

/* read_all from the file position (at < 0), pread_all from at */
static ssize_t read_whole(int fd, void *p, size_t n, off_t at, const std::atomic<int> *stop)
{
	char *to = static_cast<char *>(p);
	size_t got = 0;
	while (got < n) {
		// The offset moves with got, so a short pread resumes where it ended; pread leaves the
		// descriptor's own position alone.
		ssize_t k = at < 0 ? read(fd, to + got, n - got) : pread(fd, to + got, n - got, at + got);
		if (k < 0 && go_on(stop))
			continue;
		if (k < 0)
			return -1;
		// End of file is no error: the count returned is then less than n, and the caller has to
		// compare the two.
		if (k == 0)
			break;
		got += k;
	}
	return got;
}

ssize_t read_all(int fd, void *p, size_t n, const std::atomic<int> *stop)
{
	return read_whole(fd, p, n, -1, stop);
}

ssize_t pread_all(int fd, void *p, size_t n, off_t at)
{
	return read_whole(fd, p, n, at, nullptr);
}

int open_regular(const char *path, struct stat *st, std::string *why, int how)
{
	std::string because;
	int fd = -1;
	// With look_first the type is checked before open, since opening a FIFO or device can itself
	// have effects. The fstat after open checks again, as the path may name another file by then.
	if ((how & look_first) && stat(path, st) != 0)
		because = std::string("cannot open it: ") + strerror(errno);
	else if ((how & look_first) && !S_ISREG(st->st_mode))
		because = "cannot open it: not a regular file";
	else if ((fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (how & no_link ? O_NOFOLLOW : 0))) < 0 ||
		 fstat(fd, st) != 0)
		because = std::string("cannot open it: ") + strerror(errno);
	else if (!S_ISREG(st->st_mode))
		because = "cannot open it: not a regular file";
	if (because.empty())
		return fd;
	// Reached with a descriptor when fstat failed or the file is not regular.
	if (fd >= 0)
		close(fd);
	if (why)
		*why = because;
	return -1;
}

std::string escaped(const std::string &text)
{
	std::string out;
	for (unsigned char c : text) {
		// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable; a newline becomes
		// \x0a.
		if (c < 0x20 || c == 0x7f) {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

std::string first_names(const std::vector<std::string> &names)
{
	const size_t most = 3;
	std::string out;
	for (size_t i = 0; i < names.size() && i < most; i++)
		out += (i ? ", " : "") + escaped(names[i]);
	// Five names a to e give "a, b, c and 2 more".
	if (names.size() > most)
		out += " and " + std::to_string(names.size() - most) + " more";
	return out;
}

std::string seconds_of(const std::string &flag, const std::string &text, bool zero_ok, double *seconds)
{
	char *end;
	errno = 0;
	double s = strtod(text.c_str(), &end);
	// Refuses overflow, text without a number, trailing characters as in "5s", and the "inf" and
	// "nan" that strtod accepts. *seconds is then left untouched.
	if (errno || end == text.c_str() || *end || !std::isfinite(s) || s < 0 || (s == 0 && !zero_ok) || s > 1e9)
		return flag + (zero_ok ? " takes 0 or more seconds" : " takes more than 0 seconds") + ", not '" + text + "'";
	*seconds = s;
	return "";
}

/* Where the file name's extension starts, after its last dot: npos if it has none. */
static size_t extension_at(const std::string &path)
{
	size_t dot = path.rfind('.'), slash = path.rfind('/');
	// A dot before the last slash belongs to a folder: "a.d/clip" has no extension, while "clip."
	// has an empty one.
	return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string::npos : dot + 1;
}

std::string extension_of(const std::string &path)
{
	size_t at = extension_at(path);
	std::string e = at == std::string::npos ? "" : path.substr(at);
	for (char &c : e)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return e;
}

bool has_extension(const std::string &path, const char *ext)
{
	size_t at = extension_at(path);
	return at != std::string::npos && strcasecmp(path.c_str() + at, ext) == 0;
}

std::string folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	// "/clip" gives "/", not an empty string.
	return slash == 0 ? "/" : path.substr(0, slash);
}

/* Rates, time left and playing at a clip's rate are measured on it; the time of
 * day (CLOCK_REALTIME) is read only where a file's stamps are compared with it. */
double seconds_now()
{
	// The monotonic clock does not jump when the system time is set, so only differences between
	// two readings mean anything.
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}
