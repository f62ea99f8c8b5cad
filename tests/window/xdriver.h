// A program's real window in a private X server, driven as a person would: the
// server and the program each in a process group of their own, keys typed with
// xdotool, the window's 640 x 480 pixels read back.
#ifndef XDRIVER_H
#define XDRIVER_H

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support.h"

typedef std::vector<uint32_t> pixels; // 640 x 480 (or the size asked for), 0xRRGGBB

// argv run in dir (or here) in a process group of its own, out_fd, err_fd and
// extra_fd (each when not -1) as its fds 1, 2 and 3.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, int out_fd, int err_fd, int extra_fd = -1);
void stop_group(pid_t pid); // the group killed and its leader reaped

// The fixture: a fresh Xvfb for each test, DISPLAY set to it; app is the program
// the test starts, stopped with its group at the end.
struct x_window_test : ::testing::Test {
	x_window_test(std::chrono::seconds wait_most, int key_delay_ms) : wait_most(wait_most), key_delay(key_delay_ms) {}
	const std::chrono::seconds wait_most; // any one wait
	const int key_delay;                 // milliseconds between keys
	std::string screen_size = "800x600x24"; // the X server's screen, set before SetUp
	pid_t xvfb = -1, app = -1;
	Display *x = nullptr;
	scratch tmp;
	int status = -1; // app's exit status (128 + signal) once exited
	bool exited = false;

	void SetUp() override;
	void TearDown() override;
	bool running();  // reaps app when it has exited
	int wait_exit(); // its status, or -1 when it is still running after wait_most
	void keys(const std::string &names);
	pixels screen(int width = 640, int height = 480); // the window of that size; empty while there is none
	// false when app exits or wait_most runs out; the window of that size
	bool wait_for(const std::function<bool(const pixels &)> &shown, int width = 640, int height = 480);
};

#endif
