// The entries of a directory, for tests that list one (temporary folders,
// corpora, /proc/self/fd). On 32-bit glibc a plain readdir built without
// 64-bit off_t fails with EOVERFLOW on large inode numbers or offsets and
// returns null as at the end; the 64-bit call holds at either width, and a
// failure is a test failure, never a short list.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace test_dirs {

struct entry {
    std::string name;
    unsigned char type;
};

// Every entry but "." and "..". A directory that cannot be opened gives none
// (the caller's expectations then fail); one that cannot be read fails here.
inline std::vector<entry> entries_of(const std::string &path)
{
    std::vector<entry> out;
    DIR *d = ::opendir(path.c_str());
    if (!d)
        return out;
    for (;;) {
        errno = 0;
#if defined(__GLIBC__)
        struct dirent64 *e = ::readdir64(d);
#else
        struct dirent *e = ::readdir(d);
#endif
        if (!e) {
            if (errno != 0)
                ADD_FAILURE() << "reading " << path << ": " << std::strerror(errno);
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back({e->d_name, e->d_type});
    }
    ::closedir(d);
    return out;
}

} // namespace test_dirs
