/*
 * The floor under the batch's conversion of small stills: for each 24-bit BMP
 * named, what no conversion can do without.  Open it, read its header and the 96
 * rows the sampler reads (the rows of sample_index, each in one read, as the
 * batch reads them), and write a 15,360-byte file of the sampled pixels to
 * OUTDIR/<n>.pgf.  The files are split over N processes, file k to process
 * k mod N, as many processes as the batch runs.  No classification, no
 * temporaries, no checks beyond each call's result.
 *
 *   stills_floor N OUTDIR FILE...
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "converter.h"

static uint32_t le32(const unsigned char *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* One BMP's sampled pixels into OUTDIR/<n>.pgf: false on any fault. */
static bool floor_one(const char *path, const std::string &out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	unsigned char head[64];
	bool ok = pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
	int32_t w = ok ? static_cast<int32_t>(le32(head + 18)) : 0, h = ok ? static_cast<int32_t>(le32(head + 22)) : 0;
	ok = ok && w > 0 && h > 0 && head[28] == 24;
	size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
	std::vector<unsigned char> row(ok ? stride : 0);
	unsigned char frame[frame_bytes];
	for (int j = 0; ok && j < frame_height; j++) {
		int y = sample_index(h, frame_height, j);
		off_t at = le32(head + 10) + static_cast<off_t>(h - 1 - y) * stride; /* bottom-up rows */
		ok = pread(fd, row.data(), stride, at) == static_cast<ssize_t>(stride);
		for (int k = 0; ok && k < frame_width; k++)
			frame[j * frame_width + k] = row[sample_index(w, frame_width, k) * 3 + 1];
	}
	close(fd);
	int to = ok ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
	ok = to >= 0 && write(to, frame, frame_bytes) == frame_bytes;
	return to >= 0 && close(to) == 0 && ok;
}

int main(int argc, char **argv)
{
	if (argc < 4 || atoi(argv[1]) < 1) {
		fprintf(stderr, "usage: stills_floor N OUTDIR FILE...\n");
		return 2;
	}
	int n = atoi(argv[1]), files = argc - 3;
	std::vector<pid_t> kids;
	for (int p = 0; p < n && p < files; p++) {
		pid_t pid = fork();
		if (pid == 0) {
			bool ok = true;
			for (int k = p; k < files; k += n)
				ok = floor_one(argv[3 + k], std::string(argv[2]) + "/" + std::to_string(k) + ".pgf") && ok;
			_exit(ok ? 0 : 1);
		}
		if (pid < 0)
			return 1;
		kids.push_back(pid);
	}
	bool ok = true;
	for (pid_t pid : kids) {
		int status;
		ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
	}
	return ok ? 0 : 1;
}
