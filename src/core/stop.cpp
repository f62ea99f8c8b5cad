/* The stop signal (stop.h): its one definition, in the program, never in the video module. */
#include "stop.h"

std::atomic<int> stop_signal{0};
