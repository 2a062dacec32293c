// The result sets as bus messages: the TR-181 names with the types an agent
// reads, times rounded the one way, and the hop list of a trace.
#include <gtest/gtest.h>

#include "built_table.h"
#include "results.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// The conversions of times, codes and counts are tested alone first, then as they come out of the
// ping and trace builders, whose messages are read back field by field. times_of() feeds samples
// through ping_times_add, as totals are not set by hand. three_hops() makes a report whose record
// and details disagree on purpose, so the trace tests show which of the two a field is taken from;
// tests for other outcomes start from it and change what they are about.
diag::ping_times times_of(std::initializer_list<uint32_t> elapsed)
{
    diag::ping_times t{};
    for (uint32_t us : elapsed)
        diag::ping_times_add(t, us);
    return t;
}

// Each try is rounded to the nearest millisecond, halves up, but never below 1, since 0 stands for
// no answer: 1499 us gives 1, 1500 gives 2, 1 gives 1 and 12345 gives 12. The longest wait,
// INT32_MAX milliseconds, only fits as microseconds in 64 bits.
TEST(Conversions, RoundTripTimesPerTry)
{
    using diag::kTryUnanswered;
    struct {
        const char *what;
        std::vector<int64_t> tries_us;
        const char *rttimes;
    } cases[] = {
        {"answered at once", {0}, "1"},
        {"under a millisecond is 1, never the 0 of no answer", {1, 499, 999}, "1,1,1"},
        {"nearest whole millisecond above", {1499, 1500, 2499}, "1,2,2"},
        {"a silent hop", {kTryUnanswered, kTryUnanswered, kTryUnanswered}, "0,0,0"},
        {"answered at the last try", {kTryUnanswered, kTryUnanswered, 12345}, "0,0,12"},
        {"the longest wait a try can have", {int64_t{INT32_MAX} * 1000}, "2147483647"},
        {"no try sent", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[64];
        int n = diag::rttimes_format(c.tries_us, out, sizeof out);
        EXPECT_STREQ(out, c.rttimes);
        // The length returned leaves out the terminator; an empty list of tries is no error and
        // gives 0.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.rttimes)));
    }
}

TEST(Conversions, RoundTripTimesThatDoNotFitLeaveTheFieldEmpty)
{
    // Two tries of 100 ms make "100,100", 7 characters and a terminator, so the buffer of 7 is one
    // byte short. The text is dropped whole: cut to "100,10" it would read as a valid but wrong
    // time.
    const int64_t tries[] = {100000, 100000};
    // Filled beforehand, so the empty string expected below proves that the failure cleared it.
    char out[7] = "junk";
    EXPECT_EQ(diag::rttimes_format(tries, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    char exact[8];
    EXPECT_EQ(diag::rttimes_format(tries, exact, sizeof exact), 7); // "100,100"
}

TEST(Conversions, FieldsOfTheModel)
{
    // ErrorCode is the ICMP code: time exceeded in transit 0, port unreachable 3.
    EXPECT_EQ(diag::hop_error_code(true, 0), 0u);
    EXPECT_EQ(diag::hop_error_code(true, 3), 3u);
    // Without an answer the code has no meaning and is not passed on, whatever it holds.
    EXPECT_EQ(diag::hop_error_code(false, 3), 0u);

    // Values are clamped, not wrapped: below 0 becomes 0 and INT32_MAX + 1 becomes INT32_MAX. The
    // messages are read as signed 32-bit numbers, where anything larger would show as negative.
    struct {
        int64_t value;
        uint32_t field;
    } numbers[] = {{-1, 0}, {INT32_MIN, 0}, {0, 0}, {15, 15}, {INT32_MAX, INT32_MAX},
                   {int64_t{INT32_MAX} + 1, INT32_MAX}};
    for (const auto &c : numbers)
        EXPECT_EQ(diag::unsigned_field(c.value), c.field) << c.value;

    EXPECT_TRUE(diag::send_error_is_no_route(ENETUNREACH));
    EXPECT_TRUE(diag::send_error_is_no_route(EHOSTUNREACH));
    // A send refused for another reason, or no error at all, must not be shown as a missing route.
    EXPECT_FALSE(diag::send_error_is_no_route(EPERM));
    EXPECT_FALSE(diag::send_error_is_no_route(0));

    EXPECT_STREQ(diag::protocol_version(AF_INET), "IPv4");
    EXPECT_STREQ(diag::protocol_version(AF_INET6), "IPv6");
}

TEST(PingResults, ArgumentsCountersAndHowTheRunWasMade)
{
    built_table t;
    // In order: how the run ended, host, repetitions, block size, successes, failures, times,
    // family and source address.
    diag::ping_result r{diag::ping_end::probed, "host with text", 3, 1472, 2, 1, times_of({900}),
                        AF_INET, "198.51.100.1"};
    ASSERT_EQ(diag::results_ping_build(t.buf(), r), 0);
    EXPECT_STREQ(t.text("Host"), "host with text");
    EXPECT_EQ(t.i32("NumberOfRepetitions"), 3);
    EXPECT_EQ(t.i32("DataBlockSize"), 1472);
    EXPECT_EQ(t.i32("SuccessCount"), 2);
    EXPECT_EQ(t.i32("FailureCount"), 1);
    // The result above names no wait, so the 3000 ms are the code's own value for ping.
    EXPECT_EQ(t.i32("Timeout"), 3000);
    EXPECT_STREQ(t.text("ProtocolVersion"), "IPv4");
    EXPECT_STREQ(t.text("IPAddressUsed"), "198.51.100.1");
}

TEST(PingResults, NothingSentLeavesTheAddressEmptyAndNegativeCountsShowAsZero)
{
    built_table t;
    // The -2 is shown as 0, and the null source must come out as an empty string that is present
    // in the message, not as a field left out.
    diag::ping_result r{diag::ping_end::no_probe, "h", -2, 0, 0, 0, {}, AF_INET6, nullptr};
    ASSERT_EQ(diag::results_ping_build(t.buf(), r), 0);
    EXPECT_STREQ(t.text("DiagnosticsState"), "Error_Other");
    EXPECT_EQ(t.i32("NumberOfRepetitions"), 0);
    EXPECT_STREQ(t.text("IPAddressUsed"), "");
    EXPECT_STREQ(t.text("ProtocolVersion"), "IPv6");
}

// Milliseconds are rounded to the nearest with no lower limit of 1, unlike the times per try: 499
// us shows as 0 and 500 as 1. For 20400, 10499 and 30500 the sum is 61399, the average 20466 us,
// and the milliseconds are 20, 10 and 31.
TEST(PingResults, TimesOverAnsweredProbesRoundedToWholeMilliseconds)
{
    struct {
        const char *what;
        diag::ping_times times;
        // The average in milliseconds is taken from the average already rounded to microseconds:
        // 499 and 500 give 499.5, which becomes 500 us and then 1 ms. Rounding 499.5 us straight
        // to milliseconds would give 0.
        uint32_t avg_us, min_us, max_us, avg_ms, min_ms, max_ms;
    } cases[] = {
        {"none answered", times_of({}), 0, 0, 0, 0, 0, 0},
        {"one", times_of({1500}), 1500, 1500, 1500, 2, 2, 2},
        {"below half a millisecond", times_of({499, 500}), 500, 499, 500, 1, 0, 1},
        {"average rounds to the nearest microsecond", times_of({1000, 1001}), 1001, 1000, 1001, 1,
         1, 1},
        {"order does not matter", times_of({20400, 10499, 30500}), 20466, 10499, 30500, 20, 10, 31},
        {"the largest wait", times_of({3000000, 3000000}), 3000000, 3000000, 3000000, 3000, 3000,
         3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        built_table t;
        // The counters stay at 0 although samples are given: the averages must divide by the
        // number of samples held in the times, not by the success count.
        diag::ping_result r{diag::ping_end::probed, "h", 3, 0, 0, 0, c.times, AF_INET, nullptr};
        ASSERT_EQ(diag::results_ping_build(t.buf(), r), 0);
        EXPECT_EQ(t.i32("AverageResponseTimeDetailed"), static_cast<int32_t>(c.avg_us));
        EXPECT_EQ(t.i32("MinimumResponseTimeDetailed"), static_cast<int32_t>(c.min_us));
        EXPECT_EQ(t.i32("MaximumResponseTimeDetailed"), static_cast<int32_t>(c.max_us));
        EXPECT_EQ(t.i32("AverageResponseTime"), static_cast<int32_t>(c.avg_ms));
        EXPECT_EQ(t.i32("MinimumResponseTime"), static_cast<int32_t>(c.min_ms));
        EXPECT_EQ(t.i32("MaximumResponseTime"), static_cast<int32_t>(c.max_ms));
    }
}

diag::tracert_run run_for(const char *host)
{
    // Only the host varies; the wait is 2 s, with 3 tries, a data block of 40 and at most 15 hops.
    return diag::tracert_run{host, 2, 3, 40, 15};
}

// The engine's record keeps what the status file shows (ICMP types, waits
// in seconds, a silent hop repeating the type before it); the details carry
// what the set is made of.
struct hop_fixture {
    const char *name, *address;
    int legacy_type;
    const char *legacy_rtt;
    // Each try is {answered, elapsed microseconds, ICMP type, ICMP code}.
    std::vector<diag::handover_try> tries;
};

diag::tracert_report three_hops()
{
    // The second hop's record says "5,5,5" though none of its tries was answered, and the third's
    // says "5,12" though its first try was silent. A builder that read the record would show these
    // in place of "0,0,0" and "0,12".
    const hop_fixture hops[] = {
        {"r1.test", "198.51.100.1", 11, "1", {{true, 850, 11, 0}}},
        {"", "", 11, "5,5,5", {{false, 0, 0, 0}, {false, 0, 0, 0}, {false, 0, 0, 0}}},
        {"server.test", "198.51.100.3", 3, "5,12", {{false, 0, 0, 0}, {true, 12345, 3, 3}}},
    };
    diag::tracert_report r{};
    std::snprintf(r.state, sizeof r.state, "Complete");
    std::snprintf(r.source, sizeof r.source, "198.51.100.9");
    r.response_time = 7;
    r.hop_count = 3;
    for (int i = 0; i < 3; ++i) {
        route_hop &hop = r.hops[i];
        std::snprintf(hop.hophost, sizeof hop.hophost, "%s", hops[i].name);
        std::snprintf(hop.hophost_address, sizeof hop.hophost_address, "%s", hops[i].address);
        hop.hophost_err_code = hops[i].legacy_type;
        std::snprintf(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time, "%s", hops[i].legacy_rtt);
        diag::handover_hop_detail &detail = r.details[i];
        // The count says how many tries were made; a zeroed entry within it is a silent try, not a
        // missing one.
        detail.tries_sent = static_cast<int32_t>(hops[i].tries.size());
        for (std::size_t k = 0; k < hops[i].tries.size(); ++k)
            detail.tries[k] = hops[i].tries[k];
        std::snprintf(detail.address, sizeof detail.address, "%s", hops[i].address);
    }
    return r;
}

// A result the status file does not hold says so, in both sets.
TEST(Results, StatusFileWrittenIsABooleanInBothSets)
{
    for (bool written : {true, false}) {
        SCOPED_TRACE(written);
        built_table ping;
        diag::ping_result r{diag::ping_end::probed, "h", 1, 0, 1, 0, times_of({10}), AF_INET, nullptr};
        r.status_file_written = written;
        ASSERT_EQ(diag::results_ping_build(ping.buf(), r), 0);
        blob_attr *flag = ping.find("StatusFileWritten", BLOBMSG_TYPE_BOOL);
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(blobmsg_get_bool(flag), written);

        built_table trace;
        diag::tracert_report report{};
        diag::tracert_report_without_result(&report, "Complete");
        // Set after the call above, so that nothing the call does to the report can decide the
        // outcome.
        report.status_file_written = written;
        ASSERT_EQ(diag::results_tracert_build(trace.buf(), run_for("h"), report), 0);
        flag = trace.find("StatusFileWritten", BLOBMSG_TYPE_BOOL);
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(blobmsg_get_bool(flag), written);
    }
}

TEST(TracertResults, HopsInOrderWithCodesAndTimesOfTheModel)
{
    built_table t;
    ASSERT_EQ(diag::results_tracert_build(t.buf(), run_for("server.test"), three_hops()), 0);
    EXPECT_STREQ(t.text("DiagnosticsState"), "Complete");
    EXPECT_STREQ(t.text("Host"), "server.test");
    EXPECT_STREQ(t.text("IPAddressUsed"), "198.51.100.9");
    EXPECT_EQ(t.i32("ResponseTime"), 7);
    EXPECT_EQ(t.i32("RouteHopsNumberOfEntries"), 3);

    blob_attr *list = t.find("RouteHops", BLOBMSG_TYPE_ARRAY);
    ASSERT_NE(list, nullptr);
    static const blobmsg_policy hop_policy[] = {
        {"Host", BLOBMSG_TYPE_STRING},
        {"HostAddress", BLOBMSG_TYPE_STRING},
        {"ErrorCode", BLOBMSG_TYPE_INT32},
        {"RTTimes", BLOBMSG_TYPE_STRING},
    };
    // The first hop tells type from code: its type is 11, its code 0, and 0 is expected. The last
    // could not, as both are 3. The silent hop shows 0 although its record still carries an 11.
    struct {
        const char *host, *address;
        int32_t code;
        const char *rttimes;
    } want[] = {
        {"r1.test", "198.51.100.1", 0, "1"},
        {"", "", 0, "0,0,0"},
        {"server.test", "198.51.100.3", 3, "0,12"},
    };
    int i = 0;
    blob_attr *hop;
    size_t rem;
    blobmsg_for_each_attr(hop, list, rem)
    {
        // Stops before want is read past its end; the count after the loop catches a list that is
        // too short.
        ASSERT_LT(i, 3);
        SCOPED_TRACE(i + 1);
        ASSERT_EQ(blobmsg_type(hop), BLOBMSG_TYPE_TABLE);
        blob_attr *f[4] = {};
        blobmsg_parse(hop_policy, 4, f, blobmsg_data(hop), blobmsg_data_len(hop));
        ASSERT_TRUE(f[0] && f[1] && f[2] && f[3]);
        EXPECT_STREQ(blobmsg_get_string(f[0]), want[i].host);
        EXPECT_STREQ(blobmsg_get_string(f[1]), want[i].address);
        // blobmsg hands 32-bit values out unsigned; the cast gives back the sign.
        EXPECT_EQ(static_cast<int32_t>(blobmsg_get_u32(f[2])), want[i].code);
        EXPECT_STREQ(blobmsg_get_string(f[3]), want[i].rttimes);
        ++i;
    }
    // Compared with the entries really walked, as the announced number is a separate field and
    // could differ.
    EXPECT_EQ(i, 3);
}

// An error of the send that means no route replaces whatever state the engine gave, even one that
// blames the host name. With EPERM, or with 0 for no error, the engine's word stands.
TEST(TracertResults, ProbesThatCouldNotLeaveForWantOfARoute)
{
    struct {
        const char *engine_state;
        int32_t send_error;
        const char *state;
    } cases[] = {
        {"Error_Internal", ENETUNREACH, "Error_NoRouteToHost"},
        {"Error_CannotResolveHostName", EHOSTUNREACH, "Error_NoRouteToHost"},
        {"Error_Internal", EPERM, "Error_Internal"},
        {"Error_CannotResolveHostName", 0, "Error_CannotResolveHostName"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.engine_state);
        diag::tracert_report r{};
        std::snprintf(r.state, sizeof r.state, "%s", c.engine_state);
        r.send_error = c.send_error;
        built_table t;
        ASSERT_EQ(diag::results_tracert_build(t.buf(), run_for("h"), r), 0);
        EXPECT_STREQ(t.text("DiagnosticsState"), c.state);
        EXPECT_STREQ(t.text("IPAddressUsed"), "");
        EXPECT_EQ(t.i32("RouteHopsNumberOfEntries"), 0);
    }
}

// Counts the entries really in the list, to be held against RouteHopsNumberOfEntries. EXPECT is
// used because ASSERT needs a function that returns nothing.
int hops_listed(built_table &t)
{
    blob_attr *list = t.find("RouteHops", BLOBMSG_TYPE_ARRAY);
    EXPECT_NE(list, nullptr);
    int n = 0;
    blob_attr *hop;
    size_t rem;
    blobmsg_for_each_attr(hop, list, rem) ++n;
    return n;
}

TEST(TracertResults, HowTheRunWasMade)
{
    struct {
        const char *what;
        diag::tracert_run run;
        // The wait goes from seconds to milliseconds and is then clamped: 5 gives 5000, -1 gives
        // 0, and INT32_MAX seconds, whose product needs more than 32 bits, gives INT32_MAX.
        int32_t timeout_ms;
    } cases[] = {
        {"the default wait", {"h", 5, 3, 40, 15}, 5000},
        {"a wait refused by the engine shows as 0", {"h", -1, 3, 40, 15}, 0},
        {"a wait beyond what a field holds", {"h", INT32_MAX, 3, 40, 15}, INT32_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        built_table t;
        ASSERT_EQ(diag::results_tracert_build(t.buf(), c.run, three_hops()), 0);
        EXPECT_EQ(t.i32("Timeout"), c.timeout_ms);
        EXPECT_EQ(t.i32("NumberOfTries"), 3);
        EXPECT_EQ(t.i32("DataBlockSize"), 40);
        EXPECT_EQ(t.i32("MaxHopCount"), 15);
        // The run names no protocol; this follows from the addresses in three_hops().
        EXPECT_STREQ(t.text("ProtocolVersion"), "IPv4");
    }
}

TEST(TracertResults, HopLimitReachedIsARouteNotDetermined)
{
    diag::tracert_report r = three_hops();
    // The report still holds three hops and, below, a time of 15000. Neither may reach the
    // message, because the state says that the route was not determined.
    std::snprintf(r.state, sizeof r.state, "Error_MaxHopCountExceeded");
    r.response_time = 15000;
    built_table t;
    ASSERT_EQ(diag::results_tracert_build(t.buf(), run_for("loop.test"), r), 0);
    EXPECT_STREQ(t.text("DiagnosticsState"), "Error_MaxHopCountExceeded");
    EXPECT_EQ(t.i32("ResponseTime"), 0);
    EXPECT_EQ(t.i32("RouteHopsNumberOfEntries"), 0);
    EXPECT_EQ(hops_listed(t), 0);
}

TEST(TracertResults, ReportsWithoutAResult)
{
    for (const char *state : {"Canceled", "Error_Internal"}) {
        SCOPED_TRACE(state);
        // Starts from a full report, so the empty list expected below shows that the old hops were
        // really dropped.
        diag::tracert_report r = three_hops();
        diag::tracert_report_without_result(&r, state);
        built_table t;
        ASSERT_EQ(diag::results_tracert_build(t.buf(), run_for("old.test"), r), 0);
        EXPECT_STREQ(t.text("DiagnosticsState"), state);
        // The host comes from the run, not from the report, and so outlives the reset.
        EXPECT_STREQ(t.text("Host"), "old.test");
        EXPECT_EQ(t.i32("RouteHopsNumberOfEntries"), 0);
        EXPECT_EQ(hops_listed(t), 0);
    }
}

TEST(TracertResults, EmptyStateWordIsAnInternalError)
{
    diag::tracert_report r = three_hops();
    // Stands for a report whose state was never filled in; an empty word must not reach the
    // reader.
    r.state[0] = '\0';
    built_table t;
    ASSERT_EQ(diag::results_tracert_build(t.buf(), run_for("h"), r), 0);
    EXPECT_STREQ(t.text("DiagnosticsState"), "Error_Internal");
}

TEST(TracertResults, HopCountIsBoundedByTheArray)
{
    // One below and one above the valid range: -1 lists nothing, and a count past the array lists
    // just kHandoverMaxHops, so nothing is read beyond it. Hops after the third are zeroed and
    // listed as empty entries.
    for (int32_t count : {-1, diag::kHandoverMaxHops + 1}) {
        diag::tracert_report r = three_hops();
        r.hop_count = count;
        built_table t;
        ASSERT_EQ(diag::results_tracert_build(t.buf(), run_for("h"), r), 0);
        int expected = count < 0 ? 0 : diag::kHandoverMaxHops;
        EXPECT_EQ(t.i32("RouteHopsNumberOfEntries"), expected);
        EXPECT_EQ(hops_listed(t), expected);
    }
}

TEST(Results, NothingIsSentWithoutAConnection)
{
    diag::ping_result r{diag::ping_end::probed, "h", 1, 0, 1, 0, times_of({10}), AF_INET, nullptr};
    // With no bus context both calls return this status, which callers can tell from a result that
    // was sent.
    EXPECT_EQ(diag::results_ping_send(nullptr, nullptr, r), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(diag::results_tracert_send(nullptr, nullptr, run_for("h"), three_hops()), UBUS_STATUS_NOT_FOUND);
}

} // namespace
