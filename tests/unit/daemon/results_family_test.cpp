// What the result sets show of the family: "ProtocolVersion", an IPv6 hop's
// address (carried beside route_hop, whose field cannot hold it) and its
// "ErrorCode", the ICMP or ICMPv6 code of the answer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "built_table.h"
#include "results.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// Trace and ping reports are filled by hand, built into messages and read back for their protocol,
// addresses and codes. The trace builder is not told a family, so the tests expect it to follow
// from the addresses in the report; a ping result names its own. report() makes the zeroed frame,
// answered() then fills one hop of it, and set::hops() reads the finished list back as pairs.
std::string text_of(blob_attr *attr) { return attr ? blobmsg_get_string(attr) : "<absent>"; }

struct set : built_table {
    // (HostAddress, ErrorCode) of each hop, in order.
    std::vector<std::pair<std::string, int32_t>> hops()
    {
        std::vector<std::pair<std::string, int32_t>> out;
        // blobmsg_parse fills its result in the order of this policy, so f[0] is the address and
        // f[1] the code.
        static const blobmsg_policy policy[] = {{"HostAddress", BLOBMSG_TYPE_STRING},
                                                {"ErrorCode", BLOBMSG_TYPE_INT32}};
        blob_attr *hop;
        size_t rem;
        blob_attr *list = find("RouteHops", BLOBMSG_TYPE_ARRAY);
        if (!list)
            return out;
        blobmsg_for_each_attr(hop, list, rem)
        {
            blob_attr *f[2] = {};
            blobmsg_parse(policy, 2, f, blobmsg_data(hop), blobmsg_data_len(hop));
            // A missing code becomes -1, which no ICMP code can be, so it never passes for a real
            // 0.
            out.emplace_back(text_of(f[0]), f[1] ? static_cast<int32_t>(blobmsg_get_u32(f[1])) : -1);
        }
        return out;
    }
};

// Fills hop i in both places, the route_hop and its detail. Tries are appended at tries_sent, so
// the report must start zeroed: {-1, 3} with type 3 leaves two tries, the first unanswered with
// zeros, the second answered with type 3 and code 3.
void answered(diag::tracert_report &r, int i, const char *wide, const char *narrow, int32_t type,
              std::initializer_list<int> codes)
{
    std::snprintf(r.hops[i].hophost_address, sizeof r.hops[i].hophost_address, "%s", narrow);
    std::snprintf(r.details[i].address, sizeof r.details[i].address, "%s", wide);
    r.hops[i].hophost_err_code = type;
    diag::handover_hop_detail &d = r.details[i];
    for (int code : codes) {
        // -1: a try that timed out before the one that was answered
        d.tries[d.tries_sent].answered = code >= 0;
        d.tries[d.tries_sent].icmp_code = static_cast<uint8_t>(code < 0 ? 0 : code);
        d.tries[d.tries_sent].icmp_type = static_cast<uint8_t>(code < 0 ? 0 : type);
        ++d.tries_sent;
    }
}

// In order: host, wait in seconds, tries, data block size, hop limit.
const diag::tracert_run kRun{"h", 1, 3, 40, 15};

diag::tracert_report report(int hops)
{
    diag::tracert_report r{};
    std::snprintf(r.state, sizeof r.state, "Complete");
    r.hop_count = hops;
    return r;
}

TEST(ResultFamily, IPv6TraceShowsItsAddressesCodesAndProtocol)
{
    diag::tracert_report r = report(3);
    // These are ICMPv6 numbers: type 3 is time exceeded, while 3 over IPv4 means unreachable. The
    // code shown is 0, that of the second try, as the first went unanswered.
    answered(r, 0, "2001:db8:1::2", "", 3, {-1, 0});
    // A silent hop shows code 0 too; only its empty address tells it from a hop that answered with
    // code 0.
    r.details[1].tries_sent = 3; // silent: three tries, none answered
    // This address takes 38 characters, against at most 15 for IPv4, so any cut on its way to the
    // message would show. Type 1 with code 4 is ICMPv6 for port unreachable.
    answered(r, 2, "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe", "", 1, {4});
    set s;
    ASSERT_EQ(diag::results_tracert_build(s.buf(), kRun, r), 0);
    EXPECT_EQ(text_of(s.find("ProtocolVersion", BLOBMSG_TYPE_STRING)), "IPv6");
    using hop = std::pair<std::string, int32_t>;
    EXPECT_EQ(s.hops(), (std::vector<hop>{{"2001:db8:1::2", 0}, {"", 0},
                                          {"2001:db8:ffff:ffff:ffff:ffff:ffff:fffe", 4}}));
}

TEST(ResultFamily, IPv4TraceShowsTheCodesOfItsAnswersToo)
{
    diag::tracert_report r = report(2);
    answered(r, 0, "198.51.100.2", "198.51.100.2", 11, {0});
    // The detail has no address here, so the one in route_hop must be used; the code is that of
    // the second try.
    answered(r, 1, "", "198.51.100.6", 3, {-1, 3});
    set s;
    ASSERT_EQ(diag::results_tracert_build(s.buf(), kRun, r), 0);
    EXPECT_EQ(text_of(s.find("ProtocolVersion", BLOBMSG_TYPE_STRING)), "IPv4");
    using hop = std::pair<std::string, int32_t>;
    EXPECT_EQ(s.hops(), (std::vector<hop>{{"198.51.100.2", 0}, {"198.51.100.6", 3}}));
}

TEST(ResultFamily, TraceThatSentNothingCountsAsIPv4UnlessItsSourceIsIPv6)
{
    diag::tracert_report r = report(0);
    EXPECT_EQ(diag::tracert_report_family(r), AF_INET);
    // With no hop to judge by, the source address decides; while that is empty too, the family is
    // AF_INET.
    std::snprintf(r.source, sizeof r.source, "2001:db8:1::1");
    EXPECT_EQ(diag::tracert_report_family(r), AF_INET6);
}

TEST(ResultFamily, PingNamesItsProtocol)
{
    for (int family : {AF_INET, AF_INET6}) {
        diag::ping_result result{};
        result.end = diag::ping_end::probed;
        result.host = "h";
        result.family = family;
        set s;
        ASSERT_EQ(diag::results_ping_build(s.buf(), result), 0);
        EXPECT_EQ(text_of(s.find("ProtocolVersion", BLOBMSG_TYPE_STRING)), family == AF_INET6 ? "IPv6" : "IPv4");
    }
}

} // namespace
