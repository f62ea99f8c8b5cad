/*
 * The worker pool.  Each worker is a process that takes input numbers from its
 * task pipe and answers each with a report on its result pipe, so a reader that
 * fails badly on one input takes only that input with it: a new worker takes
 * the dead one's place, and the inputs handed to the dead one that it had not
 * begun.  The parent hands out the inputs in order (stills a run of them at a
 * time, so that it is not what the workers wait for), counts the reports, and
 * waits for every worker before it returns.
 *
 * The memory budget: each input counts, while it is converted, what its decode
 * may take.  A video's is found from its header before it is handed out; a
 * still counts a reserve, and only a worker whose still's header claims more
 * asks for it and waits until the budget has room.  So the parent opens no
 * still, and where every worker may take the largest decode at once, no worker
 * reckons at all.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <new>
#include <poll.h>
#include <string>
#include <type_traits>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef QM_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

#include "batch.h"
#include "converter.h"

/* What a worker tells the parent of the input it is on. */
enum class said : uint32_t {
	progress, /* a video's frames so far (done) and expected (0: unknown) */
	over,     /* the input is over: converted when no text follows, else why not; done: its frames */
	note,     /* a line about the input in the text */
	rows,     /* its --report rows in the text; the parent answers whether they are in the report */
	asks,     /* its still's decode takes done bytes; the parent answers when there is room */
};

/* A report: this header, then text bytes (the reason, the note or the rows).  A
 * worker writes it with one call; the parent reads it whole, however long.  No
 * padding: every byte down the pipe is a field's. */
struct report {
	int64_t file;
	said kind;
	uint32_t text;           /* the length of the text that follows */
	int64_t done, expected;
	uint64_t stamp;          /* when the input is over: the stamp of its frames */
};
static_assert(std::has_unique_object_representations_v<report>, "a report has no padding");

struct worker {
	pid_t pid = -1;
	int tasks = -1, results = -1;
	int64_t file = -1; /* the input it is on, or -1 */
	std::deque<int64_t> after; /* the stills handed to it with that one, to do next in this order */
	uint64_t cost = 0; /* what that input's decode may take */
	uint64_t asks = 0; /* what its still's decode takes, while it waits for room; 0 when it does not wait */
	off_t rows_at = 0; /* its video's rows in the report, taken out again if the video then fails */
	size_t rows = 0;
};

static const uint64_t worker_bytes = 16 << 20; /* a worker's own memory, beside its decode */
static const int64_t most_handed = 16;         /* stills handed to a worker at once, at most */
static const uint64_t most_reserve = 64 << 20; /* the most a still counts before its worker asks for more */
static uint64_t still_reserve;                 /* what a still counts until then (run_workers) */
static uint64_t video_room;                    /* what a video's decode may take, its pictures grown or not (run_workers) */

uint64_t video_allowance()
{
	return video_room;
}

/* All n bytes at p written to fd (out) or read from it, going on after a signal
 * that is no stop: false when the other end is gone or the run stops. */
static bool move_all(int fd, char *p, size_t n, bool out)
{
	return out ? write_all(fd, p, n, &stop_signal) : read_all(fd, p, n, &stop_signal) == static_cast<ssize_t>(n);
}

static bool write_all(int fd, const char *p, size_t n)
{
	return move_all(fd, const_cast<char *>(p), n, true);
}

static bool read_all(int fd, char *p, size_t n)
{
	return move_all(fd, p, n, false);
}

static pid_t run_pid; /* in a worker: the run that started it; 0 in the run */

bool orphaned()
{
	return run_pid && getppid() != run_pid;
}

/* In a new child of the run: it gets sig when the run dies (however killed), and
 * ends at once if the run is already gone, before the death signal was set. */
static void die_with_run(pid_t run, int sig)
{
	run_pid = run;
	if (prctl(PR_SET_PDEATHSIG, sig) != 0 || getppid() != run)
		_exit(1);
}

/* in a worker: where its tasks come from and its reports go, and the input it is on */
static int tasks_from = -1;
static int reports = -1;
static int64_t current = -1;
static double last_reported = 0;
static int last_tenth = -1; /* of the frames expected, at the last report */
static int64_t frames_done; /* of the video being converted, for the report at its end */

static bool parent_gone; /* a report could not be written: nothing more can be told */

/* A report on the input this worker is on, the text after it, in one write:
 * false when the parent is gone (the input's last report finds out). */
