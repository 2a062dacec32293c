// The logging facility: the gate, the two sinks and the console entry format.
#include "diagnostics.h"

#include "diag/log_sink.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct syslog_entry {
    int priority;
    std::string text;
};

// A global, because the sink is a plain function and has no object to keep entries in. SetUp
// empties it, and tests that log several times clear it between rounds.
std::vector<syslog_entry> g_syslog;

// Formats twice: the first pass only measures, and the second writes into a string of exactly that
// length. This way the capture itself never cuts a message.
void capture_syslog(int priority, const char *format, va_list args)
{
    va_list measure;
    // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for
    // the second pass.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(static_cast<std::size_t>(length), '\0');
    // The extra byte is for the terminator, which lands on the null the string already keeps after
    // its last character.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    g_syslog.push_back({priority, text});
}

// With a 64-bit time_t, localtime_r cannot give a year for this; every
// 32-bit value has one.
constexpr bool kTimeHas64Bits = sizeof(std::time_t) >= 8;

std::time_t unconvertible_clock(std::time_t *)
{
    return std::numeric_limits<std::time_t>::max();
}

// 1 July 2040, 00:00 UTC: past the end of a 32-bit time_t in every time zone.
std::time_t clock_in_2040(std::time_t *)
{
    // Above 2147483647, the largest signed 32-bit value. Less 2^32 it is -2070253696, a moment in
    // 1904.
    return static_cast<std::time_t>(2224713600LL);
}

// Level, type, sink and clock are globals of the process, so each test starts from the saved
// values and TearDown puts them back. Without that, the test of the defaults would depend on the
// order of the tests.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_syslog.clear();
        diag::syslog_sink = capture_syslog;
    }
    void TearDown() override
    {
        unlibdiagnosticsLogLevel = saved_level_;
        unlibdiagnosticsLogType = saved_type_;
        diag::syslog_sink = saved_sink_;
        diag::console_clock = saved_clock_;
    }

    // Number of console entries: each one has "] " between its level word and
    // the message (the colour of INFO and DEBUG is the reset sequence itself).
    static std::size_t console_entries(const std::string &out)
    {
        std::size_t count = 0;
        const std::string marker = "] libdiagnostics{";
        // The search resumes one character past the last hit, so the same marker is not counted
        // twice.
        for (std::size_t at = out.find(marker); at != std::string::npos;
             at = out.find(marker, at + 1))
            ++count;
        return count;
    }

private:
    // These initialisers run when the fixture is constructed, before SetUp installs
    // capture_syslog, so the saved sink is the one that was in place before the test.
    uint16_t saved_level_ = unlibdiagnosticsLogLevel;
    uint16_t saved_type_ = unlibdiagnosticsLogType;
    diag::syslog_sink_fn saved_sink_ = diag::syslog_sink;
    diag::console_clock_fn saved_clock_ = diag::console_clock;
};

// What the callable wrote on standard output; gtest's own output stays visible.
template <typename F> std::string stdout_of(F write)
{
    // The capture must exist before the callable runs, and its text must be read before it goes
    // out of scope.
    stdout_capture out;
    write();
    return out.text();
}

