/*
 * Settings files, read by the batch converter and the tuner (--settings FILE)
 * and written by the tuner (`s`): one `name = value` a line, the name one of
 * the batch's long options without its dashes; a line starting with # is a
 * comment, a blank one is skipped.  Each program sets the flags it reads here
 * as it sets those of its command line, so a value is checked in one place.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "settings.h"
#include "stills.h"
#include "toolbox.h"

/* the names a settings file may hold: the settings, then the choice of a video's frames */
const char *const settings_names[settings_name_count] = {
	"color-mode", "hue", "brightness", "saturation", "color-threshold", "black-level",
	"saturation-threshold", "steady", "dither", "fps", "start", "duration", "filter",
};

static std::string trimmed(const std::string &text)
{
	size_t a = text.find_first_not_of(" \t\r"), b = text.find_last_not_of(" \t\r");
	return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

static bool known_name(const std::string &name)
{
	for (const char *n : settings_names)
		if (name == n)
			return true;
	return false;
}

std::string read_settings(const std::string &path, std::vector<settings_line> *lines)
{
	struct stat st;
	std::string why;
	int fd = open_source(path.c_str(), &st, &why);
	if (fd < 0)
		return path + ": " + why;
	std::string text(st.st_size, '\0');
	ssize_t k = read_all(fd, &text[0], text.size());
	int err = errno;
	close(fd);
	if (k < 0)
		return path + ": cannot read it: " + strerror(err);
	text.resize(k);
	int number = 0;
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		std::string line = trimmed(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
		at = end == std::string::npos ? text.size() : end + 1;
		number++;
		if (line.empty() || line[0] == '#')
			continue;
		std::string where = path + ":" + std::to_string(number) + ": ";
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			return where + "not a line of the form name = value";
		std::string name = trimmed(line.substr(0, eq));
		if (!known_name(name))
			return where + "unknown name '" + name + "'";
		lines->push_back({where, "--" + name, trimmed(line.substr(eq + 1))});
	}
	return "";
}
