/*
 * The stop signal: raised by a program's handler of SIGINT and SIGTERM (to the
 * signal's number), read by everything that blocks or loops long (the batch's
 * steps, the video reader's threads and reads).  Defined once, in stop.cpp,
 * which only the programs link: the video module, loaded into the batch, reads
 * the program's own (exports.list).
 */
#ifndef STOP_H
#define STOP_H

#include <atomic>

extern std::atomic<int> stop_signal; /* 0, or the signal caught */
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets it");

#endif
