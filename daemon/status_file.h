// Status files under /tmp/diagnostics: readers poll them while we write, and
// the directory lives in a world-shared /tmp, so a file only ever appears
// complete and a planted symlink is never followed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>
#include <time.h>

namespace diag {

// Writes the whole content of a status file into an already open stream.
using status_writer_fn = void (*)(std::FILE *out, const void *context);

// The temporary file beside final_path that the process `owner` writes
// before renaming it over final_path: "<final_path>.tmp.<owner>".
// Returns 0, or -ENAMETOOLONG when the name does not fit (buffer left empty).
int status_file_temp_path(const char *final_path, pid_t owner, char *buffer, std::size_t size);

// Writes the file through a temporary created exclusively (never through an
// existing file or symlink) and renames it over final_path. Returns 0 or a
// negated errno value; on failure final_path is untouched and no temporary
// file of ours is left behind. The directory is not created, and one that is
// missing, a symlink, not owned by the process's account or writable by
// group or others is refused with an ERROR log line (-EPERM for the last two). Every name is looked
// up relative to the directory opened once per call, so the directory cannot
// be swapped for another between the steps. The same holds for the removals
// below.
int status_file_write(const char *final_path, pid_t owner, status_writer_fn write,
                      const void *context);

// Removes final_path (an absent file is no error). Returns 0 or a negated
// errno value.
int status_file_remove(const char *final_path);

// The file exists and its content was last written by the given wall clock
// time (file times come from the kernel's coarse clock: so should time).
bool status_file_written_before(const char *final_path, const timespec &time);

// The trace status file's first line names host ("... Host:<host> ...").
bool status_file_traces(const char *final_path, const char *host);

// Removes the temporary file a killed writer may have left behind.
void status_file_remove_temp(const char *final_path, pid_t owner);

} // namespace diag
