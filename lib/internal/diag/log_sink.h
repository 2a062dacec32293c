// Test seams of the logging facility: where the system-log copy of a message
// goes, and the clock the console entry reads its time stamp from.
#pragma once

#include <cstdarg>
#include <ctime>

namespace diag {

using syslog_sink_fn = void (*)(int priority, const char *format, va_list args);

// Defaults to vsyslog. Tests replace it to capture what would reach the system log.
extern syslog_sink_fn syslog_sink;

using console_clock_fn = std::time_t (*)(std::time_t *now);

// Defaults to time. Tests replace it with a clock that local time cannot convert.
extern console_clock_fn console_clock;

} // namespace diag