// Puts a backslash before each regex metacharacter, so that a colour sequence matches literally:
// the bracket in "\033[0m" would otherwise open a character class.
std::string escaped(const std::string &text)
{
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

TEST_F(LogTest, DefaultsWriteOnceToEachSink)
{
    EXPECT_EQ(unlibdiagnosticsLogLevel, 7);
    EXPECT_EQ(unlibdiagnosticsLogType, 3);
    // The format's leading %s and %d get no argument here: diag_log supplies the function name and
    // the line itself.
    std::string out = stdout_of([] { diag_log(LOG_ERR, "libdiagnostics{%s, %d}:once\n"); });
    EXPECT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(console_entries(out), 1u);
}

TEST_F(LogTest, GateLetsThroughPrioritiesUpToTheLevel)
{
    const int priorities[] = {LOG_CRIT, LOG_ERR, LOG_INFO, LOG_DEBUG};
    // 0 and 1 lie below LOG_CRIT (2) and let nothing through, 2 passes LOG_CRIT alone, 6 stops
    // only LOG_DEBUG (7), and 65535 is the largest value a uint16_t level can hold.
    const unsigned levels[] = {0, 1, 2, 6, 7, 65535};
    for (unsigned level : levels) {
        for (int priority : priorities) {
            SCOPED_TRACE("level " + std::to_string(level) + " priority " +
                         std::to_string(priority));
            g_syslog.clear();
            unlibdiagnosticsLogLevel = static_cast<uint16_t>(level);
            std::string out =
                stdout_of([priority] { diag_log(priority, "libdiagnostics{%s, %d}:gate\n"); });
            std::size_t expected = level >= static_cast<unsigned>(priority) ? 1 : 0;
            EXPECT_EQ(g_syslog.size(), expected);
            EXPECT_EQ(console_entries(out), expected);
        }
    }
}

// The argument has a side effect, so the counter shows whether it was evaluated at all. Callers
// may therefore pass costly expressions to a message that is switched off.
TEST_F(LogTest, ClosedGateEvaluatesNoArgument)
{
    int evaluations = 0;
    auto costly = [&evaluations] { return ++evaluations; };
    // Syslog only, so that the open-gate call further down leaves nothing on the test's own
    // output.
    unlibdiagnosticsLogType = 1;

    unlibdiagnosticsLogLevel = LOG_INFO;
    diag_log(LOG_DEBUG, "libdiagnostics{%s, %d}:value %d\n", costly());
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(g_syslog.empty());

    unlibdiagnosticsLogLevel = LOG_DEBUG;
    diag_log(LOG_DEBUG, "libdiagnostics{%s, %d}:value %d\n", costly());
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(g_syslog.size(), 1u);
}

TEST_F(LogTest, SinkBitsSelectSyslogAndConsole)
{
    struct sink_case {
        uint16_t type;
        bool syslog;
        bool console;
    };
    // Bit 0 selects syslog and bit 1 the console, so 3 selects both. The value 4 has neither bit
    // set and writes nothing, although it is not zero.
    const sink_case cases[] = {
        {0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false},
    };
    for (const sink_case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        g_syslog.clear();
        unlibdiagnosticsLogType = c.type;
        std::string out = stdout_of([] { diag_log(LOG_CRIT, "libdiagnostics{%s, %d}:sink\n"); });
        EXPECT_EQ(g_syslog.size(), c.syslog ? 1u : 0u);
        EXPECT_EQ(console_entries(out), c.console ? 1u : 0u);
    }
}

TEST_F(LogTest, SyslogCopyIsTheFormattedMessageAlone)
{
    unlibdiagnosticsLogType = 1;
    // The log call must stay on the very next line, as its own line number is part of the expected
    // text.
    int line = __LINE__ + 1;
    diag_log_as(LOG_ERR, "kolm_ping", "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -EINVAL, std::strerror(EINVAL));
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0].priority, LOG_ERR);
    EXPECT_EQ(g_syslog[0].text, "libdiagnostics{kolm_ping, " + std::to_string(line) +
                                    "}:ERROR = -22 --> Invalid argument\n");
}

TEST_F(LogTest, CallSiteSuppliesItsFunctionName)
{
    unlibdiagnosticsLogType = 1;
    diag_log(LOG_INFO, "libdiagnostics{%s, %d}:here\n");
    ASSERT_EQ(g_syslog.size(), 1u);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The name is TestBody because gtest places the test's code in a method of that name.
    EXPECT_EQ(g_syslog[0].text.rfind("libdiagnostics{TestBody, ", 0), 0u) << g_syslog[0].text;
}

TEST_F(LogTest, LongSyslogCopyIsNotCut)
{
    unlibdiagnosticsLogType = 1;
    // The bar after the 3000 characters shows that the end of the message arrived too, not just a
    // long part of it.
    std::string long_text(3000, 'x');
    diag_log(LOG_INFO, "libdiagnostics{%s, %d}:%s|\n", long_text.c_str());
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_NE(g_syslog[0].text.find("}:" + long_text + "|\n"), std::string::npos);
}

