// The private X server and the program driven in it (xdriver.h).
#include "xdriver.h"

#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using clock_type = std::chrono::steady_clock;

// Forks and returns the child's pid at once, or -1 when fork fails. A failed chdir or exec shows
// only later, as exit status 127.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, int out_fd, int err_fd, int extra_fd)
{
	pid_t pid = fork();
	if (pid == 0) {
		// A group of its own lets stop_group, which kills by negative pid, reach whatever the
		// program starts as well.
		setpgid(0, 0);
		if (!dir.empty() && chdir(dir.c_str()) != 0)
			_exit(127);
		if (out_fd >= 0)
			dup2(out_fd, 1);
		if (err_fd >= 0)
			dup2(err_fd, 2);
		if (extra_fd >= 0)
			dup2(extra_fd, 3);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		// Reached only when execvp fails; _exit leaves without running the exit handlers or
		// flushing the stdio buffers copied from the test.
		_exit(127);
	}
	return pid;
}

void stop_group(pid_t pid)
{
	// Skips -1, the value for a program not started or already reaped; with 0 the kill would hit
	// the test's own group.
	if (pid > 0) {
		kill(-pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

void x_window_test::SetUp()
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	int null = open("/dev/null", O_WRONLY);
	// Xvfb picks a free display number itself and writes it to fd 3, the pipe's write end.
	xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen_size, "-nolisten", "tcp"}, "", null, null,
		     fds[1]);
	close(null);
	// With this copy closed, read returns 0 instead of blocking once Xvfb is gone.
	close(fds[1]);
	char number[32] = {};
	ssize_t n = 0;
	for (auto until = clock_type::now() + wait_most; n <= 0 && clock_type::now() < until;)
		n = read(fds[0], number, sizeof number - 1);
	close(fds[0]);
	ASSERT_GT(n, 0) << "Xvfb did not start";
	// atoi stops at the newline: "99\n" gives ":99".
	std::string display = ":" + std::to_string(atoi(number));
	setenv("DISPLAY", display.c_str(), 1);
	x = XOpenDisplay(display.c_str());
	ASSERT_TRUE(x);
}

void x_window_test::TearDown()
{
	// The app goes first and the server last, so the display connection is closed while its server
	// still runs.
	stop_group(app);
	if (x)
		XCloseDisplay(x);
	stop_group(xvfb);
}

bool x_window_test::running()
{
	if (exited)
		return false;
	int st;
	if (waitpid(app, &st, WNOHANG) == app) {
		exited = true;
		status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		// The pid may be reused after reaping, so TearDown must not signal it; later calls answer
		// from exited.
		app = -1;
		return false;
	}
	return true;
}

int x_window_test::wait_exit()
{
	for (auto until = clock_type::now() + wait_most; running() && clock_type::now() < until;)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	return exited ? status : -1;
}

void x_window_test::keys(const std::string &names)
{
	ASSERT_EQ(system(("xdotool key --delay " + std::to_string(key_delay) + " " + names).c_str()), 0);
}

pixels x_window_test::screen(int width, int height)
{
	pixels out;
	Window root = DefaultRootWindow(x), parent, *children = nullptr;
	unsigned count = 0;
	if (!XQueryTree(x, root, &root, &parent, &children, &count))
		return out;
	// Children come bottom to top, so the last match kept is the topmost viewable window of
	// exactly this size.
	Window win = 0;
	for (unsigned i = 0; i < count; i++) {
		XWindowAttributes a;
		if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable && a.width == width &&
		    a.height == height)
			win = children[i];
	}
	XFree(children);
	if (!win)
		return out;
	XImage *img = XGetImage(x, win, 0, 0, width, height, AllPlanes, ZPixmap);
	if (!img)
		return out;
	out.resize(static_cast<size_t>(width) * height);
	for (int y = 0; y < height; y++)
		for (int xx = 0; xx < width; xx++)
			out[y * width + xx] = XGetPixel(img, xx, y) & 0xffffff;
	XDestroyImage(img);
	return out;
}

bool x_window_test::wait_for(const std::function<bool(const pixels &)> &shown, int width, int height)
{
	for (auto until = clock_type::now() + wait_most; clock_type::now() < until;) {
		pixels s = screen(width, height);
		if (!s.empty() && shown(s))
			return true;
		if (!running())
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
	}
	return false;
}
