#include "diag/resolv_conf.h"

#include "diag/unique.h"

#include <cstdio>
#include <cstring>

namespace diag {

namespace {

// Compared by hand: string_view's own comparison is an out-of-line template
// that the shared library would export.
bool begins_with(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && std::memcmp(text.data(), start.data(), start.size()) == 0;
}

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view next_word(std::string_view &line)
{
    std::size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    std::size_t end = line.find_first_of(kBlanks);
    if (end == std::string_view::npos)
        end = line.size();
    std::string_view word(line.data(), end);
    line.remove_prefix(end);
    return word;
}

// The number after "name:", or -1 when the word is not that option or its
// value is not a plain decimal number (a huge one counts as huge).
int option_value(std::string_view word, std::string_view name)
{
    if (!begins_with(word, name) || word.size() <= name.size() + 1 || word[name.size()] != ':')
        return -1;
    word.remove_prefix(name.size() + 1);
    std::string_view digits = word;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value > 1000000 ? value : value * 10 + (c - '0');
    }
    return static_cast<int>(value);
}

int clamp(int value, int low, int high)
{
    return value < low ? low : value > high ? high : value;
}

void read_options(std::string_view line, resolver_times &times)
{
    std::string_view first = next_word(line);
    if (first.size() != 7 || !begins_with(first, "options"))
        return;
    for (std::string_view word = next_word(line); !word.empty(); word = next_word(line)) {
        if (int seconds = option_value(word, "timeout"); seconds >= 0)
            times.timeout_ms = clamp(seconds, 1, kResolverTimeoutMaxS) * 1000;
        else if (int attempts = option_value(word, "attempts"); attempts >= 0)
            times.attempts = clamp(attempts, 1, kResolverAttemptsMax);
    }
}

} // namespace

resolver_times parse_resolver_times(std::string_view conf)
{
    resolver_times times;
    while (!conf.empty()) {
        std::size_t end = conf.find('\n');
        if (end == std::string_view::npos)
            end = conf.size() - 1;
        read_options(std::string_view(conf.data(), end + 1), times);
        conf.remove_prefix(end + 1);
    }
    return times;
}

resolver_times read_resolver_times(const char *path)
{
    resolver_times times;
    unique_file file(std::fopen(path, "re"));
    if (!file)
        return times;
    // A longer line is no line of options anyone wrote: its rest is read as
    // a line of its own.
    char line[512];
    while (std::fgets(line, sizeof line, file.get()))
        read_options(line, times);
    return times;
}

} // namespace diag
