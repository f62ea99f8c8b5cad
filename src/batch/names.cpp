/*
 * The names of the batch's outputs.  For an input dir/<stem>.ext:
 *
 *   OUTDIR/<stem>.pgf           a still's frame file, or a video's stream (--stream)
 *   OUTDIR/<stem>/NNNNNN.pgf    a video's frames
 *   OUTDIR/<stem>.preview.png   a still's preview (--preview)
 *   OUTDIR/<stem>.preview.mp4   a video's preview clip (--preview)
 *   OUTDIR/<stem>.sheet.png     a video's contact sheet (--sheet)
 *
 * and the --report file, named on the command line.  Pure functions of their
 * arguments.
 */
#include <cstring>
#include <string>

#include "batch.h"

std::string stem_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	size_t dot = base.rfind('.');
	return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string frame_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".pgf";
}

std::string preview_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".preview.png";
}

std::string clip_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".preview.mp4";
}

std::string sheet_path(const options &o, const std::string &src)
{
	return o.outdir + "/" + stem_of(src) + ".sheet.png";
}

/* NNNNNN.pgf: six digits or more (past 999,999 frames) */
bool is_frame_file(const char *name)
{
	size_t n = strlen(name), digits = 0;
	while (digits < n && name[digits] >= '0' && name[digits] <= '9')
		digits++;
	return digits >= 6 && n == digits + 4 && strcmp(name + digits, ".pgf") == 0;
}