static bool send_report(said kind, int64_t done, int64_t expected, const std::string &text, uint64_t stamp = 0)
{
	report r = {current, kind, static_cast<uint32_t>(text.size()), done, expected, stamp};
	std::string message(reinterpret_cast<const char *>(&r), sizeof r);
	message += text;
	if (!parent_gone && !write_all(reports, message.data(), message.size()))
		parent_gone = true;
	return !parent_gone;
}

/* Four times a second, and as each tenth of the frames expected is done, so that
 * the parent's lines by tenths hang on frame counts, not on time. */
void report_progress(int64_t done, int64_t expected)
{
	double now = seconds_now();
	int tenth = tenths_of(done, expected);
	frames_done = done;
	if (reports < 0 || (now - last_reported < 0.25 && done != expected && (done == 0 || tenth == last_tenth)))
		return;
	last_reported = now;
	last_tenth = tenth;
	send_report(said::progress, done, expected, "");
}

void report_note(const std::string &line)
{
	send_report(said::note, 0, 0, line);
}

std::string report_rows(const std::string &rows)
{
	int64_t added = 0;
	if (!send_report(said::rows, 0, 0, rows) || !read_all(tasks_from, reinterpret_cast<char *>(&added), sizeof added))
		return "stopped before its rows were in the report";
	return added ? "" : "its rows cannot be added to the --report file: nothing put in place";
}

/* _exit skips LeakSanitizer's check at exit: a sanitized build makes it here, so
 * that a worker's leaks are reported too. */
static void check_leaks()
{
#ifdef QM_SANITIZE
	__lsan_do_recoverable_leak_check();
#endif
}

/* What decoding the still at path takes, reckoned from its header; 0 for one
 * that cannot be opened or will be refused (the reader says why). */
static uint64_t still_cost(const std::string &path)
{
	struct stat st;
	int fd = open_source(path.c_str(), &st, nullptr);
	if (fd < 0)
		return 0;
	unsigned char head[source_head_bytes];
	ssize_t have = pread(fd, head, sizeof head, 0);
	close(fd);
	uint64_t cost = have > 0 ? decode_cost(path.c_str(), head, have, st.st_size) : 0;
	return cost > max_decode_bytes ? 0 : cost;
}

bool wait_for_memory(const std::string &path)
{
	if (reports < 0 || still_reserve >= max_decode_bytes)
		return true;
	uint64_t cost = still_cost(path);
	if (cost <= still_reserve)
		return true;
	int64_t go;
	return send_report(said::asks, static_cast<int64_t>(cost), 0, "") &&
	       read_all(tasks_from, reinterpret_cast<char *>(&go), sizeof go);
}

static std::string ask_memory(const std::string &path)
{
	return wait_for_memory(path) ? "" : "stopped";
}

still_gate memory_gate()
{
	return {reports < 0 || still_reserve >= max_decode_bytes ? UINT64_MAX : still_reserve, ask_memory};
}

/* The input converted, its report sent: false when the worker is to end. */
static bool work_on(const options &o, int64_t file)
{
	current = file;
	last_tenth = -1;
	frames_done = 0;
	std::string why;
	try {
		why = convert_one(o.files[file], o);
	} catch (const std::bad_alloc &) {
		why = "out of memory";
	}
	return !stop_signal && !parent_gone && send_report(said::over, frames_done, 0, why, frames_stamp);
}

/* Tasks come as a count and that many input numbers, each task only when the
 * last is over: so the parent's answers (room, rows) never meet one. */
[[noreturn]] static void work(const options &o, int tasks, int results)
{
	int64_t count;
	std::vector<int64_t> files;
	tasks_from = tasks;
	reports = results;
	while (!stop_signal && read_all(tasks, reinterpret_cast<char *>(&count), sizeof count) && count > 0 &&
	       count <= most_handed) {
		files.resize(count);
		if (!read_all(tasks, reinterpret_cast<char *>(files.data()), count * sizeof files[0]))
			break;
		size_t done = 0;
		while (done < files.size() && work_on(o, files[done]))
			done++;
		if (done < files.size())
			break;
	}
	remove_temporaries();
	check_leaks();
	_exit(stop_signal ? 128 + stop_signal : 0);
}

/* The next report for the input w is on: true with r and its text filled in,
 * or false when the worker is gone. */
