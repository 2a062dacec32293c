// Runs every file of a fuzzer's corpus (or of its kept crash inputs) through
// the harness the fuzzer drives, so ordinary and sanitizer builds guard them.
#pragma once

#include <gtest/gtest.h>

#include "dir_entries.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corpus_replay {

using input_fn = void (*)(const uint8_t *data, size_t size);

inline std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const test_dirs::entry &e : test_dirs::entries_of(dir))
        if (e.type == DT_REG && e.name[0] != '.')
            out.push_back(dir + "/" + e.name);
    return out;
}

inline void replay(const std::string &dir, size_t at_least, input_fn run)
{
    std::vector<std::string> files = files_in(dir);
    EXPECT_GE(files.size(), at_least) << dir;
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run(bytes.data(), bytes.size());
    }
}

} // namespace corpus_replay
