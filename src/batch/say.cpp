/*
 * The run's words on stderr.  Every line the batch prints goes through here, and
 * only the parent prints: a worker hands its lines to the parent (workers.cpp),
 * the other units answer with reasons, which the run or progress turns into
 * lines.  Names in a line are escaped where the line is made (escaped()).
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "batch.h"

void say(const std::string &line)
{
	std::string out = "quillmoss-batch: " + line + "\n";
	fwrite(out.data(), 1, out.size(), stderr);
}

void say_live(const std::string &text)
{
	std::string out = "\r" + text + "\033[K";
	fwrite(out.data(), 1, out.size(), stderr);
}

void end_live(bool keep)
{
	fputs(keep ? "\n" : "\r\033[K", stderr);
}

std::string printed(const char *format, ...)
{
	va_list args, again;
	va_start(args, format);
	va_copy(again, args);
	int n = vsnprintf(nullptr, 0, format, args);
	va_end(args);
	std::string out(n > 0 ? n : 0, '\0');
	if (n > 0)
		vsnprintf(&out[0], n + 1, format, again);
	va_end(again);
	return out;
}