TEST_F(LogTest, ConsoleEntryHasColourTimeLevelAndReset)
{
    struct style_case {
        int priority;
        const char *colour;
        const char *word;
    };
    // INFO and DEBUG share the reset sequence as their colour, so only the level word tells them
    // apart.
    const style_case cases[] = {
        {LOG_CRIT, "\033[31m", "CRITICAL"},
        {LOG_ERR, "\033[38;5;214m", "ERROR"},
        {LOG_INFO, "\033[0m", "INFO"},
        {LOG_DEBUG, "\033[0m", "DEBUG"},
    };
    unlibdiagnosticsLogType = 2;
    for (const style_case &c : cases) {
        SCOPED_TRACE(c.word);
        int line = 0;
        std::string text = stdout_of([&] {
            // Set inside the callable, directly above the log call, so that both give the same
            // line. Keep the two together.
            line = __LINE__ + 1;
            diag_log_as(c.priority, "kolm_ping6", "libdiagnostics{%s, %d}:sent %d of %s\n", 3, "4");
        });
        // regex_match has to cover the whole output, so a second entry or a stray character fails
        // the test. Only the digits of the time are left open.
        std::regex entry("^" + escaped(c.colour) +
                         R"(<\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}> \[)" + c.word +
                         R"(\] libdiagnostics\{kolm_ping6, )" + std::to_string(line) +
                         R"(\}:sent 3 of 4\n)" + escaped("\033[0m") + "$");
        EXPECT_TRUE(std::regex_match(text, entry)) << text;
    }
}

TEST_F(LogTest, MessageWithoutNewlineLeavesNextEntryOnTheSameLine)
{
    unlibdiagnosticsLogType = 2;
    std::string text = stdout_of([] {
        diag_log_as(LOG_CRIT, "kolm_ping", "libdiagnostics{%s, %d}:first");
        diag_log_as(LOG_ERR, "kolm_ping", "libdiagnostics{%s, %d}:second\n");
    });
    // The first message brings no newline, so its reset is followed at once by the colour of the
    // second. A newline in the message comes before the closing reset, as the end of the pattern
    // shows.
    std::regex two(R"(^\x1b\[31m<[^>]*> \[CRITICAL\] libdiagnostics\{kolm_ping, \d+\}:first)"
                   R"(\x1b\[0m\x1b\[38;5;214m<[^>]*> \[ERROR\] )"
                   R"(libdiagnostics\{kolm_ping, \d+\}:second\n\x1b\[0m$)");
    EXPECT_TRUE(std::regex_match(text, two)) << text;
}

TEST_F(LogTest, UnconvertibleTimeLeavesTheTimeFieldEmpty)
{
    if (!kTimeHas64Bits)
        GTEST_SKIP() << "every 32-bit time_t has a calendar date";
    unlibdiagnosticsLogType = 2;
    diag::console_clock = unconvertible_clock;
    std::string text =
        stdout_of([] { diag_log_as(LOG_ERR, "kolm_ping", "libdiagnostics{%s, %d}:no clock\n"); });
    // The angle brackets remain with nothing between them, and the rest of the entry is
    // unaffected.
    std::regex entry(R"(^\x1b\[38;5;214m<> \[ERROR\] libdiagnostics\{kolm_ping, \d+\}:no clock\n\x1b\[0m$)");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

// A 32-bit time_t would wrap to 1904 here: the build must give the log a
// 64-bit one on every CPU.
TEST_F(LogTest, TimeAfter2038KeepsItsYear)
{
    unlibdiagnosticsLogType = 2;
    diag::console_clock = clock_in_2040;
    std::string text =
        stdout_of([] { diag_log_as(LOG_ERR, "kolm_ping", "libdiagnostics{%s, %d}:later\n"); });
    // The month may be 06 or 07: where local time is behind UTC, midnight UTC on 1 July still
    // falls on 30 June.
    std::regex entry(R"(^\x1b\[38;5;214m<\d{2}-0[67]-2040 \d{2}:\d{2}:\d{2}> \[ERROR\] )"
                     R"(libdiagnostics\{kolm_ping, \d+\}:later\n\x1b\[0m$)");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST_F(LogTest, ConsoleLogWritesOneEntryAndNoSyslogCopy)
{
    // The type is left at its default, which has the syslog bit set. The empty g_syslog at the end
    // thus shows that this function goes to the console whatever sinks are selected.
    std::string text = stdout_of([] {
        diag_console_log("\033[31m", "CRITICAL", "libdiagnostics{%s, %d}:direct %s\n",
                         "kolm_nslookup", 42, "call");
    });
    std::regex entry(R"(^\x1b\[31m<\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}> \[CRITICAL\] )"
                     R"(libdiagnostics\{kolm_nslookup, 42\}:direct call\n\x1b\[0m$)");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
    EXPECT_TRUE(g_syslog.empty());
}

} // namespace
