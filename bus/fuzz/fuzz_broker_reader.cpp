// libFuzzer target: arbitrary bytes as one client's stream into the broker.
#include "broker_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bus_fuzz::run_broker_input(data, size);
    return 0;
}
