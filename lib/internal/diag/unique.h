// Owners for descriptors and malloc'd memory. Move-only; no conversion to the raw handle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <unistd.h>

namespace diag {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    // The argument empties other before reset() closes our own descriptor. Self-assignment
    // therefore keeps the descriptor: fd_ is already -1 when reset() looks at it, so nothing is
    // closed.
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing, so the caller has to close the result.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // fd must not be the number already held, because that one is closed first.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Frees memory without running destructors, so T must not need one.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// unique_malloc<char[]> / unique_malloc<route_hop> for memory from malloc/calloc.
template <typename T> using unique_malloc = std::unique_ptr<T, free_deleter>;

// Objects on malloc'd memory: what ships carries no C++ runtime, so no
// operator new or delete (and none of the exception machinery they bring).
template <typename T, typename... Args> T *malloc_new(Args &&...args)
{
    void *room = std::malloc(sizeof(T));
    return room ? new (room) T{std::forward<Args>(args)...} : nullptr;
}

template <typename T> void malloc_delete(T *object)
{
    if (!object)
        return;
    object->~T();
    std::free(object);
}

struct fclose_deleter {
    void operator()(std::FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using unique_file = std::unique_ptr<std::FILE, fclose_deleter>;

} // namespace diag
