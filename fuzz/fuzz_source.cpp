// libFuzzer entry: one binary per reader, FUZZ_EXT names it.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	harness_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	harness_run(FUZZ_EXT, data, size);
	return 0;
}
