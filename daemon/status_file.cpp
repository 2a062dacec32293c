#include "status_file.h"

#include "diagnostics.h"
#include "diag/unique.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace diag {

namespace {

// The daemon's account and, through the directory's group, its callers.
constexpr mode_t kStatusFileMode = 0640;

// A status path split at its last slash: the directory, opened once per
// operation, and the names looked up relative to that descriptor.
struct status_location {
    char directory[PATH_MAX];
    const char *name; // points into the caller's path
};

int locate(const char *final_path, status_location &out)
{
    const char *slash = std::strrchr(final_path, '/');
    if (!slash || slash[1] == '\0')
        return -EINVAL;
    std::size_t length = slash == final_path ? 1 : static_cast<std::size_t>(slash - final_path);
    if (length >= sizeof out.directory)
        return -ENAMETOOLONG;
    std::memcpy(out.directory, final_path, length);
    out.directory[length] = '\0';
    out.name = slash + 1;
    return 0;
}

// The directory lives in a world-writable /tmp: whatever stands at its name
// must be a directory itself, never a symlink to one somewhere else, and
// ours alone: one another user made while ours was absent, or that others
// may write to, lets them swap or plant what readers take as our results.
unique_fd open_status_directory(const status_location &where)
{
    unique_fd dir(::open(where.directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    int error = 0;
    const char *why = nullptr;
    if (!dir || ::fstat(dir.get(), &st) != 0)
        error = errno;
    else if (st.st_uid != ::geteuid())
        why = "not owned by this account";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by others";
    if (error == 0 && !why)
        return dir;
    if (why) {
        error = EPERM;
        dir.reset();
    }
    diag_log(LOG_ERR, "libdiagnostics{%s, %d}:status directory %s refused: %s\n", where.directory,
             why ? why : std::strerror(error));
    errno = error;
    return dir;
}

// "<name>.tmp.<owner>" inside the directory.
int temp_name(const char *name, pid_t owner, char *buffer, std::size_t size)
{
    return status_file_temp_path(name, owner, buffer, size);
}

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
    status_location where;
    int rc = locate(final_path, where);
    if (rc != 0)
        return rc;
    char temp[PATH_MAX];
    rc = temp_name(where.name, owner, temp, sizeof temp);
    if (rc != 0)
        return rc;

    unique_fd dir = open_status_directory(where);
    if (!dir)
        return -errno;

    // O_EXCL refuses any existing entry, a symlink included, so the bytes
    // land only in a file this call created.
    unique_fd fd(::openat(dir.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kStatusFileMode));
    if (!fd)
        return -errno;

    unique_file file(::fdopen(fd.get(), "w"));
    if (!file) {
        int error = errno;
        fd.reset();
        ::unlinkat(dir.get(), temp, 0);
        return -error;
    }
    fd.release(); // the stream owns the descriptor now

    write(file.get(), context);
    int error = finish_stream(std::move(file));
    if (error == 0 && ::renameat(dir.get(), temp, dir.get(), where.name) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(dir.get(), temp, 0);
        return -error;
    }
    return 0;
}

int status_file_remove(const char *final_path)
{
    status_location where;
    int rc = locate(final_path, where);
    if (rc != 0)
        return rc;
    unique_fd dir = open_status_directory(where);
    if (!dir)
        return -errno;
    if (::unlinkat(dir.get(), where.name, 0) != 0 && errno != ENOENT)
        return -errno;
    return 0;
}

bool status_file_written_before(const char *final_path, const timespec &time)
{
    status_location where;
    if (locate(final_path, where) != 0)
        return false;
    unique_fd dir = open_status_directory(where);
    struct stat st{};
    if (!dir || ::fstatat(dir.get(), where.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (st.st_mtim.tv_sec != time.tv_sec)
        return st.st_mtim.tv_sec < time.tv_sec;
    return st.st_mtim.tv_nsec <= time.tv_nsec;
}

bool status_file_traces(const char *final_path, const char *host)
{
    status_location where;
    if (!host || locate(final_path, where) != 0)
        return false;
    unique_fd dir = open_status_directory(where);
    if (!dir)
        return false;
    unique_fd fd(::openat(dir.get(), where.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    char line[512];
    ssize_t n = ::read(fd.get(), line, sizeof line - 1);
    if (n <= 0)
        return false;
    line[n] = '\0';
    const char *field = std::strstr(line, " Host:");
    if (!field)
        return false;
    field += std::strlen(" Host:");
    std::size_t length = std::strlen(host);
    return std::strncmp(field, host, length) == 0 && field[length] == ' ';
}

void status_file_remove_temp(const char *final_path, pid_t owner)
{
    status_location where;
    char temp[PATH_MAX];
    if (locate(final_path, where) != 0 || temp_name(where.name, owner, temp, sizeof temp) != 0)
        return;
    unique_fd dir = open_status_directory(where);
    if (dir)
        ::unlinkat(dir.get(), temp, 0);
}

} // namespace diag
