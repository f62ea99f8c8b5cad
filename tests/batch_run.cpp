// Running the batch converter from a test.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_run.h"
#include "support.h"

result run_batch(const std::vector<std::string> &args, const std::function<void(pid_t)> &meanwhile,
		 const std::function<void()> &in_child, const std::string &in)
{
	char log[] = "/tmp/qmbatch-XXXXXX";
	int fd = mkstemp(log);
	pid_t pid = fork();
	if (pid == 0) {
		int out = open("/dev/null", O_WRONLY), from = open(in.c_str(), O_RDONLY);
		dup2(fd, 2);
		dup2(out, 1);
		dup2(from, 0);
		for (int extra : {fd, out, from}) // only the three standard ones go on
			if (extra > 2)
				close(extra);
		if (in_child)
			in_child();
		std::vector<char *> argv = {const_cast<char *>(QUILLMOSS_BATCH)};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (meanwhile)
		meanwhile(pid);
	int st = 0;
	struct rusage use = {};
	wait4(pid, &st, 0, &use); // the peak covers the workers it waited for
	close(fd);
	std::vector<unsigned char> said = read_file(log);
	unlink(log);
	std::string err(said.begin(), said.end());
	EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err; // a sanitized build's report, from a worker too
	return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), err, use.ru_maxrss};
}
