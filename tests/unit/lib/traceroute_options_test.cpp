// kolm_traceroute's option text and packet length: return code, state and the
// log line of each case. Accepted texts trace 127.0.0.1 (loopback only), which
// needs raw sockets: without them those cases expect the socket failure.
#include "diagnostics.h"

#include "diag/log_sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

namespace {

// Log lines from the engine, in order of arrival. capture_syslog appends to it, and SetUp and
// run() empty it, so after a run() it holds that call's lines alone. A test that calls
// kolm_traceroute directly sees the lines add up.
std::vector<std::string> g_logged;

// Stands in for the system log while a TracerouteRun test is active. The priority is dropped. Text
// beyond 511 characters is cut, which would also lose the closing newline that error_line expects.
void capture_syslog(int, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    g_logged.emplace_back(text);
}

// Finds out by trying: opens a raw ICMP socket and closes it at once. Any failure to open counts
// as no, whatever errno says.
bool raw_sockets_allowed()
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The error line for a code, as the facility hands it to the system log.
std::regex error_line(int code)
{
    // Codes are negated errno values, so the sign is turned for strerror: -EINVAL gives "ERROR =
    // -22 --> Invalid argument" on Linux. The bracketed number may be any digits. The brace is
    // escaped because it is a regex operator, and regex_match needs the final newline too.
    return std::regex("libdiagnostics\\{kolm_traceroute, [0-9]+\\}:ERROR = " + std::to_string(code) +
                      " --> " + std::strerror(-code) + "\n");
}

// Redirects the engine's log to g_logged for one test and owns the hop array of the last result.
// The sink and the log type are process-wide, so both are saved in SetUp and put back in TearDown,
// or later tests would inherit them.
class TracerouteRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_sink_ = diag::syslog_sink;
        saved_type_ = unlibdiagnosticsLogType;
        diag::syslog_sink = capture_syslog;
        unlibdiagnosticsLogType = 1;
        g_logged.clear();
    }
    void TearDown() override
    {
        diag::syslog_sink = saved_sink_;
        unlibdiagnosticsLogType = saved_type_;
        // The hop array is the caller's to free. After a refused call the pointer is null, which
        // free accepts.
        std::free(result_.pxRouteHops);
    }

    int run(const char *options, int packet_length = 40)
    {
        // Must come before the memset, which would overwrite the pointer and leak the previous
        // run's array.
        std::free(result_.pxRouteHops);
        // The filler makes a field that the call fails to set stand out, since the tests expect
        // zeros or text there. The pointer is then nulled so that a later free never gets 0x5a
        // bytes as an address.
        std::memset(&result_, 0x5a, sizeof result_);
        result_.pxRouteHops = nullptr;
        g_logged.clear();
        return kolm_traceroute(options, packet_length, &result_);
    }

    traceroute_result result_{};
    diag::syslog_sink_fn saved_sink_ = nullptr;
    uint16_t saved_type_ = 0;
};

// expected_rc kTraced: the text is taken and 127.0.0.1 is traced.
constexpr int kTraced = 1;
// Zero is free to mean "no line", since the codes that do get logged are negative.
constexpr int kNoLog = 0;

// One row of the option table. name becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores. expected_rc is either the real return code or the marker
// kTraced.
struct option_case {
    const char *name;
    const char *options;
    int expected_rc;
    const char *state;
    int logged_code;
};

