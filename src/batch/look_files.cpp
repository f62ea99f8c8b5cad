/*
 * The preview clip and the contact sheet as outputs, for a video (frames.cpp)
 * and a stream of frame files (pgf_input.cpp) alike: each made in a temporary
 * of its own, stamped with the frames it shows, and put in place by the caller
 * with the input's other outputs.
 */
#include <string>
#include <unistd.h>

#include "batch.h"
#include "look.h"
#include "video.h"

std::string begin_clip_output(output &clip, bool side, int rate_num, int rate_den, preview_clip **writer)
{
	int fd = create_output(clip);
	if (fd < 0)
		return cannot_create(clip);
	close(fd); /* the muxer opens it by name */
	std::string why;
	*writer = open_clip(clip.tmp, side, rate_num, rate_den, why);
	return told_of_path(clip, why);
}

std::string end_clip_output(output &clip, preview_clip **writer, uint64_t stamp)
{
	std::string why = told_of_path(clip, close_clip(*writer));
	*writer = nullptr;
	return why.empty() ? append_clip_stamp(clip, stamp) : why;
}

std::string write_sheet_output(output &sheet, const contact_sheet &kept, uint64_t stamp)
{
	int fd = create_output(sheet);
	return fd < 0 ? cannot_create(sheet) : write_sheet(kept, fd, sheet.path, stamp);
}
