/*
 * The stamp of the frames a preview, preview clip or contact sheet was made
 * from: a 64-bit FNV-1a hash of their codes, in order, kept at the end of the
 * file itself (a PNG's last text chunk, an MP4's last box, a "free" one that
 * players skip).  Each input's stamp goes to the parent with its answer; a run
 * without --preview or --sheet reads the stamp of the one an earlier run left
 * and names it only when it was made from other frames than those just
 * written, or has no stamp of ours at all.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "converter.h"

uint64_t frames_stamp = stamp_start;

static const char stamp_key[] = "quillmoss-frames"; /* the text chunk's keyword, the box's first bytes */
static const size_t stamp_bytes = sizeof stamp_key + 16; /* the key, its 0 and 16 hex digits */

uint64_t add_stamp_frame(uint64_t stamp, const unsigned char *codes)
{
	for (int i = 0; i < frame_bytes; i++)
		stamp = (stamp ^ codes[i]) * 0x100000001b3ULL;
	return stamp;
}

std::string stamp_text(uint64_t stamp)
{
	char hex[17];
	snprintf(hex, sizeof hex, "%016" PRIx64, stamp);
	return hex;
}

/* "quillmoss-frames\0<hex>", the bytes both kinds of file end with, but for their framing */
static std::string stamp_body(uint64_t stamp)
{
	return std::string(stamp_key, sizeof stamp_key) + stamp_text(stamp);
}

std::string append_clip_stamp(const output &clip, uint64_t stamp)
{
	std::string body = stamp_body(stamp);
	uint32_t size = static_cast<uint32_t>(8 + body.size());
	unsigned char head[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
				 'f', 'r', 'e', 'e'};
	std::string box = std::string(reinterpret_cast<char *>(head), 8) + body;
	int fd = open(clip.tmp.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return write_error(clip.path, errno);
	bool whole = write_all(fd, box.data(), box.size());
	int error = errno;
	if (close(fd) != 0 && whole)
		return write_error(clip.path, errno);
	return whole ? "" : write_error(clip.path, error);
}

/* a PNG's text chunk (then its CRC and the 12 bytes of IEND), or an MP4's box */
bool stamped(const std::string &path, uint64_t stamp)
{
	struct stat st;
	int fd = open_regular(path.c_str(), &st, nullptr, no_link);
	if (fd < 0)
		return false;
	const size_t tail = stamp_bytes + 16; /* the PNG's: its CRC and IEND after the text */
	char end[tail];
	bool read_whole = st.st_size >= static_cast<off_t>(tail) &&
			  pread_all(fd, end, tail, st.st_size - tail) == static_cast<ssize_t>(tail);
	close(fd);
	std::string body = stamp_body(stamp);
	return read_whole && (memcmp(end, body.data(), stamp_bytes) == 0 || memcmp(end + 16, body.data(), stamp_bytes) == 0);
}
