/*
 * Source checks: whether a file may be handed to the library's image readers.
 */
#include <cstdio>

#include "converter.h"

bool check_source(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return false;
	fclose(f);
	return true;
}
