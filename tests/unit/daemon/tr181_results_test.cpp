// The result sets of "diagnosticsd.tr181" as an agent reads them: the
// model's output arguments and nothing of the other face, its zero rules,
// RTTimes with one entry per try, and the hop list's shape.
#include <gtest/gtest.h>

#include "built_table.h"
#include "tr181_results.h"

#include <cstring>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using diag::tr181_status;

// Collects the keys of a table for comparison with an expected set, which catches a missing field
// and an extra one alike. Being a set, it ignores the order and would count a key sent twice as
// one.
std::set<std::string> names_of(blob_attr *table)
{
    std::set<std::string> names;
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, table, rem) names.insert(blobmsg_name(pos));
    return names;
}

// Runs parallel to the words in the next test: entry i here must be spelled as words[i] there. The
// later tests loop over it to try each of these statuses.
const tr181_status kAllStatuses[] = {tr181_status::complete,
                                     tr181_status::canceled,
                                     tr181_status::cannot_resolve_host_name,
                                     tr181_status::no_route_to_host,
                                     tr181_status::internal,
                                     tr181_status::other,
                                     tr181_status::max_hop_count_exceeded};

TEST(Tr181Status, TheModelsWords)
{
    const char *words[] = {"Complete",          "Canceled",     "Error_CannotResolveHostName",
                           "Error_NoRouteToHost", "Error_Internal", "Error_Other",
                           "Error_MaxHopCountExceeded"};
    // Stops the build when an entry is added to one list and not to the other, as the loop would
    // otherwise run past the shorter one.
    static_assert(std::size(words) == std::size(kAllStatuses));
    for (std::size_t i = 0; i < std::size(words); ++i)
        EXPECT_STREQ(diag::tr181_status_text(kAllStatuses[i]), words[i]);
}

// The outcome of a run of three repetitions, so the failures are 3 - success. The value of success
// must not exceed 3, or the unsigned subtraction wraps. Target and own address differ, which shows
// whether the builder mixes them up.
diag::tr181_ping_outcome ping_of(tr181_status status, uint32_t success, uint64_t sum_us, uint32_t min_us,
                                 uint32_t max_us)
{
    return {status, 17, "r1.test", "198.51.100.6", AF_INET, "198.51.100.1", success, 3 - success,
            sum_us, min_us, max_us};
}

TEST(Tr181Ping, CarriesTheUspOutputsAndOurRunFields)
{
    built_table t;
    // Two answers of 1000 and 2000 us, hence the sum of 3000; the third repetition is the one
    // failure expected below.
    ASSERT_EQ(diag::tr181_ping_result_build(t.buf(), ping_of(tr181_status::complete, 2, 3000, 1000, 2000)), 0);
    const std::set<std::string> expected = {
        "Status", "IPAddressUsed", "SuccessCount", "FailureCount", "AverageResponseTime",
        "MinimumResponseTime", "MaximumResponseTime", "AverageResponseTimeDetailed",
        "MinimumResponseTimeDetailed", "MaximumResponseTimeDetailed", "X_DIAGNOSTICSD_RunID",
        "X_DIAGNOSTICSD_Host", "X_DIAGNOSTICSD_HostAddress", "X_DIAGNOSTICSD_ProtocolVersion"};
    // Compares the whole set, so a field that belongs to the other interface fails the test even
    // if the expected ones are all there.
    EXPECT_EQ(names_of(t.buf()->head), expected);
    EXPECT_STREQ(t.text("Status"), "Complete");
    EXPECT_STREQ(t.text("IPAddressUsed"), "198.51.100.1");
    EXPECT_EQ(t.i32("SuccessCount"), 2);
    EXPECT_EQ(t.i32("FailureCount"), 1);
    EXPECT_EQ(t.i32("X_DIAGNOSTICSD_RunID"), 17);
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_Host"), "r1.test");
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_HostAddress"), "198.51.100.6");
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_ProtocolVersion"), "IPv4");
}

