// The broker fuzzer's seed corpus and every kept crash input, replayed.
#include "corpus_replay.h"
#include "broker_input.h"

TEST(FuzzBrokerReplay, SeedCorpus)
{
    corpus_replay::replay(BUS_FUZZ_DIR "/corpus/broker", 1, bus_fuzz::run_broker_input);
}

TEST(FuzzBrokerReplay, KeptCrashInputs)
{
    corpus_replay::replay(BUS_FUZZ_DIR "/regressions/broker", 0, bus_fuzz::run_broker_input);
}
