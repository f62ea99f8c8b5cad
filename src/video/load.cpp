/*
 * The video floor for a program that loads it (the batch converter): the calls
 * of video.h, each handed to quillmoss-video.so, which is loaded on the first
 * one.  A run of stills never loads the FFmpeg libraries, which take a process
 * 50 ms and 40 MB before it does anything.
 *
 * The module is looked for in two places only: beside the program (a build
 * tree), found by the kernel's link to the program's file, and the folder that
 * cmake --install puts it in, an absolute path compiled in.  Never on a search
 * path or in the current folder: where the program's own file cannot be found,
 * only the second place is tried.  Before it is loaded the file must be a whole
 * ELF shared object (a cut one would be mapped and fault on first touch), and
 * before it is used its stamp must be this program's: the same version and the
 * same interface (video.h and calls.h as compiled).
 */
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "calls.h"

static const video_calls *calls;  /* the module's table, once loaded */
static std::string load_failure;  /* why it could not be, once tried */

/* the folder of the program's own file; "" when the kernel does not say (no /proc) */
static std::string program_dir()
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0 || self[0] != '/')
		return "";
	std::string path(self, n);
	return path.substr(0, path.rfind('/'));
}

/* "" when path is a regular file holding a whole ELF shared object of this
 * machine's kind, every byte its headers place within it; else why not */
static std::string whole_module(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return std::string(strerror(errno));
	struct stat st;
	Elf64_Ehdr h;
	std::string why;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		why = "it is no regular file";
	else if (pread(fd, &h, sizeof h, 0) != sizeof h || memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
		 h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_type != ET_DYN || h.e_phentsize != sizeof(Elf64_Phdr))
		why = "it is no shared object of this machine";
	uint64_t end = 0;
	if (why.empty()) {
		end = h.e_shoff + uint64_t(h.e_shnum) * h.e_shentsize;
		std::vector<Elf64_Phdr> ph(h.e_phnum);
		ssize_t bytes = ph.size() * sizeof(Elf64_Phdr);
		if (h.e_phoff + bytes > uint64_t(st.st_size) || pread(fd, ph.data(), bytes, h.e_phoff) != bytes)
			end = UINT64_MAX;
		for (const Elf64_Phdr &p : ph)
			end = std::max<uint64_t>(end, p.p_offset + p.p_filesz);
		end = std::max<uint64_t>(end, h.e_phoff + bytes);
		if (end > uint64_t(st.st_size))
			why = "it is cut short (" + std::to_string(st.st_size) + " bytes, its headers place " +
			      (end == UINT64_MAX ? std::string("more") : std::to_string(end)) + ")";
	}
	close(fd);
	return why;
}

static const video_calls *floor_calls()
{
	if (calls || !load_failure.empty())
		return calls;
	std::string dir = program_dir();
	std::vector<std::string> places;
	if (!dir.empty())
		places.push_back(dir);
	places.push_back(QM_MODULE_DIR);
	for (const std::string &place : places) {
		std::string path = place + "/quillmoss-video.so", why;
		struct stat st;
		if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
			continue;
		void *module = nullptr;
		if ((why = whole_module(path)).empty() && !(module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) {
			const char *said = dlerror();
			why = said ? said : "it cannot be loaded";
		}
		auto stamp = module ? static_cast<const char *>(dlsym(module, VIDEO_STAMP_NAME)) : nullptr;
		auto table = module ? reinterpret_cast<const video_calls *(*)()>(dlsym(module, VIDEO_CALLS_NAME)) : nullptr;
		if (module && (!stamp || strcmp(stamp, VIDEO_STAMP) != 0 || !table))
			why = std::string("it is from another build (") + (stamp ? stamp : "no stamp") + ", not " +
			      VIDEO_STAMP + ")";
		if (why.empty())
			return calls = table();
		/* a module refused stays loaded: its code may be running already */
		load_failure = "the video module " + path + " cannot be used: " + why;
		return nullptr;
	}
	load_failure = "the video module quillmoss-video.so is in neither " +
		       (dir.empty() ? std::string("the program's folder (unknown: /proc/self/exe cannot be read)")
				    : dir) +
		       " nor " + QM_MODULE_DIR;
	return nullptr;
}

std::string load_video_floor()
{
	return floor_calls() ? "" : load_failure;
}

/* why the module cannot be used, once floor_calls has failed */
static const std::string &module_missing()
{
	return load_failure;
}

/* Each call of VIDEO_CALLS (video.h) passed on to the module: loaded for it if
 * it loads, else only if a call before loaded it; without it, the list's answer. */
#define VIDEO_PASS_ON(result, name, parameters, passed, loads, without)                                        \
	result name parameters                                                                                 \
	{                                                                                                      \
		return ((loads) ? floor_calls() : calls) ? calls->name passed : without;                        \
	}
VIDEO_CALLS(VIDEO_PASS_ON)
#undef VIDEO_PASS_ON