TEST(Tr181Ping, TimesOverTheAnsweredRepetitionsAndZeroWithoutAny)
{
    // The columns are the inputs, then the expected average in microseconds and the three expected
    // times in milliseconds. In "to the nearest millisecond" 999 / 2 = 499.5 becomes 500 us, which
    // gives 1 ms, while the minimum of 499 us gives 0. In "three" 61399 / 3 becomes 20466 us and
    // so 20 ms, 10499 us becomes 10 ms and 30500 us becomes 31 ms.
    const struct {
        const char *what;
        uint32_t success;
        uint64_t sum_us;
        uint32_t min_us, max_us;
        uint32_t avg_us, avg_ms, min_ms, max_ms;
    } cases[] = {
        {"none answered, whatever the sums say", 0, 999999, 5, 999999, 0, 0, 0, 0},
        {"one", 1, 1500, 1500, 1500, 1500, 2, 2, 2},
        {"to the nearest millisecond", 2, 999, 499, 500, 500, 1, 0, 1},
        {"average to the nearest microsecond", 2, 2001, 1000, 1001, 1001, 1, 1, 1},
        {"three", 3, 61399, 10499, 30500, 20466, 20, 10, 31},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        built_table t;
        ASSERT_EQ(diag::tr181_ping_result_build(t.buf(),
                                                ping_of(tr181_status::complete, c.success, c.sum_us, c.min_us, c.max_us)),
                  0);
        EXPECT_EQ(t.u32("AverageResponseTimeDetailed"), c.avg_us);
        // The detailed minimum and maximum are passed through unrounded, except that without an
        // answer they are 0 whatever the record holds. The first case has 5 and 999999 there to
        // show it.
        EXPECT_EQ(t.u32("MinimumResponseTimeDetailed"), c.success ? c.min_us : 0u);
        EXPECT_EQ(t.u32("MaximumResponseTimeDetailed"), c.success ? c.max_us : 0u);
        EXPECT_EQ(t.u32("AverageResponseTime"), c.avg_ms);
        EXPECT_EQ(t.u32("MinimumResponseTime"), c.min_ms);
        EXPECT_EQ(t.u32("MaximumResponseTime"), c.max_ms);
    }
}

// "IPAddressUsed ... valid when Complete"; the run's own fields stay.
TEST(Tr181Ping, AddressUsedOnlyWhenComplete)
{
    for (tr181_status status : kAllStatuses) {
        SCOPED_TRACE(diag::tr181_status_text(status));
        built_table t;
        // No repetition is answered in any round, so the address has to depend on the status alone
        // and is shown even for a complete run that got no reply.
        ASSERT_EQ(diag::tr181_ping_result_build(t.buf(), ping_of(status, 0, 0, 0, 0)), 0);
        EXPECT_STREQ(t.text("Status"), diag::tr181_status_text(status));
        EXPECT_STREQ(t.text("IPAddressUsed"), status == tr181_status::complete ? "198.51.100.1" : "");
        EXPECT_EQ(t.i32("X_DIAGNOSTICSD_RunID"), 17);
    }
}

TEST(Tr181Ping, UnresolvedHostShowsNoFamilyAndNullTextsAreEmpty)
{
    built_table t;
    // The host never resolved, so there is no address, no family and no source address. The nulls
    // must come out as empty strings, not as missing fields, because t.text is compared with "".
    diag::tr181_ping_outcome o{tr181_status::cannot_resolve_host_name, 3, "nowhere.test", nullptr, 0, nullptr,
                               0, 0, 0, 0, 0};
    ASSERT_EQ(diag::tr181_ping_result_build(t.buf(), o), 0);
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_HostAddress"), "");
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_ProtocolVersion"), "");
    EXPECT_STREQ(t.text("IPAddressUsed"), "");
    EXPECT_EQ(t.i32("FailureCount"), 0);
}

