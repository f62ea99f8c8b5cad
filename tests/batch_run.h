// Running the batch converter from a test: the tests of the batch, of videos and
// of the look all drive the real program this way.
#ifndef BATCH_RUN_H
#define BATCH_RUN_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct result {
	int status;      // the exit status, or 128 + the signal that ended it
	std::string err; // what it said on stderr
	long peak_kb;    // the largest resident size of the batch or any worker it waited for
};

// quillmoss-batch with args, stdout to /dev/null, stdin from in.  in_child, if
// given, runs in its process before the exec (limits, environment); meanwhile
// runs in the test's while the batch does.
result run_batch(const std::vector<std::string> &args, const std::function<void(pid_t)> &meanwhile = nullptr,
		 const std::function<void()> &in_child = nullptr, const std::string &in = "/dev/null");

#endif
