/*
 * The worker pool.  Each worker is a process that takes input numbers from its
 * task pipe and answers each with a report on its result pipe, so a reader that
 * fails badly on one input takes only that input with it: a new worker takes
 * the dead one's place.  The parent hands out the inputs, counts the reports,
 * and waits for every worker before it returns.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "batch.h"

struct report {
	int64_t file;
	int64_t done, expected; /* a video's frames so far and expected (0: unknown); done < 0: the input is over */
	char why[480];          /* when over: empty if the input was converted */
};
static_assert(sizeof(report) <= PIPE_BUF, "a report is written and read whole");

struct worker {
	pid_t pid = -1;
	int tasks = -1, results = -1;
	int64_t file = -1; /* the input it is on, or -1 */
};

/* in a worker: where its reports go, and the input it is on */
static int reports = -1;
static int64_t current = -1;
static double last_reported = 0;

void report_progress(int64_t done, int64_t expected)
{
	double now = seconds_now();
	if (reports < 0 || (now - last_reported < 0.25 && done != expected))
		return;
	last_reported = now;
	report r = {current, done, expected, {}};
	if (write(reports, &r, sizeof r) != sizeof r)
		return; /* the parent is gone; the final report finds out */
}

[[noreturn]] static void work(const options &o, int tasks, int results)
{
	int64_t file;
	reports = results;
	while (!stop_signal && read(tasks, &file, sizeof file) == sizeof file) {
		current = file;
		report r = {file, -1, 0, {}};
		snprintf(r.why, sizeof r.why, "%s", convert_one(o.files[file], o).c_str());
		if (stop_signal || write(results, &r, sizeof r) != sizeof r)
			break;
	}
	remove_temporaries();
	_exit(stop_signal ? 128 + stop_signal : 0);
}

static void start_worker(const options &o, std::vector<worker> &all, worker &w)
{
	int to[2], from[2];
	if (pipe(to) != 0 || pipe(from) != 0) {
		perror("quillmoss-batch: pipe");
		exit(1);
	}
	fflush(nullptr);
	w.pid = fork();
	if (w.pid < 0) {
		perror("quillmoss-batch: fork");
		exit(1);
	}
	if (w.pid == 0) {
		for (worker &other : all) /* only its own pipes */
			if (&other != &w && other.pid > 0) {
				close(other.tasks);
				close(other.results);
			}
		close(to[1]);
		close(from[0]);
		work(o, to[0], from[1]);
	}
	close(to[0]);
	close(from[1]);
	w.tasks = to[1];
	w.results = from[0];
	w.file = -1;
}

/* Closes its pipes and waits for it: the status it ended with. */
static int stop_worker(worker &w)
{
	int status = 0;
	close(w.tasks);
	close(w.results);
	while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR)
		;
	w.pid = -1;
	return status;
}

/* Why a worker that vanished did, for the input it was on. */
static std::string death_of(worker &w)
{
	int status = stop_worker(w);
	if (WIFSIGNALED(status))
		return "its worker died reading it (" + std::string(strsignal(WTERMSIG(status))) + ")";
	return "its worker died reading it (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

/* Give every idle worker the next input, starting workers as needed. */
static void hand_out(const options &o, std::vector<worker> &workers, int64_t &next)
{
	int64_t total = o.files.size();
	for (worker &w : workers) {
		if (w.pid < 0 && next < total)
			start_worker(o, workers, w);
		if (w.pid > 0 && w.file < 0) {
			if (next >= total)
				stop_worker(w);
			else if (write(w.tasks, &next, sizeof next) == sizeof next)
				w.file = next++;
			else
				death_of(w); /* gone before it took the input: the next one takes it */
		}
	}
}

/* Stopped by a signal: the workers have it too (or get it now); wait for them to
 * clean up, then go the same way. */
[[noreturn]] static void stop_all(std::vector<worker> &workers)
{
	for (worker &w : workers)
		if (w.pid > 0)
			kill(w.pid, stop_signal);
	for (worker &w : workers)
		if (w.pid > 0)
			stop_worker(w);
	remove_temporaries();
	exit(128 + stop_signal);
}

size_t run_workers(const options &o, progress &p)
{
	int64_t next = 0;
	std::vector<worker> workers(std::min<size_t>(o.jobs, o.files.size()));
	size_t failures = 0;
	while (p.done < o.files.size()) {
		hand_out(o, workers, next);
		std::vector<pollfd> watch;
		for (worker &w : workers)
			watch.push_back({w.pid > 0 ? w.results : -1, POLLIN, 0});
		if (poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR)
			break;
		if (stop_signal)
			stop_all(workers);
		for (size_t i = 0; i < workers.size(); i++) {
			worker &w = workers[i];
			if (w.pid < 0 || !(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			report r;
			int64_t file = w.file;
			bool whole = read(w.results, &r, sizeof r) == sizeof r && r.file == file;
			if (whole && r.done >= 0) {
				p.video_frames(o.files[file], r.done, r.expected);
				continue;
			}
			std::string why = whole ? r.why : death_of(w);
			w.file = -1;
			if (!why.empty())
				failures++;
			if (why.empty())
				p.finished(o.files[file], true);
			else
				p.failed(o.files[file], why);
		}
	}
	for (worker &w : workers) /* so their time counts in the parent's */
		if (w.pid > 0)
			stop_worker(w);
	return failures;
}