// Agents read an unsignedInt as a signed 32-bit number.
TEST(Tr181Ping, CountsAndTimesStayWithinASignedReader)
{
    built_table t;
    // The failure count 0x80000000 is the smallest value a signed reader takes for a negative one.
    // The sum is the count times 0xffffffff, so the average is exactly 0xffffffff, and the product
    // of two 32-bit values still fits 64 bits.
    diag::tr181_ping_outcome o{tr181_status::complete, 0xffffffffu, "h", "", AF_INET6, "2001:db8::1",
                               0xffffffffu, 0x80000000u, uint64_t{0xffffffffu} * 0xffffffffu, 0xfffffffeu,
                               0xffffffffu};
    ASSERT_EQ(diag::tr181_ping_result_build(t.buf(), o), 0);
    for (const char *name : {"SuccessCount", "FailureCount", "X_DIAGNOSTICSD_RunID", "AverageResponseTimeDetailed",
                             "MinimumResponseTimeDetailed", "MaximumResponseTimeDetailed"})
        EXPECT_EQ(t.i32(name), INT32_MAX) << name;
    // The millisecond field still holds the time.
    EXPECT_EQ(t.i32("MaximumResponseTime"), 4294967);
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_ProtocolVersion"), "IPv6");
}

// ---- TraceRoute ----------------------------------------------------------

constexpr diag::tr181_try kSilent{false, 0};

// A hop whose three tries took the same time, so its RTTimes repeat one number as often as there
// are tries listed.
diag::tr181_hop answered_hop(const char *host, const char *address, uint32_t code, uint32_t rtt_us)
{
    return diag::tr181_hop{host, address, code, {{true, rtt_us}, {true, rtt_us}, {true, rtt_us}}};
}

// A hop as read back from the message. It holds copies, so it stays usable independently of the
// buffer it came from.
struct hop_read {
    std::string host, address, rttimes;
    // Stays at this value when the field is missing, which keeps an absent ErrorCode apart from a
    // real 0.
    uint32_t error_code = 12345;
    std::set<std::string> names;
};

// Reads the hop fields from a RouteHops entry and equally from the top level of a hop
// notification, where other fields stand beside them. The parser skips names that are not in the
// policy, and names_of records them.
hop_read read_hop(blob_attr *entry)
{
    static const blobmsg_policy policy[] = {{"Host", BLOBMSG_TYPE_STRING},
                                            {"HostAddress", BLOBMSG_TYPE_STRING},
                                            {"ErrorCode", BLOBMSG_TYPE_INT32},
                                            {"RTTimes", BLOBMSG_TYPE_STRING}};
    blob_attr *slots[4] = {};
    blobmsg_parse(policy, 4, slots, blobmsg_data(entry), static_cast<unsigned>(blobmsg_data_len(entry)));
    hop_read hop;
    hop.names = names_of(entry);
    // The marker keeps a missing field apart from an empty one, since an empty host is the right
    // result for a silent hop.
    hop.host = slots[0] ? blobmsg_get_string(slots[0]) : "<absent>";
    hop.address = slots[1] ? blobmsg_get_string(slots[1]) : "<absent>";
    if (slots[2])
        hop.error_code = blobmsg_get_u32(slots[2]);
    hop.rttimes = slots[3] ? blobmsg_get_string(slots[3]) : "<absent>";
    return hop;
}

std::vector<hop_read> route_hops(built_table &t)
{
    std::vector<hop_read> hops;
    blob_attr *list = t.find("RouteHops", BLOBMSG_TYPE_ARRAY);
    // An EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a vector.
    EXPECT_NE(list, nullptr);
    blob_attr *entry;
    size_t rem;
    blobmsg_for_each_attr(entry, list, rem)
    {
        // Each entry of the array must be a table of its own, or the fields could not be read by
        // name.
        EXPECT_EQ(blobmsg_type(entry), BLOBMSG_TYPE_TABLE);
        hops.push_back(read_hop(entry));
    }
    return hops;
}

// A route with the three kinds of hop the builder has to tell apart: one with a reverse name, a
// silent one, and one that answered with an error code but has no name.
struct trace_fixture {
    std::vector<diag::tr181_hop> hops = {
        answered_hop("r1.test", "198.51.100.2", 0, 800),
        {"", "", 0, {kSilent, kSilent, kSilent}},
        answered_hop("", "198.51.100.10", 3, 12345),
    };
    // The outcome refers to the fixture's hops and does not own them, so the fixture has to live
    // as long as the outcome is used.
    diag::tr181_trace_outcome outcome(tr181_status status, uint32_t tries = 3)
    {
        return {status, 9, "198.51.100.10", "198.51.100.10", AF_INET, "198.51.100.1", tries, 12345, hops};
    }
};

