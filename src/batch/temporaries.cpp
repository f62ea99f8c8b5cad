/*
 * The temporaries: every file or folder this process has made and not yet put
 * in place, held in a registry so that a run stopped by SIGINT or SIGTERM removes
 * them before it exits; and the handler of those signals.  The handler only
 * raises stop_signal, which the run looks at between steps, so the registry
 * never changes under it.
 *
 * A temporary is made exclusively beside its output as ".qm-<pid>-XXXXXX": short,
 * and telling whose it is, so that the parent can remove what a dead worker left,
 * and a later run what a killed run left (of this user, whose process is gone).
 */
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "batch.h"

static std::vector<std::string> temporaries; /* held by this process, newest last */
static pid_t own_pid;                        /* this process's id, once asked; 0 before */
static uint64_t name_seed;                   /* the last name's, 0 before the first */

static pid_t this_process()
{
	if (!own_pid)
		own_pid = getpid();
	return own_pid;
}

static std::string temporary_prefix(pid_t pid)
{
	return ".qm-" + std::to_string(pid) + "-";
}

static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/* The last two of a temporary's six letters, from its pid and first four: what
 * tells a name this program made from one of the same form that a user gave a
 * file of theirs. */
static std::string check_letters(pid_t pid, const char *four)
{
	uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<uint64_t>(pid); /* FNV-1a */
	for (int i = 0; i < 4; i++)
		h = (h ^ static_cast<unsigned char>(four[i])) * 0x100000001b3ULL;
	h ^= h >> 29;
	return {letters[h % 62], letters[h / 62 % 62]};
}

/* Six letters and digits, others each time: four of chance, two of check; what
 * makes the name this process's alone is the pid before them. */
static std::string fresh_letters()
{
	if (!name_seed) {
		timespec t;
		clock_gettime(CLOCK_REALTIME, &t);
		name_seed = (static_cast<uint64_t>(t.tv_sec) << 30 ^ t.tv_nsec ^ static_cast<uint64_t>(this_process()) << 40) | 1;
	}
	name_seed ^= name_seed << 13; /* xorshift64 */
	name_seed ^= name_seed >> 7;
	name_seed ^= name_seed << 17;
	std::string six(4, '0');
	uint64_t v = name_seed;
	for (char &c : six) {
		c = letters[v % 62];
		v /= 62;
	}
	return six + check_letters(this_process(), six.c_str());
}

/* Created with the modes of any new file or folder (0666 or 0777, less the
 * umask, which the kernel takes off), so none is set after. */
int make_temporary(const std::string &dir, bool folder, std::string &name)
{
	for (int tries = 0; tries < 100; tries++) {
		name = dir + "/" + temporary_prefix(this_process()) + fresh_letters();
		int fd = folder ? mkdir(name.c_str(), 0777) : open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0) {
			temporaries.push_back(name);
			return fd;
		}
		if (errno != EEXIST)
			break;
	}
	name.clear();
	return -1;
}

void release_temporary(const std::string &path)
{
	for (size_t i = temporaries.size(); i-- > 0;)
		if (temporaries[i] == path) {
			temporaries.erase(temporaries.begin() + i);
			break;
		}
}

/* A temporary file goes whatever it holds; of a folder only the frame files go,
 * and then the folder when nothing else came into it. */
bool remove_own(const std::string &path)
{
	if (unlink(path.c_str()) == 0 || errno == ENOENT)
		return true;
	if (errno != EISDIR)
		return false;
	if (DIR *d = opendir(path.c_str())) {
		while (dirent *e = readdir(d))
			if (is_frame_file(e->d_name))
				unlinkat(dirfd(d), e->d_name, 0);
		closedir(d);
	}
	return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

void remove_temporaries()
{
	while (!temporaries.empty()) {
		remove_own(temporaries.back());
		temporaries.pop_back();
	}
}

/* The process that made name, when name is ".qm-<pid>-XXXXXX" exactly as this
 * program makes them (the check letters its own); else 0. */
static pid_t maker_of(const char *name)
{
	if (strncmp(name, ".qm-", 4) != 0 || !isdigit(static_cast<unsigned char>(name[4])))
		return 0;
	char *end;
	errno = 0;
	long pid = strtol(name + 4, &end, 10);
	if (errno || pid <= 0 || pid != static_cast<pid_t>(pid) || *end != '-')
		return 0;
	for (int k = 1; k <= 6; k++)
		if (!isalnum(static_cast<unsigned char>(end[k])))
			return 0;
	if (end[7] != '\0' || name[4] == '0' || check_letters(static_cast<pid_t>(pid), end + 1) != std::string(end + 5, 2))
		return 0;
	return static_cast<pid_t>(pid);
}

/* Whether the process pid has ended: gone, or a zombie its parent has not
 * reaped yet (a killed run's workers are, for a moment after it). */
static bool maker_gone(pid_t pid)
{
	if (kill(pid, 0) != 0)
		return errno == ESRCH;
	char path[32], stat[512];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	FILE *f = fopen(path, "re");
	if (!f)
		return false;
	size_t n = fread(stat, 1, sizeof stat - 1, f);
	fclose(f);
	stat[n] = '\0';
	const char *name_end = strrchr(stat, ')'); /* the name in brackets may hold anything */
	return name_end && name_end[1] == ' ' && (name_end[2] == 'Z' || name_end[2] == 'X');
}

void remove_temporaries_of(pid_t pid, const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d ? readdir(d) : nullptr)
		if (maker_of(e->d_name) == pid)
			remove_own(dir + "/" + e->d_name);
	if (d)
		closedir(d);
}

size_t remove_leftovers(const std::string &dir)
{
	size_t removed = 0;
	DIR *d = opendir(dir.c_str());
	struct stat st;
	while (dirent *e = d ? readdir(d) : nullptr) {
		pid_t pid = maker_of(e->d_name);
		if (pid <= 0 || pid == this_process() || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    st.st_uid != geteuid() || !maker_gone(pid))
			continue;
		removed += remove_own(dir + "/" + e->d_name);
	}
	if (d)
		closedir(d);
	return removed;
}

/* A new worker holds none of the parent's temporaries, nor its report. */
void forget_parents_outputs()
{
	temporaries.clear();
	own_pid = 0;
	forget_report();
}

static void note_stop(int sig)
{
	stop_signal = sig;
}

void catch_stop_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = note_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGXFSZ, SIG_IGN); /* a file-size limit fails the write with EFBIG instead */
}
