/*
 * The one clock the programs read: seconds on the monotonic clock, for rates,
 * time left and playing at a clip's rate; never the time of day.
 */
#include <ctime>

#include "converter.h"

double seconds_now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}
