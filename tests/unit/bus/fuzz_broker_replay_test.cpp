// Replays the broker fuzzer's seed corpus and every kept crash input through
// the same harness the fuzzer drives, so ordinary (sanitizer) builds guard them.
#include "broker_input.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_type == DT_REG && e->d_name[0] != '.')
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

void replay(const std::string &dir, size_t at_least)
{
    std::vector<std::string> files = files_in(dir);
    EXPECT_GE(files.size(), at_least) << dir;
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bus_fuzz::run_broker_input(bytes.data(), bytes.size());
    }
}

TEST(FuzzBrokerReplay, SeedCorpus)
{
    replay(BUS_FUZZ_DIR "/corpus/broker", 1);
}

TEST(FuzzBrokerReplay, KeptCrashInputs)
{
    replay(BUS_FUZZ_DIR "/regressions/broker", 0);
}

} // namespace