// Rows sit on both sides of a limit where there is one: hops 1 to 64, probes up to 3, thirteen
// tokens (six for the options, the host, then a to f). 4294967297 is 2^32 + 1, so cutting it to 32
// bits would give an acceptable 1. Empty text differs from spaces: it returns -1 with no state and
// no log line.
const option_case kOptionCases[] = {
    {"empty", "", -1, "", kNoLog},
    {"only_spaces", "    ", -EINVAL, "Error_Internal", -EINVAL},
    {"thirteen_tokens", "-m 2 -w 1 -q 1 127.0.0.1 a b c d e f", kTraced, "Complete", kNoLog},
    {"fourteen_tokens", "-m 2 -w 1 -q 1 127.0.0.1 a b c d e f g", -E2BIG, "Error_Internal", -E2BIG},
    {"hops_0", "-m 0 -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"hops_1", "-m 1 -w 1 127.0.0.1", kTraced, "Complete", kNoLog},
    {"hops_64", "-m 64 -w 1 127.0.0.1", kTraced, "Complete", kNoLog},
    {"hops_65", "-m 65 -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"hops_no_digits", "-m many -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"hops_beyond_32_bits", "-m 4294967297 -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"hops_attached", "-m15 -w1 127.0.0.1", kTraced, "Complete", kNoLog},
    {"wait_0", "-w 0 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"wait_negative", "-w -1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"wait_saturates_negative", "-w -99999999999 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"probes_0", "-q 0 -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"probes_3", "-q 3 -w 1 127.0.0.1", kTraced, "Complete", kNoLog},
    {"probes_4", "-q 4 -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"unknown_letter", "-x -w 1 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"unknown_letter_grouped", "-xm 5 127.0.0.1", -EINVAL, "Error_Internal", -EINVAL},
    {"missing_value", "-w 1 -m", -EINVAL, "Error_Internal", -EINVAL},
    {"no_host", "-m 5", -1, "Error_Internal", -1},
    {"no_host_after_double_hyphen", "-m 5 --", -1, "Error_Internal", -1},
    {"options_after_host_ignored", "-w 1 127.0.0.1 -m 0 -q 9", kTraced, "Complete", kNoLog},
    {"double_hyphen_ends_options", "-w 1 -- 127.0.0.1", kTraced, "Complete", kNoLog},
};

class OptionText : public TracerouteRun, public ::testing::WithParamInterface<option_case> {};

TEST_P(OptionText, GivesCodeStateAndLogLine)
{
    const option_case &c = GetParam();
    const bool traced = c.expected_rc == kTraced;
    if (traced && !raw_sockets_allowed())
        GTEST_SKIP() << "tracing 127.0.0.1 needs raw sockets";

    // Twice in one process: the option scanner's leftovers must not leak into the next call.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int rc = run(c.options);
        // kTraced is a marker and not a return code; a completed trace returns 0.
        EXPECT_EQ(rc, traced ? 0 : c.expected_rc);
        EXPECT_STREQ(result_.state, c.state);
        if (traced) {
            // Loopback answers at the first hop, so the count is 1 even with a limit of 64. The
            // two ASSERTs stop the test before it indexes a missing array.
            ASSERT_EQ(result_.numOfHops, 1);
            ASSERT_NE(result_.pxRouteHops, nullptr);
            EXPECT_STREQ(result_.pxRouteHops[0].hophost_address, "127.0.0.1");
            EXPECT_EQ(result_.pxRouteHops[0].hophost_err_code, 3);
        } else {
            // Refused texts, the empty one included, must still clear the record: these zeros
            // replace the 0x5a filler from run().
            EXPECT_EQ(result_.numOfHops, 0);
            EXPECT_EQ(result_.response_time, 0);
            EXPECT_EQ(result_.pxRouteHops, nullptr);
        }
        if (c.logged_code == kNoLog) {
            // front() is evaluated only when the expectation fails, and then the vector has an
            // element.
            EXPECT_TRUE(g_logged.empty()) << g_logged.front();
        } else {
            ASSERT_EQ(g_logged.size(), 1u);
            EXPECT_TRUE(std::regex_match(g_logged[0], error_line(c.logged_code))) << g_logged[0];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionText, ::testing::ValuesIn(kOptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TracerouteRun, NullArgumentsLeaveTheRecordAlone)
{
    traceroute_result untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    traceroute_result probe = untouched;

    // Called directly because run() always passes result_ and would clear the log between the two
    // calls.
    EXPECT_EQ(kolm_traceroute(nullptr, 40, &probe), -1);
    EXPECT_EQ(std::memcmp(&probe, &untouched, sizeof probe), 0);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_TRUE(std::regex_match(g_logged[0], error_line(-1))) << g_logged[0];

    EXPECT_EQ(kolm_traceroute("127.0.0.1", 40, nullptr), -1);
    // Two lines, because the one from the first call is still there.
    EXPECT_EQ(g_logged.size(), 2u);
}

TEST_F(TracerouteRun, RefusedGroupedOptionLeavesNothingForTheNextCall)
{
    if (!raw_sockets_allowed())
        GTEST_SKIP() << "tracing 127.0.0.1 needs raw sockets";
    // The scanner stops inside "-xw"; a later call must not resume at its "w"
    // (in the freed copy) and take "-m" as the wait.
    EXPECT_EQ(run("-xw 1 127.0.0.1"), -EINVAL);
    EXPECT_EQ(run("-m 1 -w 1 127.0.0.1"), 0);
    EXPECT_STREQ(result_.state, "Complete");
}

TEST_F(TracerouteRun, TokenBeyondTheBudgetIsNotSeen)
{
    // The host token runs past the first 256 characters, so no host is seen.
    std::string text = "-w 1 " + std::string(300, 'h');
    // "-w 1 " takes 5 characters, so 251 of the 300 letters fall within the first 256 and the
    // token has no end there. The outcome equals that of the no_host row.
    EXPECT_EQ(run(text.c_str()), -1);
    EXPECT_STREQ(result_.state, "Error_Internal");
}

class RawTracerouteRun : public TracerouteRun {
protected:
    void SetUp() override
    {
        // The base SetUp has to run before the skip: gtest calls TearDown for a skipped test too,
        // and it would otherwise restore a null sink and log type 0.
        TracerouteRun::SetUp();
        if (!raw_sockets_allowed())
            GTEST_SKIP() << "needs raw sockets";
    }
};

// printed is the exact text expected on stderr, with "" meaning silence.
struct length_case {
    int packet_length;
    int expected_rc;
    const char *state;
    const char *printed;
};

TEST_F(RawTracerouteRun, PacketLengths)
{
    // Lengths below 1 are refused without a message. 65536 is one more than a 16-bit length field
    // can hold, so there the send itself fails and its message goes to stderr.
    const length_case cases[] = {
        {0, -EINVAL, "Error_Internal", ""},
        {-5, -EINVAL, "Error_Internal", ""},
        {1, 0, "Complete", ""},
        {28, 0, "Complete", ""},
        {65536, -EMSGSIZE, "Error_Internal", "send: Message too long\n"},
    };
    for (const length_case &c : cases) {
        SCOPED_TRACE(c.packet_length);
        ::testing::internal::CaptureStderr();
        int rc = run("-w 1 -m 2 127.0.0.1", c.packet_length);
        // Ends the capture before the next round starts one, since gtest allows a single stderr
        // capture at a time.
        std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.expected_rc);
        EXPECT_STREQ(result_.state, c.state);
        EXPECT_EQ(printed, c.printed);
        // Unlike refused option text, a bad length leaves no log line.
        EXPECT_TRUE(g_logged.empty());
    }
}

TEST_F(RawTracerouteRun, LoopbackHopDescribesTheDestination)
{
    ASSERT_EQ(run("-w 1 127.0.0.1"), 0);
    EXPECT_STREQ(result_.state, "Complete");
    ASSERT_EQ(result_.numOfHops, 1);
    EXPECT_GE(result_.response_time, 0);
    ASSERT_NE(result_.pxRouteHops, nullptr);
    const route_hop &hop = result_.pxRouteHops[0];
    EXPECT_STRNE(hop.hophost, "");
    EXPECT_STREQ(hop.hophost_address, "127.0.0.1");
    EXPECT_EQ(hop.hophost_err_code, 3);
    // Digits without a comma mean a single time: the times of several tries are joined by commas,
    // and here the first answer ends the trace.
    EXPECT_TRUE(std::regex_match(hop.hophost_rtt_time, std::regex("[0-9]+"))) << hop.hophost_rtt_time;
    // The other 29 entries of the default hop limit stay zero-filled.
    const route_hop zero{};
    EXPECT_EQ(std::memcmp(&result_.pxRouteHops[29], &zero, sizeof zero), 0);
}

TEST_F(RawTracerouteRun, InterfaceThatCannotBeBoundIsReportedAndIgnored)
{
    ::testing::internal::CaptureStderr();
    // This name has 13 characters, so it fits the field and the bind is really tried and fails.
    int rc = run("-i nosuchdevice0 -w 1 127.0.0.1");
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(printed.rfind("can't bind to interface specified, binded to default interface:: ", 0), 0u)
        << printed;
}

TEST_F(RawTracerouteRun, InterfaceNameThatDoesNotFitBindsNothingQuietly)
{
    // Exactly 16 characters: one more than the field holds.
    ::testing::internal::CaptureStderr();
    int rc = run("-i nosuchdevice0123 -w 1 127.0.0.1");
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(result_.state, "Complete");
    // Empty, in contrast to the shorter name above, whose failed bind is reported.
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(g_logged.empty());
}

} // namespace