TEST(Tr181Trace, CarriesTheUspOutputsAndAHopTablePerHop)
{
    trace_fixture f;
    built_table t;
    ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), f.outcome(tr181_status::complete)), 0);
    const std::set<std::string> expected = {"Status",
                                            "IPAddressUsed",
                                            "ResponseTime",
                                            "RouteHops",
                                            "X_DIAGNOSTICSD_RunID",
                                            "X_DIAGNOSTICSD_Host",
                                            "X_DIAGNOSTICSD_HostAddress",
                                            "X_DIAGNOSTICSD_ProtocolVersion"};
    EXPECT_EQ(names_of(t.buf()->head), expected);
    EXPECT_STREQ(t.text("Status"), "Complete");
    EXPECT_STREQ(t.text("IPAddressUsed"), "198.51.100.1");
    // 12345 us to the nearest millisecond.
    EXPECT_EQ(t.i32("ResponseTime"), 12);
    EXPECT_EQ(t.i32("X_DIAGNOSTICSD_RunID"), 9);

    const std::vector<hop_read> hops = route_hops(t);
    // The silent hop in the middle keeps its place. Leaving it out would shift the numbers of the
    // hops behind it.
    ASSERT_EQ(hops.size(), 3u);
    const std::set<std::string> hop_names = {"Host", "HostAddress", "ErrorCode", "RTTimes"};
    for (const hop_read &hop : hops)
        EXPECT_EQ(hop.names, hop_names);
    EXPECT_EQ(hops[0].host, "r1.test");
    EXPECT_EQ(hops[0].address, "198.51.100.2");
    EXPECT_EQ(hops[0].error_code, 0u);
    // 800 us rounded to 1 ms, listed once for each of the three tries.
    EXPECT_EQ(hops[0].rttimes, "1,1,1");
    // A silent hop.
    EXPECT_EQ(hops[1].host, "");
    EXPECT_EQ(hops[1].address, "");
    EXPECT_EQ(hops[1].rttimes, "0,0,0");
    // No reverse name: the address stands in.
    EXPECT_EQ(hops[2].host, "198.51.100.10");
    EXPECT_EQ(hops[2].error_code, 3u);
    EXPECT_EQ(hops[2].rttimes, "12,12,12");
}

TEST(Tr181Trace, RTTimesListNumberOfTriesEntries)
{
    // Three rules meet in these cases. An answered try is rounded to the nearest millisecond but
    // never below 1: 0, 1 and 999 us all give 1, 1499 gives 1 and 1500 gives 2. An unanswered try
    // is 0. The number of entries follows the tries asked for, held between 1 and 3, so 0 tries
    // list one entry and 7 list three.
    const struct {
        const char *what;
        diag::tr181_hop hop;
        uint32_t tries;
        const char *rttimes;
    } cases[] = {
        {"under a millisecond is 1, never the 0 of no answer",
         {"r", "198.51.100.2", 0, {{true, 0}, {true, 1}, {true, 999}}}, 3, "1,1,1"},
        {"nearest whole millisecond above", {"r", "a", 0, {{true, 1499}, {true, 1500}, {true, 2499}}}, 3, "1,2,2"},
        {"a try without an answer is 0", {"r", "a", 0, {kSilent, {true, 7000}, kSilent}}, 3, "0,7,0"},
        {"tries not sent are listed as unanswered", {"r", "a", 0, {{true, 3000}, kSilent, kSilent}}, 3, "3,0,0"},
        {"one try", {"r", "a", 0, {{true, 3000}, {true, 9000}, {true, 9000}}}, 1, "3"},
        {"two tries", {"r", "a", 0, {{true, 3000}, {true, 9000}, {true, 9000}}}, 2, "3,9"},
        {"never fewer than one", {"r", "a", 0, {{true, 3000}, {true, 9000}, {true, 9000}}}, 0, "3"},
        {"never more than three", {"r", "a", 0, {{true, 3000}, {true, 9000}, {true, 9000}}}, 7, "3,9,9"},
        {"the longest wait a try can have", {"r", "a", 0, {{true, 60000000}, kSilent, kSilent}}, 3, "60000,0,0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[64];
        // The return value is the length of the text without its terminating null, for example 5
        // for "1,1,1".
        EXPECT_EQ(diag::tr181_rttimes_format(c.hop, c.tries, out, sizeof out), static_cast<int>(std::strlen(c.rttimes)));
        EXPECT_STREQ(out, c.rttimes);

        // The same hop goes through the full result as well, so the table is shown to use the same
        // text as the formatter.
        built_table t;
        diag::tr181_trace_outcome o{tr181_status::complete, 1, "h", "a", AF_INET, "s", c.tries, 1000,
                                    std::span<const diag::tr181_hop>(&c.hop, 1)};
        ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), o), 0);
        const std::vector<hop_read> hops = route_hops(t);
        ASSERT_EQ(hops.size(), 1u);
        EXPECT_EQ(hops[0].rttimes, c.rttimes);
    }
}

