/*
 * Frame files written: a still's frame file (with its preview) through a
 * temporary put in place, or alone as an unnamed file linked to its new name
 * when whole, and a video's frames straight into the temporary folder of the
 * run's own that holds them.  The 15,360 bytes go in one write, every write and
 * close checked.
 */
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "converter.h"

/* The frame file's bytes into fd: "" or why not, naming shown. */
static std::string write_bytes(int fd, const std::string &shown, const unsigned char *codes)
{
	return write_all(fd, codes, frame_bytes) ? "" : write_error(shown, errno);
}

/* ... and fd closed */
static std::string write_codes(int fd, const std::string &shown, const unsigned char *codes)
{
	std::string failed = write_bytes(fd, shown, codes);
	if (close(fd) != 0 && failed.empty())
		failed = write_error(shown, errno);
	return failed;
}

std::string write_new_frame(const std::string &path, const std::string &shown, const unsigned char *codes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	return fd < 0 ? write_error(shown, errno) : write_codes(fd, shown, codes);
}

/*
 * A frame file alone to a name that is not there yet (a fresh OUTDIR, the common
 * case): written into a file with no name and linked to its name when whole, so
 * that it is never seen half-written and no temporary needs a rename, nor
 * removing after a stop or a kill.  True when that is done, why telling how;
 * false where it cannot be (the name is there, the file system makes no unnamed
 * file, OUTDIR replaced, a write that failed): then nothing was made, and the path
 * through a temporary, which also replaces an earlier run's frame, says why.
 */
static bool write_unnamed(const std::string &frame, const unsigned char *codes, std::string &why)
{
	int fd = create_unnamed(frame);
	if (fd < 0)
		return false;
	struct stat st;
	bool linked = write_bytes(fd, frame, codes).empty() && fstat(fd, &st) == 0 && st.st_size == frame_bytes &&
		      outdir_changed(frame).empty() && link_new(fd, frame);
	if (close(fd) == 0 || !linked)
		return linked;
	why = write_error(frame, errno);
	struct stat now; /* in place but maybe not whole: it goes again */
	if (lstat(frame.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
		unlink(frame.c_str());
	return true;
}

/*
 * Both are written whole before either is put in place, and then put in place
 * together: a failure of either (a full disk, a name too long for the preview)
 * leaves the frame file and preview of an earlier run as they were.
 */
std::string write_still(const std::string &frame, const unsigned char *codes, const std::string &preview_to,
			BITMAP *preview)
{
	std::string why;
	if (preview_to.empty() && write_unnamed(frame, codes, why))
		return why;
	output still, look;
	still.path = frame;
	look.path = preview_to;
	int fd = create_output(still);
	why = fd < 0 ? cannot_create(still) : write_codes(fd, frame, codes);
	if (why.empty() && !preview_to.empty()) {
		fd = create_output(look);
		/* level 1: a tenth of the time of the best level, 25% larger */
		why = fd < 0 ? cannot_create(look) : write_png(fd, preview_to, preview, 1, frames_stamp);
	}
	if (why.empty())
		why = preview_to.empty() ? put_in_place({&still}) : put_in_place({&still, &look});
	drop_output(still);
	drop_output(look);
	return why;
}
