/*
 * The small things every unit needs, written once (toolbox.cpp): whole reads
 * and writes that go on after a signal, a file opened as a regular file and
 * only as itself, names made safe for a message, extensions, seconds, the clock.
 * Pure or plain system calls: nothing here prints or keeps state.
 */
#ifndef TOOLBOX_H
#define TOOLBOX_H

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

struct stat;

/* All n bytes of p to fd, going on after a signal (unless stop is given and
 * set): false when it stopped short, errno then saying why (ENOSPC for a
 * write of nothing). */
bool write_all(int fd, const void *p, size_t n, const std::atomic<int> *stop = nullptr);
/* Up to n bytes from fd into p, going on after a signal (unless stop is given
 * and set): the bytes read, fewer only at the file's end, or -1 with errno set. */
ssize_t read_all(int fd, void *p, size_t n, const std::atomic<int> *stop = nullptr);
ssize_t pread_all(int fd, void *p, size_t n, off_t at); /* the same from offset at */

/* path opened for reading as a regular file: never blocking on a FIFO or a
 * device, and with these, never through a link at its end (no_link) or not
 * opened at all unless a stat finds a regular file first (look_first).  The
 * descriptor and *st, or -1 with *why (when given) "cannot open it: <errno's
 * text>" or "cannot open it: not a regular file". */
enum { no_link = 1, look_first = 2 };
int open_regular(const char *path, struct stat *st, std::string *why, int how = 0);

/* text with each control character (below 0x20, and 0x7f) as \xNN, for a message */
std::string escaped(const std::string &text);
/* the first three names, escaped, then " and N more": "a, b, c and 4 more" */
std::string first_names(const std::vector<std::string> &names);
/* text as seconds into *seconds, a finite number from 0 (0 itself only when
 * zero_ok) to 1e9, all of it: "" or why not, naming flag ("--start takes 0 or
 * more seconds, not 'x'") */
std::string seconds_of(const std::string &flag, const std::string &text, bool zero_ok, double *seconds);
inline int clamp_channel(int c) { return c < 0 ? 0 : c > 255 ? 255 : c; }

std::string extension_of(const std::string &path); /* the file name's last ".ext", lower case, without the dot; "" if none */
bool has_extension(const std::string &path, const char *ext); /* extension_of is ext, in any case */
std::string folder_of(const std::string &path); /* "dir/0001.png" -> "dir", "0001.png" -> ".", "/x" -> "/" */

double seconds_now(); /* seconds on the monotonic clock */

#endif
