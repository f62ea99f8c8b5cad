/*
 * "stopped by <signal>", the signal named as the shell and kill(1) name it.
 */
#include <csignal>
#include <cstring>

#include "stopped.h"

std::string stopped_by(int sig)
{
	const char *name = sigabbrev_np(sig); /* "INT" */
	return name ? std::string("stopped by SIG") + name : "stopped by signal " + std::to_string(sig);
}
