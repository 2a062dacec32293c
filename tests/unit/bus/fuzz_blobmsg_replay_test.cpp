// The blobmsg fuzzer's seed corpus and every kept crash input, replayed.
#include "corpus_replay.h"
#include "blobmsg_input.h"

TEST(FuzzBlobmsgReplay, SeedCorpus)
{
    corpus_replay::replay(BUS_FUZZ_DIR "/corpus/blobmsg", 1, bus_fuzz::run_input);
}

TEST(FuzzBlobmsgReplay, KeptCrashInputs)
{
    corpus_replay::replay(BUS_FUZZ_DIR "/regressions/blobmsg", 0, bus_fuzz::run_input);
}
