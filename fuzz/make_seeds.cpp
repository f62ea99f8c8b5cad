// Writes the fuzzer's seed corpus: the valid files of every kind the tests use
// (BMP of every header and layout read),
// one folder per reader.   make_seeds FOLDER
#include <cstdio>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "images.h"

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	std::vector<sample_file> seeds = valid_samples();
	for (const bmp_pair &p : bmp_pairs()) // the newer BMP layouts, and the classic files beside them
		seeds.push_back({p.name + ".bmp", write_bmp(23, 9, p.bits, p.layout)});
	for (const sample_file &s : seeds) {
		if (s.data.size() > 20000)
			continue; // keep the seeds small: the fuzzer mutates faster
		std::string ext = s.name.substr(s.name.rfind('.') + 1);
		for (char &c : ext)
			c = tolower(c);
		std::string dir = std::string(argv[1]) + "/" + ext;
		mkdir(dir.c_str(), 0755);
		FILE *f = fopen((dir + "/" + s.name).c_str(), "wb");
		if (!f || fwrite(s.data.data(), 1, s.data.size(), f) != s.data.size() || fclose(f) != 0)
			return 1;
	}
	return 0;
}