static bool read_report(worker &w, report &r, std::string &text)
{
	if (!read_all(w.results, reinterpret_cast<char *>(&r), sizeof r) || r.file != w.file || r.kind > said::asks)
		return false;
	text.assign(r.text, '\0');
	return read_all(w.results, &text[0], r.text);
}

/* A new worker in w: false when its pipes cannot be made, or it cannot be
 * started, with fault set when no other worker is there to go on with. */
static bool start_worker(const options &o, std::vector<worker> &all, worker &w, std::string &fault)
{
	int to[2], from[2];
	if (pipe(to) != 0) {
		to[0] = -1;
	} else if (pipe(from) != 0) {
		int error = errno;
		close(to[0]);
		close(to[1]);
		errno = error;
		to[0] = -1;
	}
	if (to[0] < 0) {
		for (const worker &other : all)
			if (other.pid > 0)
				return false;
		fault = std::string("pipe: ") + strerror(errno);
		return false;
	}
	fflush(nullptr);
	pid_t run = getpid();
	w.pid = fork();
	if (w.pid < 0) {
		fault = std::string("fork: ") + strerror(errno);
		close(to[0]);
		close(to[1]);
		close(from[0]);
		close(from[1]);
		return false;
	}
	if (w.pid == 0) {
		die_with_run(run, SIGTERM); /* a stop: it removes its temporaries */
		forget_parents_outputs();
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
	return true;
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

/* Why a worker that vanished did, for the input it was on; what it was writing
 * is removed. */
static std::string death_of(const options &o, worker &w)
{
	pid_t pid = w.pid;
	int status = stop_worker(w);
	remove_temporaries_of(pid, o.outdir);
	if (WIFSIGNALED(status))
		return "its worker died converting it (" + std::string(strsignal(WTERMSIG(status))) + ")";
	return "its worker died converting it (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

/* A video's decode cost from its header, found in a process of its own: the
 * demuxer reads a file from outside, and one that fails badly on it must not
 * take the parent with it.  0 if that process fails. */
static uint64_t video_cost_apart(const std::string &path)
{
	int p[2];
	if (pipe(p) != 0)
		return 0;
	load_video_floor(); /* here, once: the worker that converts it forks with it loaded */
	fflush(nullptr);
	pid_t run = getpid(), pid = fork();
	if (pid == 0) {
		die_with_run(run, SIGKILL); /* it writes nothing */
		close(p[0]);
		uint64_t cost = video_decode_cost(path);
		_exit(write_all(p[1], reinterpret_cast<const char *>(&cost), sizeof cost) ? 0 : 1);
	}
	close(p[1]);
	uint64_t cost = 0;
	if (pid < 0 || !read_all(p[0], reinterpret_cast<char *>(&cost), sizeof cost))
		cost = 0;
	if (pid > 0 && stop_signal)
		kill(pid, SIGKILL); /* a stop must not wait for its look at a huge file */
	close(p[0]);
	while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
		;
	return cost;
}

/* What converting the input may take in memory until its worker says more; an
 * input that cannot be opened or will be refused costs only its worker. */
static uint64_t cost_of(const std::string &path)
{
	if (is_pgf_name(path))
		return worker_bytes + frame_bytes; /* a frame file is read, never decoded */
	if (is_still_name(path))
		return worker_bytes + still_reserve;
	uint64_t cost = video_cost_apart(path);
	return worker_bytes + (cost > max_decode_bytes ? 0 : std::max(cost, video_room));
}

/* Room for the stills whose workers wait for it, the first input first: when
 * the others take little enough, or none of the others is decoding. */
static void let_waiting_decode(const options &o, std::vector<worker> &workers)
{
	for (;;) {
		worker *first = nullptr;
		for (worker &w : workers)
			if (w.pid > 0 && w.file >= 0 && w.asks && (!first || w.file < first->file))
				first = &w;
		if (!first)
			return;
		uint64_t others = 0;
		bool decoding = false;
		for (worker &w : workers)
			if (&w != first && w.pid > 0 && w.file >= 0) {
				others += w.cost;
				decoding = decoding || !w.asks;
			}
		if (decoding && others + first->asks > o.max_memory)
			return;
		first->cost = first->asks;
		first->asks = 0;
		int64_t go = first->file;
		if (!write_all(first->tasks, reinterpret_cast<const char *>(&go), sizeof go))
			return; /* gone: its results pipe says so */
	}
}

/* The inputs not yet handed out: those a dead worker had not begun first, then
 * the rest in order. */
struct to_hand {
	std::deque<int64_t> again;
	int64_t next = 0, total = 0;
	uint64_t cost = 0;            /* the first one's, once reckoned; 0 before */
	std::vector<int64_t> stills;  /* stills[i]: how many stills in a row begin at input i */

	bool empty() const
	{
		return again.empty() && next >= total;
	}
	int64_t first() const
	{
		return again.empty() ? next : again.front();
	}
	/* The first few, as many stills as keep every worker busy to the end (a
	 * share of those in a row that shrinks as they run out), else the first
	 * alone; its cost counts for them all, as a worker converts one at a time. */
	std::vector<int64_t> take(size_t workers)
	{
		std::vector<int64_t> out;
		cost = 0;
		if (!again.empty()) {
			out.push_back(again.front());
			again.pop_front();
			return out;
		}
		int64_t n = std::max<int64_t>(1, std::min<int64_t>(stills[next] / (8 * workers), most_handed));
		for (int64_t k = 0; k < n; k++)
			out.push_back(next++);
		return out;
	}
};

static to_hand inputs_of(const options &o)
{
	to_hand h;
	h.total = o.files.size();
	h.stills.resize(h.total + 1);
	for (int64_t i = h.total - 1; i >= 0; i--)
		h.stills[i] = is_still_name(o.files[i]) && !is_pgf_name(o.files[i]) ? h.stills[i + 1] + 1 : 0;
	return h;
}

/* Give idle workers the next inputs, in order, starting workers as needed, as
 * long as what they may take stays within the memory budget (one input always
 * runs, alone if need be): "" or why the run cannot go on. */
static std::string hand_out(const options &o, std::vector<worker> &workers, to_hand &left)
{
	std::string fault;
	uint64_t in_use = 0;
	for (worker &w : workers) {
		if (w.pid > 0 && w.file >= 0 && w.asks)
			return ""; /* nothing goes before the still that waits */
		in_use += w.pid > 0 && w.file >= 0 ? w.cost : 0;
	}
	for (worker &w : workers) {
		if (stop_signal)
			return "";
		if (w.pid > 0 && w.file >= 0)
			continue;
		if (!left.empty() && !left.cost)
			left.cost = cost_of(o.files[left.first()]);
		if (left.empty() || (in_use > 0 && in_use + left.cost > o.max_memory)) {
			if (w.pid > 0 && left.empty())
				stop_worker(w);
			continue;
		}
		if (w.pid < 0 && !start_worker(o, workers, w, fault)) {
			if (!fault.empty())
				return fault;
			continue; /* out of descriptors: the others go on */
		}
		uint64_t cost = left.cost;
		std::vector<int64_t> task = left.take(workers.size());
		task.insert(task.begin(), task.size());
		if (write_all(w.tasks, reinterpret_cast<const char *>(task.data()), task.size() * sizeof task[0])) {
			w.file = task[1];
			w.after.assign(task.begin() + 2, task.end());
			w.cost = cost;
			in_use += cost;
		} else {
			death_of(o, w); /* gone before it took them: the next one takes them */
			left.again.insert(left.again.begin(), task.begin() + 1, task.end());
			std::sort(left.again.begin(), left.again.end());
		}
	}
	return "";
}

/* The run ends early (stopped by signal sig, which the workers have too, or for
 * a fault): the workers get sig now, and the run waits for them to clean up and
 * removes what any of them left. */
static pool_end stop_all(const options &o, std::vector<worker> &workers, int sig, const std::string &fault = "")
{
	for (worker &w : workers)
		if (w.pid > 0)
			kill(w.pid, sig);
	for (worker &w : workers)
		if (w.pid > 0) {
			pid_t pid = w.pid;
			stop_worker(w);
			remove_temporaries_of(pid, o.outdir);
		}
	pool_end end;
	if (fault.empty())
		end.stopped = sig;
	end.fault = fault;
	return end;
}

/* The rows w's video added to the report, out again: it failed after all.  The
 * rows of other videos added since move up. */
static void take_rows_out(std::vector<worker> &workers, worker &w)
{
	if (drop_report_rows(w.rows_at, w.rows))
		for (worker &other : workers)
			if (&other != &w && other.rows && other.rows_at > w.rows_at)
				other.rows_at -= w.rows;
	w.rows = 0;
}

/* The descriptors open now, those inherited included; 32 if they cannot be counted. */
static uint64_t open_descriptors()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return 32;
	uint64_t n = 0;
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1; /* not the one reading the folder */
}

/* As many workers as asked for, as the inputs, and as the descriptors allow:
 * the parent keeps two pipes a worker, and a few spare for the input it looks
 * at, the report, and a worker being started. */
static size_t pool_size(const options &o)
{
	struct rlimit fds;
	size_t n = std::min<size_t>(o.jobs, o.files.size());
	if (getrlimit(RLIMIT_NOFILE, &fds) != 0)
		return n;
	if (fds.rlim_cur < fds.rlim_max) {
		fds.rlim_cur = fds.rlim_max;
		setrlimit(RLIMIT_NOFILE, &fds);
		getrlimit(RLIMIT_NOFILE, &fds);
	}
	uint64_t busy = open_descriptors() + 8;
	uint64_t room = fds.rlim_cur > busy ? (fds.rlim_cur - busy) / 2 : 1;
	return std::max<size_t>(1, std::min<uint64_t>(n, room));
}

pool_end run_workers(const options &o, progress &p)
{
	to_hand left = inputs_of(o);
	std::vector<worker> workers(pool_size(o));
	uint64_t each = o.max_memory / workers.size();
	still_reserve = workers.size() * (worker_bytes + max_decode_bytes) <= o.max_memory ? max_decode_bytes
				: each > worker_bytes ? std::min(each - worker_bytes, most_reserve) : 0;
	video_room = std::max<uint64_t>(1, std::min(each > worker_bytes ? each - worker_bytes : 0, max_decode_bytes));
	while (p.done < o.files.size()) {
		let_waiting_decode(o, workers);
		std::string fault = hand_out(o, workers, left);
		if (stop_signal) /* met while looking at the next input */
			return stop_all(o, workers, stop_signal);
		if (!fault.empty())
			return stop_all(o, workers, SIGTERM, fault);
		std::vector<pollfd> watch;
		for (worker &w : workers)
			watch.push_back({w.pid > 0 && w.file >= 0 ? w.results : -1, POLLIN, 0});
		if (poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR)
			return stop_all(o, workers, SIGTERM, std::string("poll: ") + strerror(errno));
		if (stop_signal)
			return stop_all(o, workers, stop_signal);
		for (size_t i = 0; i < workers.size(); i++) {
			worker &w = workers[i];
			if (w.pid < 0 || w.file < 0 || !(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			report r;
			std::string text;
			int64_t file = w.file;
			bool whole = read_report(w, r, text);
			if (whole && r.kind == said::progress) {
				p.video_frames(o.files[file], r.done, r.expected);
				continue;
			}
			if (whole && r.kind == said::note) {
				p.note(o.files[file], text);
				continue;
			}
			if (whole && r.kind == said::rows) {
				int64_t added = add_report_rows(text, &w.rows_at);
				w.rows = added ? text.size() : 0;
				write_all(w.tasks, reinterpret_cast<const char *>(&added), sizeof added); /* if gone, its results pipe says so */
				continue;
			}
			if (whole && r.kind == said::asks) {
				w.asks = worker_bytes + r.done;
				continue;
			}
			std::string why = whole ? text : death_of(o, w);
			if (stop_signal)
				return stop_all(o, workers, stop_signal);
			if (!why.empty() && w.rows)
				take_rows_out(workers, w);
			if (!whole) { /* the stills it had not begun go to another */
				left.again.insert(left.again.end(), w.after.begin(), w.after.end());
				std::sort(left.again.begin(), left.again.end());
				left.cost = 0;
				w.after.clear();
			}
			w.file = w.after.empty() ? -1 : w.after.front();
			if (!w.after.empty()) {
				w.after.pop_front();
				w.cost = worker_bytes + still_reserve;
			}
			w.asks = 0;
			w.rows = 0;
			int64_t frames = whole ? r.done : -1; /* a dead worker said nothing */
			if (why.empty())
				p.finished(o.files[file], true, frames, r.stamp);
			else
				p.failed(file, o.files[file], why, frames);
		}
	}
	for (worker &w : workers) /* so their time counts in the parent's */
		if (w.pid > 0)
			stop_worker(w);
	return {};
}