// A hop's fields are those of its answer: without one, nothing of the
// record leaks out, whatever the record holds beyond the tries listed.
TEST(Tr181Trace, HopWithoutAnAnswerWithinItsTriesShowsNoAnswerer)
{
    // The third try has an answer, but the outcome below lists two tries. The hop then counts as
    // silent, and its name, address and error code 3 must not appear.
    const diag::tr181_hop hop{"r9.test", "198.51.100.9", 3, {kSilent, kSilent, {true, 5000}}};
    built_table t;
    diag::tr181_trace_outcome o{tr181_status::complete, 1, "h", "a", AF_INET, "s", 2, 1000,
                                std::span<const diag::tr181_hop>(&hop, 1)};
    ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), o), 0);
    const std::vector<hop_read> hops = route_hops(t);
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].host, "");
    EXPECT_EQ(hops[0].address, "");
    EXPECT_EQ(hops[0].error_code, 0u);
    EXPECT_EQ(hops[0].rttimes, "0,0");
}

// "If a route could not be determined" the time is 0 and the list empty;
// a canceled trace keeps what it had found.
TEST(Tr181Trace, RouteOnlyWhenDetermined)
{
    for (tr181_status status : kAllStatuses) {
        SCOPED_TRACE(diag::tr181_status_text(status));
        // Built anew for each status with the same three hops and the same time, so whatever is
        // missing from the output was withheld because of the status.
        trace_fixture f;
        built_table t;
        ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), f.outcome(status)), 0);
        const bool complete = status == tr181_status::complete;
        // A node on the way that had no route: the path up to it.
        const bool keeps = complete || status == tr181_status::canceled || status == tr181_status::no_route_to_host;
        // The time belongs to a target that was reached, so a canceled trace reports 0 even though
        // it keeps its hops.
        EXPECT_EQ(t.i32("ResponseTime"), complete ? 12 : 0);
        // The list is emptied for the remaining statuses, including the one for exceeding the hop
        // count.
        EXPECT_EQ(route_hops(t).size(), keeps ? 3u : 0u);
        EXPECT_STREQ(t.text("IPAddressUsed"), complete ? "198.51.100.1" : "");
    }
}

TEST(Tr181Trace, ResponseTimeUnderAMillisecondIsNoLostRoute)
{
    trace_fixture f;
    built_table t;
    diag::tr181_trace_outcome o = f.outcome(tr181_status::complete);
    // 40 us would round to 0, which is the value for a route that was not determined. The result
    // has to be 1, by the same rule as in RTTimes.
    o.response_time_us = 40;
    ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), o), 0);
    EXPECT_EQ(t.i32("ResponseTime"), 1);
}

TEST(Tr181Trace, NoMoreHopsThanTheLargestMaxHopCount)
{
    // Six hops beyond the limit, each of them answered, so the cut comes from the limit and not
    // from silent hops being dropped.
    std::vector<diag::tr181_hop> many(diag::kTr181MaxHopCount + 6, answered_hop("r", "198.51.100.2", 0, 1000));
    built_table t;
    diag::tr181_trace_outcome o{tr181_status::complete, 1, "h", "a", AF_INET, "s", 3, 1000, many};
    ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), o), 0);
    EXPECT_EQ(route_hops(t).size(), diag::kTr181MaxHopCount);
}

