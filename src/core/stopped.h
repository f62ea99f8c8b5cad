/*
 * The words of a run that a stop signal ended, the same in every program:
 * the tuner's last line, and why the video reader gives for a video it stopped.
 */
#ifndef STOPPED_H
#define STOPPED_H

#include <string>

std::string stopped_by(int sig); /* "stopped by SIGINT", "stopped by SIGTERM" (any signal by its name) */

#endif
