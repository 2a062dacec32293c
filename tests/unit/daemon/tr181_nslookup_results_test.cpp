// One repetition's row from its A and AAAA replies, as the model names the
// outcomes, and the set and progress tables built from the rows.
#include <gtest/gtest.h>

#include "built_table.h"
#include "tr181_nslookup_results.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

using diag::dns_reply;
using diag::tr181_answer_type;
using diag::tr181_lookup_status;

// Passed to each combine call and expected back in the row, including the rows of queries nobody
// answered.
constexpr const char *kServer = "203.0.113.53";

// A query that ended without a response has a status and nothing else: name, addresses and time
// stay zero.
dns_reply no_response(int status)
{
    dns_reply r{};
    r.status = status;
    return r;
}

// An answered query, with its time in microseconds while the row reports milliseconds. With no
// addresses and rcode 0 it is a reply that the name exists but has no record of that type.
dns_reply response(int rcode, bool aa, int64_t us, std::vector<const char *> addresses = {},
                   const char *name = "www.zone.test")
{
    dns_reply r{};
    r.status = DIAG_QUERY_ANSWERED;
    r.response_us = us;
    r.answer.rcode = rcode;
    r.answer.authoritative = aa;
    std::snprintf(r.answer.name, sizeof r.answer.name, "%s", name);
    for (const char *text : addresses) {
        // Takes the next free slot and counts it in the same step, so the addresses keep the order
        // of the list.
        diag::dns_address &a = r.answer.addresses[r.answer.address_count++];
        a.family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
        inet_pton(a.family, text, a.bytes);
    }
    // Seen equals stored, meaning a reply from which no address was dropped.
    r.answer.addresses_seen = r.answer.address_count;
    return r;
}

// These replies are built once at start-up, in the order written, and shared by the tests as
// constants.
const dns_reply kTimedOut = no_response(DIAG_QUERY_TIMED_OUT);
const dns_reply kUnreachable = no_response(DIAG_QUERY_UNREACHABLE);
const dns_reply kFailed = no_response(DIAG_QUERY_FAILED);
// Its own name differs from the others so that a row shows which reply the returned host name came
// from.
const dns_reply kNxDomain = response(diag::kDnsRcodeNxDomain, true, 900, {}, "nope.zone.test");
const dns_reply kNoData = response(0, true, 700);
// After the other response: the row's time is the first response's.
const dns_reply kLateNoData = response(0, true, 9000);
const dns_reply kServFail = response(diag::kDnsRcodeServFail, false, 800, {}, "www.zone.test");
const dns_reply kRefused = response(diag::kDnsRcodeRefused, false, 800, {}, "www.zone.test");
// A reply that could not be read has a time, because something did arrive, but no name.
const dns_reply kMalformed = [] {
    dns_reply r = response(diag::kDnsRcodeMalformed, false, 500, {}, "");
    return r;
}();

// The two replies of one repetition, followed by the row that combining them must give.
struct row_case {
    const char *name;
    dns_reply a;
    dns_reply aaaa;
    tr181_lookup_status status;
    tr181_answer_type type;
    const char *host_name_returned;
    const char *ip_addresses;
    uint32_t response_time_ms;
};

