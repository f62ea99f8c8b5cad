// Runs saved fuzz inputs through the harness without the fuzzer, for a memory
// checker such as valgrind, which sees inside the uninstrumented library too.
//   replay_source EXT FILE...
#include <cstdio>
#include <vector>

#include "harness.h"

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: replay_source EXT FILE...\n");
		return 2;
	}
	harness_init();
	int replayed = 0;
	for (int i = 2; i < argc; i++) {
		FILE *f = fopen(argv[i], "rb");
		if (!f)
			continue;
		replayed++;
		std::vector<unsigned char> data;
		int c;
		while ((c = fgetc(f)) != EOF)
			data.push_back(c);
		fclose(f);
		harness_run(argv[1], data.data(), data.size());
	}
	printf("replayed %d inputs\n", replayed);
	return 0;
}
