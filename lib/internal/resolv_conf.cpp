#include "diag/resolv_conf.h"

#include "diag/unique.h"

#include <cstdio>

namespace diag {

namespace {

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
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return word;
}

// The number after "name:", or -1 when the word is not that option or its
// value is not a plain decimal number (a huge one counts as huge).
int option_value(std::string_view word, std::string_view name)
{
    if (word.size() <= name.size() || word.substr(0, name.size()) != name || word[name.size()] != ':')
        return -1;
    std::string_view digits = word.substr(name.size() + 1);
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
    if (next_word(line) != "options")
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
        read_options(conf.substr(0, end), times);
        conf.remove_prefix(end == std::string_view::npos ? conf.size() : end + 1);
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