TEST(Tr181Trace, NoHopsIsAnEmptyArray)
{
    built_table t;
    diag::tr181_trace_outcome o{tr181_status::complete, 1, "h", "a", AF_INET6, "s", 3, 1000, {}};
    ASSERT_EQ(diag::tr181_trace_result_build(t.buf(), o), 0);
    // The array has to be present though it is empty: route_hops also fails the test when it finds
    // no "RouteHops" at all.
    EXPECT_TRUE(route_hops(t).empty());
    EXPECT_STREQ(t.text("X_DIAGNOSTICSD_ProtocolVersion"), "IPv6");
}

// ---- Progress ------------------------------------------------------------

TEST(Tr181Progress, ProbeCarriesItsRunAndATimeOnlyForAReply)
{
    // The last column is the expected time, not the input. All three probes are built with 812 us,
    // so the zeros for "NoReply" and "Error" show that the builder discards a time that came
    // without a reply.
    const struct {
        diag::tr181_probe_status status;
        const char *word;
        uint32_t rtt_us;
    } cases[] = {{diag::tr181_probe_status::reply, "Reply", 812},
                 {diag::tr181_probe_status::no_reply, "NoReply", 0},
                 {diag::tr181_probe_status::error, "Error", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        built_table t;
        ASSERT_EQ(diag::tr181_probe_progress_build(t.buf(), {5, "server.test", 2, c.status, "198.51.100.6", 812}), 0);
        EXPECT_EQ(names_of(t.buf()->head),
                  (std::set<std::string>{"X_DIAGNOSTICSD_RunID", "X_DIAGNOSTICSD_Host", "Repetition", "Status",
                                         "HostAddress", "ResponseTimeDetailed"}));
        EXPECT_EQ(t.i32("X_DIAGNOSTICSD_RunID"), 5);
        EXPECT_STREQ(t.text("X_DIAGNOSTICSD_Host"), "server.test");
        EXPECT_EQ(t.i32("Repetition"), 2);
        EXPECT_STREQ(t.text("Status"), c.word);
        // The address is reported for all three statuses, unlike the time.
        EXPECT_STREQ(t.text("HostAddress"), "198.51.100.6");
        EXPECT_EQ(t.u32("ResponseTimeDetailed"), c.rtt_us);
    }
}

// The hop notification and the set's RouteHops entry are the same fields;
// the run's Host beside them is the target's name, never the hop's.
TEST(Tr181Progress, HopIsTheSetsEntryWithItsRunAndNumber)
{
    trace_fixture f;
    built_table set;
    // Two tries are used here and again for the notifications, since a different number would
    // change RTTimes and, for some hops, whether the answerer is shown.
    ASSERT_EQ(diag::tr181_trace_result_build(set.buf(), f.outcome(tr181_status::complete, 2)), 0);
    const std::vector<hop_read> entries = route_hops(set);
    ASSERT_EQ(entries.size(), f.hops.size());
    for (std::size_t i = 0; i < f.hops.size(); ++i) {
        SCOPED_TRACE(i);
        built_table t;
        // Hops are numbered from 1, so index 0 of the list is hop 1.
        ASSERT_EQ(diag::tr181_hop_progress_build(t.buf(), 9, "server.test", static_cast<uint32_t>(i + 1), f.hops[i], 2),
                  0);
        EXPECT_EQ(t.i32("X_DIAGNOSTICSD_RunID"), 9);
        EXPECT_STREQ(t.text("X_DIAGNOSTICSD_Host"), "server.test");
        EXPECT_EQ(t.u32("HopNumber"), i + 1);
        // The hop's own "Host" and the run's "X_DIAGNOSTICSD_Host" lie side by side at this level.
        // Reading by exact name keeps them apart, and comparing with the set's entry would reveal
        // a swap.
        const hop_read hop = read_hop(t.buf()->head);
        EXPECT_EQ(hop.host, entries[i].host);
        EXPECT_EQ(hop.address, entries[i].address);
        EXPECT_EQ(hop.error_code, entries[i].error_code);
        EXPECT_EQ(hop.rttimes, entries[i].rttimes);
        // The three extra fields are the run's ID, the run's host and the hop number. A fourth
        // would fail the test.
        EXPECT_EQ(hop.names.size(), entries[i].names.size() + 3);
    }
}

} // namespace