std::vector<row_case> row_cases()
{
    // The times are chosen for rounding and for telling the first response from the later one:
    // 1600 us gives 2 ms, and 2400 us is never the earlier of a pair.
    const dns_reply a_aa = response(0, true, 1600, {"203.0.113.9"});
    const dns_reply aaaa_aa = response(0, true, 2400, {"2001:db8::9"});
    // 300 us would round to 0, but the row must show 1, since 0 is what a row without any response
    // shows.
    const dns_reply a_cached = response(0, false, 300, {"203.0.113.9"});
    // Together the cases fix an order of precedence. Addresses from either query make a success;
    // next comes a reply saying there is no such name or no data; then any other response, giving
    // "other". Without a response, an unreachable server wins over silence, and silence gives a
    // timeout. The time is that of the earlier response: "ipv4_only" pairs 1600 us with 700 us, so
    // 1 ms is expected.
    return {
        {"both_authoritative", a_aa, aaaa_aa, tr181_lookup_status::success, tr181_answer_type::authoritative,
         "www.zone.test", "203.0.113.9,2001:db8::9", 2},
        {"ipv4_only", a_aa, kNoData, tr181_lookup_status::success, tr181_answer_type::authoritative,
         "www.zone.test", "203.0.113.9", 1},
        {"ipv6_only", kNoData, aaaa_aa, tr181_lookup_status::success, tr181_answer_type::authoritative,
         "www.zone.test", "2001:db8::9", 1},
        // One response without AA among those with addresses: not authoritative.
        {"one_from_a_cache", a_cached, aaaa_aa, tr181_lookup_status::success,
         tr181_answer_type::non_authoritative, "www.zone.test", "203.0.113.9,2001:db8::9", 1},
        {"aaaa_silent", a_aa, kTimedOut, tr181_lookup_status::success, tr181_answer_type::authoritative,
         "www.zone.test", "203.0.113.9", 2},
        {"cname_target", response(0, true, 1000, {"203.0.113.9"}, "target.zone.test"), kNoData,
         tr181_lookup_status::success, tr181_answer_type::authoritative, "target.zone.test", "203.0.113.9", 1},
        {"nxdomain", kNxDomain, kNxDomain, tr181_lookup_status::host_name_not_resolved, tr181_answer_type::none,
         "nope.zone.test", "", 1},
        {"nodata_both", kNoData, kNoData, tr181_lookup_status::host_name_not_resolved, tr181_answer_type::none,
         "www.zone.test", "", 1},
        // A definite "no such name" wins over a failed answer of the other.
        {"servfail_and_nxdomain", kServFail, kNxDomain, tr181_lookup_status::host_name_not_resolved,
         tr181_answer_type::none, "www.zone.test", "", 1},
        {"servfail", kServFail, kServFail, tr181_lookup_status::other, tr181_answer_type::none, "www.zone.test",
         "", 1},
        {"refused", kRefused, kRefused, tr181_lookup_status::other, tr181_answer_type::none, "www.zone.test", "", 1},
        {"malformed", kMalformed, kTimedOut, tr181_lookup_status::other, tr181_answer_type::none, "", "", 1},
        {"silent", kTimedOut, kTimedOut, tr181_lookup_status::timeout, tr181_answer_type::none, "", "", 0},
        {"port_closed", kUnreachable, kUnreachable, tr181_lookup_status::dns_server_not_available,
         tr181_answer_type::none, "", "", 0},
        {"unreachable_and_silent", kTimedOut, kUnreachable, tr181_lookup_status::dns_server_not_available,
         tr181_answer_type::none, "", "", 0},
        {"nothing_sent", kFailed, kFailed, tr181_lookup_status::other, tr181_answer_type::none, "", "", 0},
        // A response is a response even when the other query was not sent.
        {"nxdomain_and_not_sent", kNxDomain, kFailed, tr181_lookup_status::host_name_not_resolved,
         tr181_answer_type::none, "nope.zone.test", "", 1},
    };
}

TEST(Tr181LookupRow, OutcomeOfBothQueries)
{
    for (const row_case &c : row_cases()) {
        SCOPED_TRACE(c.name);
        // The A reply comes first and the AAAA reply second. The order shows in the row, since
        // IPv4 addresses lead the list.
        diag::tr181_lookup_result row = diag::tr181_lookup_combine(c.a, c.aaaa, kServer);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.answer_type, c.type);
        EXPECT_STREQ(row.host_name_returned, c.host_name_returned);
        EXPECT_STREQ(row.ip_addresses, c.ip_addresses);
        // Expected in each case, so a row without a response still names the server that was
        // asked.
        EXPECT_STREQ(row.dns_server_ip, kServer);
        EXPECT_EQ(row.response_time_ms, c.response_time_ms);
    }
}

// Eighteen addresses compete for ten places: all eight IPv4 ones fit, and two of the ten IPv6 ones
// fill the rest.
TEST(Tr181LookupRow, AtMostTenAddressesIpv4First)
{
    std::vector<std::string> v4, v6;
    for (int i = 0; i < 8; ++i)
        v4.push_back("203.0.113." + std::to_string(100 + i));
    // None of the groups is zero, so the text has no shortened form and comes back from the
    // conversion exactly as written. It also makes the addresses long, which puts more load on the
    // size of the row's text.
    for (int i = 0; i < 10; ++i)
        v6.push_back("2001:db8:1111:2222:3333:4444:5555:" + std::to_string(6000 + i));
    // These hold pointers into the strings above, so they are filled once v4 and v6 are complete.
    // Growing those vectors later would move the strings and leave the pointers dangling.
    std::vector<const char *> v4p, v6p;
    for (auto &s : v4)
        v4p.push_back(s.c_str());
    for (auto &s : v6)
        v6p.push_back(s.c_str());
    diag::tr181_lookup_result row =
        diag::tr181_lookup_combine(response(0, true, 1000, v4p), response(0, true, 1000, v6p), kServer);
    std::string expected;
    // Positions 0 to 7 come from v4; positions 8 and 9 are v6[0] and v6[1]. The comma goes before
    // each entry but the first, so there is none at the end.
    for (int i = 0; i < 10; ++i)
        expected += (i ? "," : "") + (i < 8 ? v4[static_cast<std::size_t>(i)] : v6[static_cast<std::size_t>(i - 8)]);
    EXPECT_EQ(row.ip_addresses, expected);
}

