// The logging facility: one gate, two sinks (system log, console on stdout).
#include "diagnostics.h"

#include "diag/log_sink.h"
#include "diag/unique.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>

uint16_t unlibdiagnosticsLogLevel = 7;
uint16_t unlibdiagnosticsLogType = 3;

namespace diag {
syslog_sink_fn syslog_sink = ::vsyslog;
console_clock_fn console_clock = ::time;
}

namespace {

constexpr unsigned kSinkSyslog = 1u << 0;
constexpr unsigned kSinkConsole = 1u << 1;
constexpr const char *kReset = "\033[0m";

struct priority_style {
    const char *word;
    const char *colour;
};

// Indexed by syslog priority. Only CRITICAL, ERROR, INFO and DEBUG are used by
// the library; the others get plausible words so that no index is a hole.
constexpr priority_style kStyles[] = {
    {"EMERGENCY", "\033[31m"}, {"ALERT", "\033[31m"}, {"CRITICAL", "\033[31m"},
    {"ERROR", "\033[38;5;214m"}, {"WARNING", "\033[33m"}, {"NOTICE", "\033[0m"},
    {"INFO", "\033[0m"}, {"DEBUG", "\033[0m"},
};

void call_sink(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    diag::syslog_sink(priority, format, args);
    va_end(args);
}

const priority_style &style_of(int priority)
{
    unsigned index = static_cast<unsigned>(priority) & 7u;
    return kStyles[index];
}

// The message formats all begin with this prefix, whose two fields are the
// function name and line that diag_log receives as named parameters.
constexpr char kPrefix[] = "libdiagnostics{%s, %d}:";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

bool has_prefix(const char *format)
{
    return std::strncmp(format, kPrefix, kPrefixLength) == 0;
}

void console_begin(const char *colour, const char *level)
{
    char line[256] = {};
    char when[50] = {};

    std::time_t now = diag::console_clock(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(when, sizeof when, "%d-%m-%Y %T", &local);

    std::snprintf(line, sizeof line, "%s<%s> [%s] ", colour, when, level);
    std::fputs(line, stdout);
}

void console_end()
{
    std::fputs(kReset, stdout);
    std::fflush(stdout);
}

// Writes the message "prefix + rest" where the prefix fields come from function/line.
void console_message(const char *colour, const char *level, const char *function, int line,
                     const char *format, va_list args)
{
    console_begin(colour, level);
    if (has_prefix(format)) {
        std::printf(kPrefix, function, line);
        format += kPrefixLength;
    }
    std::vfprintf(stdout, format, args);
    console_end();
}

// Formats the whole message into a buffer of its exact size. Without memory
// the message still goes out, cut to what the fixed buffer held.
void syslog_long_message(int priority, const char *function, int line, const char *rest,
                         va_list args, const char *cut)
{
    va_list measure;
    va_copy(measure, args);
    int head = std::snprintf(nullptr, 0, kPrefix, function, line);
    int tail = std::vsnprintf(nullptr, 0, rest, measure);
    va_end(measure);
    if (head < 0 || tail < 0)
        return;

    std::size_t size = static_cast<std::size_t>(head) + static_cast<std::size_t>(tail) + 1;
    diag::unique_malloc<char[]> text(static_cast<char *>(std::malloc(size)));
    if (!text) {
        call_sink(priority, "%s", cut);
        return;
    }
    std::snprintf(text.get(), size, kPrefix, function, line);
    std::vsnprintf(text.get() + head, size - static_cast<std::size_t>(head), rest, args);
    call_sink(priority, "%s", text.get());
}

// Most messages fit this without an allocation.
constexpr std::size_t kSyslogTextSize = 512;

void syslog_message(int priority, const char *function, int line, const char *format,
                    va_list args)
{
    if (!has_prefix(format)) {
        diag::syslog_sink(priority, format, args);
        return;
    }
    const char *rest = format + kPrefixLength;
    char text[kSyslogTextSize];
    int head = std::snprintf(text, sizeof text, kPrefix, function, line);
    if (head < 0)
        return;
    va_list again;
    va_copy(again, args);
    int tail = -1;
    std::size_t used = static_cast<std::size_t>(head);
    if (used < sizeof text)
        tail = std::vsnprintf(text + used, sizeof text - used, rest, args);
    if (tail >= 0 && used + static_cast<std::size_t>(tail) < sizeof text)
        call_sink(priority, "%s", text);
    else
        syslog_long_message(priority, function, line, rest, again, text);
    va_end(again);
}

} // namespace

extern "C" void(diag_log)(int priority, const char *function, int line, const char *format, ...)
{
    if (static_cast<unsigned>(unlibdiagnosticsLogLevel) < static_cast<unsigned>(priority))
        return;
    unsigned sinks = unlibdiagnosticsLogType;

    if (sinks & kSinkSyslog) {
        va_list args;
        va_start(args, format);
        syslog_message(priority, function, line, format, args);
        va_end(args);
    }
    if (sinks & kSinkConsole) {
        const priority_style &style = style_of(priority);
        va_list args;
        va_start(args, format);
        console_message(style.colour, style.word, function, line, format, args);
        va_end(args);
    }
}

extern "C" void diag_console_log(const char *colour, const char *level, const char *format, ...)
{
    console_begin(colour, level);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    console_end();
}
