// Test seam of the logging facility: where the system-log copy of a message goes.
#pragma once

#include <cstdarg>

namespace diag {

using syslog_sink_fn = void (*)(int priority, const char *format, va_list args);

// Defaults to vsyslog. Tests replace it to capture what would reach the system log.
extern syslog_sink_fn syslog_sink;

} // namespace diag
