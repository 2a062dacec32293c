// Runs every file of a fuzzer's corpus (or of its kept crash inputs) through
// the harness the fuzzer drives, so ordinary and sanitizer builds guard them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corpus_replay {

using input_fn = void (*)(const uint8_t *data, size_t size);

inline std::vector<std::string> files_in(const std::string &dir)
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
