#include "status_file.h"

#include "diag/unique.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace diag {

namespace {

constexpr mode_t kStatusFileMode = 0644;

// Everything the writer produced reaches the file, or the error that kept it out.
int finish_stream(unique_file file)
{
    errno = 0;
    int error = 0;
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        error = errno ? errno : EIO;
    if (std::fclose(file.release()) != 0 && error == 0)
        error = errno ? errno : EIO;
    return error;
}

} // namespace

int status_file_temp_path(const char *final_path, pid_t owner, char *buffer, std::size_t size)
{
    int length = std::snprintf(buffer, size, "%s.tmp.%ld", final_path, static_cast<long>(owner));
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0)
            buffer[0] = '\0';
        return -ENAMETOOLONG;
    }
    return 0;
}

int status_file_write(const char *final_path, pid_t owner, status_writer_fn write,
                      const void *context)
{
    char temp_path[PATH_MAX];
    int rc = status_file_temp_path(final_path, owner, temp_path, sizeof temp_path);
    if (rc != 0)
        return rc;

    // O_EXCL refuses any existing entry, a symlink included, so the bytes
    // land only in a file this call created.
    unique_fd fd(::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kStatusFileMode));
    if (!fd)
        return -errno;

    unique_file file(::fdopen(fd.get(), "w"));
    if (!file) {
        int error = errno;
        fd.reset();
        ::unlink(temp_path);
        return -error;
    }
    fd.release(); // the stream owns the descriptor now

    write(file.get(), context);
    int error = finish_stream(std::move(file));
    if (error == 0 && ::rename(temp_path, final_path) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp_path);
        return -error;
    }
    return 0;
}

void status_file_remove_temp(const char *final_path, pid_t owner)
{
    char temp_path[PATH_MAX];
    if (status_file_temp_path(final_path, owner, temp_path, sizeof temp_path) == 0)
        ::unlink(temp_path);
}

} // namespace diag
