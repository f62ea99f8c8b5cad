/*
 * The --report file: the flicker of every video's frames as CSV, a row a frame.
 * Its temporary is made at the start of the run, the parent adds each video's
 * rows before that video is put in place (and takes them out again if it then
 * is not), and at the end it takes the place of the file named, which may only
 * be an earlier report.
 */
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "look.h"

static output report;           /* the report's temporary, beside its place */
static int report_fd = -1;      /* open on it, in the parent alone */
static off_t report_bytes;      /* written to it so far */
static std::string report_why;  /* the first fault, "" while none */

static void write_report(const std::string &text)
{
	if (!report_why.empty())
		return;
	if (!write_all(report_fd, text.data(), text.size()))
		report_why = write_error(report.path, errno);
	else
		report_bytes += text.size();
}

std::string start_report(const std::string &path)
{
	report.path = path;
	report_fd = create_output(report);
	if (report_fd < 0)
		return write_error(path, errno);
	write_report(flicker_header);
	return report_why;
}

bool add_report_rows(const std::string &rows, off_t *at)
{
	*at = report_bytes;
	if (report_fd < 0)
		return true;
	write_report(rows);
	if (report_why.empty())
		return true;
	if (ftruncate(report_fd, *at) == 0 && lseek(report_fd, *at, SEEK_SET) == *at)
		report_bytes = *at; /* what the rows' write left goes: the report stays whole up to them */
	return false;
}

bool drop_report_rows(off_t at, size_t n)
{
	if (report_fd < 0 || !report_why.empty())
		return report_fd < 0;
	std::string tail(report_bytes - at - n, '\0');
	ssize_t k = tail.empty() ? 0 : pread(report_fd, &tail[0], tail.size(), at + n);
	if (k != static_cast<ssize_t>(tail.size()) ||
	    (k > 0 && pwrite(report_fd, tail.data(), tail.size(), at) != k) || ftruncate(report_fd, at + k) != 0 ||
	    lseek(report_fd, at + k, SEEK_SET) != at + k) {
		report_why = "cannot write " + report.path + ": the rows of a video that failed could not be taken out";
		return false;
	}
	report_bytes = at + k;
	return true;
}

std::string finish_report()
{
	if (report_fd < 0)
		return "";
	struct stat st;
	if (report_why.empty() && (fstat(report_fd, &st) != 0 || st.st_size != report_bytes))
		report_why = "cannot put " + report.path + " in place: it was changed while it was being written";
	if (close(report_fd) != 0 && report_why.empty())
		report_why = write_error(report.path, errno);
	report_fd = -1;
	if (report_why.empty() && lstat(report.path.c_str(), &st) == 0 && !is_report_of_ours(report.path))
		report_why = "cannot put " + report.path + " in place: a file that is no flicker report came there "
							   "during the run, left alone";
	if (report_why.empty())
		report_why = put_in_place({&report});
	drop_output(report);
	return report_why;
}

void forget_report()
{
	if (report_fd >= 0)
		close(report_fd);
	report_fd = -1;
	report.tmp.clear();
}
