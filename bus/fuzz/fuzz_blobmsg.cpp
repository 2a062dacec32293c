// libFuzzer target: arbitrary bytes through the blob/blobmsg readers.
#include "blobmsg_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	bus_fuzz::run_input(data, size);
	return 0;
}