TEST(Tr181NslookupSet, StatusSuccessCountRowsAndOurFields)
{
    // One success and one silent repetition, so the expected count of 1 differs from the number of
    // rows. The first row takes its 2 ms from the A reply at 2000 us, not from the other at 9000
    // us.
    diag::tr181_lookup_result rows[2] = {
        diag::tr181_lookup_combine(response(0, true, 2000, {"203.0.113.9"}), kLateNoData, kServer),
        diag::tr181_lookup_combine(kTimedOut, kTimedOut, kServer),
    };
    built_table t;
    // The outcome only refers to the rows through a span, so the array has to outlive the build.
    diag::tr181_nslookup_outcome outcome{diag::tr181_nslookup_status::complete, 7, "www.zone.test", kServer,
                                         std::span<const diag::tr181_lookup_result>(rows, 2)};
    ASSERT_EQ(diag::tr181_nslookup_result_build(t.buf(), outcome), 0);
    EXPECT_EQ(t.str("Status"), "Complete");
    EXPECT_EQ(t.u32("SuccessCount"), 1u);
    EXPECT_EQ(t.u32("X_DIAGNOSTICSD_RunID"), 7u);
    EXPECT_EQ(t.str("X_DIAGNOSTICSD_HostName"), "www.zone.test");
    EXPECT_EQ(t.str("X_DIAGNOSTICSD_DNSServer"), kServer);
    blob_attr *list = t.find("Result", BLOBMSG_TYPE_ARRAY);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> statuses;
    blob_attr *entry = nullptr;
    std::size_t rem = 0;
    blobmsg_for_each_attr(entry, list, rem)
    {
        // The order of this policy fixes the indexes into f: 0 is the status, 1 the time, 2 the
        // answer type and 3 the server.
        blobmsg_policy policy[] = {{"Status", BLOBMSG_TYPE_STRING}, {"ResponseTime", BLOBMSG_TYPE_INT32},
                                   {"AnswerType", BLOBMSG_TYPE_STRING}, {"DNSServerIP", BLOBMSG_TYPE_STRING}};
        blob_attr *f[4] = {};
        blobmsg_parse(policy, 4, f, blobmsg_data(entry), blobmsg_data_len(entry));
        // The parser leaves a slot null when a field is missing or has another type, so all four
        // are checked before they are read.
        ASSERT_TRUE(f[0] && f[1] && f[2] && f[3]);
        // Joins a row into one text, with the answer type ahead of the time, so a single
        // comparison covers values, number of rows and their order.
        statuses.push_back(std::string(blobmsg_get_string(f[0])) + "/" + blobmsg_get_string(f[2]) + "/" +
                           std::to_string(blobmsg_get_u32(f[1])) + "/" + blobmsg_get_string(f[3]));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Success/Authoritative/2/203.0.113.53",
                                                   "Error_Timeout/None/0/203.0.113.53"}));
}

// These are the words for the run as a whole. A single repetition has its own set, such as the
// "Error_Timeout" seen above in a run that is still "Complete".
TEST(Tr181NslookupSet, RunStatusWords)
{
    using diag::tr181_nslookup_status;
    EXPECT_STREQ(diag::tr181_nslookup_status_text(tr181_nslookup_status::complete), "Complete");
    EXPECT_STREQ(diag::tr181_nslookup_status_text(tr181_nslookup_status::canceled), "Canceled");
    EXPECT_STREQ(diag::tr181_nslookup_status_text(tr181_nslookup_status::dns_server_not_resolved),
                 "Error_DNSServerNotResolved");
    EXPECT_STREQ(diag::tr181_nslookup_status_text(tr181_nslookup_status::internal), "Error_Internal");
}

TEST(Tr181NslookupProgress, ARowWithTheRunItsHostNameAndRepetition)
{
    // The A reply lacks the authoritative flag while the empty AAAA reply has it. The row must
    // still say "NonAuthoritative", because only responses that contributed addresses are counted.
    diag::tr181_lookup_result row =
        diag::tr181_lookup_combine(response(0, false, 3000, {"203.0.113.9"}), kLateNoData, kServer);
    built_table t;
    ASSERT_EQ(diag::tr181_lookup_progress_build(t.buf(), 4, "www", 2, row), 0);
    EXPECT_EQ(t.u32("X_DIAGNOSTICSD_RunID"), 4u);
    EXPECT_EQ(t.str("X_DIAGNOSTICSD_HostName"), "www"); // as asked, not as qualified
    EXPECT_EQ(t.u32("Repetition"), 2u);
    EXPECT_EQ(t.str("Status"), "Success");
    EXPECT_EQ(t.str("AnswerType"), "NonAuthoritative");
    // The name from the reply, in contrast to the "www" that was asked for and is reported as the
    // run's host name.
    EXPECT_EQ(t.str("HostNameReturned"), "www.zone.test");
    EXPECT_EQ(t.str("IPAddresses"), "203.0.113.9");
    EXPECT_EQ(t.str("DNSServerIP"), kServer);
    EXPECT_EQ(t.u32("ResponseTime"), 3u);
}

} // namespace
