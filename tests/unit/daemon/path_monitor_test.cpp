// The path monitor's pieces in the daemon: a hop's statistics from a table
// of times (as mtr computes them), the bounded list of who answered, the
// input checks, and the table as the bus carries it.
#include <gtest/gtest.h>

#include "built_table.h"
#include "path_hops.h"
#include "path_results.h"
#include "tr181_path_monitor.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The rest of the storage stays zero, port included. The text must be a dotted IPv4 literal,
// because the result of inet_pton is not looked at.
sockaddr_storage v4(const char *text)
{
    sockaddr_storage s{};
    auto &in = reinterpret_cast<sockaddr_in &>(s);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return s;
}

// -1 stands for a probe without an answer.
diag::path_hop hop_of(const std::vector<int64_t> &times, const char *from = "203.0.113.1")
{
    // Starts from the library's own empty record rather than a zeroed one, so the tests go through
    // the same beginning as a real run.
    diag::path_hop hop = diag::path_hop_empty();
    bool is_new = false;
    for (int64_t t : times) {
        // The test is for below zero, so a time of 0 would count as an answer. Answers all come
        // from the one address given, which leaves the hop with a single address entry.
        if (t < 0)
            diag::path_hop_lost(hop);
        else
            diag::path_hop_answered(hop, t, v4(from), &is_new);
    }
    return hop;
}

TEST(PathHop, StatisticsFromATableOfTimes)
{
    // The rows below are filled by position, so the order of these fields has to match the columns
    // of the table. Times are in microseconds, loss is in percent.
    struct case_t {
        std::vector<int64_t> times;
        uint32_t sent, received;
        double loss;
        int64_t last, best, average, worst, stddev, jitter;
    };
    // Jitter is the mean step between neighbouring answers, with losses skipped: 1000, lost, 3000,
    // 2000 gives steps of 2000 and 1000, hence 1500. The last row has mean 20 and four deviations
    // of 10, so sqrt(400 / 3) = 11.55, which is expected rounded to 12. With one answer there is
    // neither a step nor a spread, and both figures are 0.
    const case_t cases[] = {
        {{}, 0, 0, 0.0, 0, 0, 0, 0, 0, 0},
        {{-1, -1}, 2, 0, 100.0, 0, 0, 0, 0, 0, 0},
        {{1000}, 1, 1, 0.0, 1000, 1000, 1000, 1000, 0, 0},
        // mean 2500; sample deviation sqrt(5e6 / 3) = 1290.99; steps 1000 each
        {{1000, 2000, 3000, 4000}, 4, 4, 0.0, 4000, 1000, 2500, 4000, 1291, 1000},
        // one in four lost; steps |3000-1000|, |2000-3000| over the answers
        {{1000, -1, 3000, 2000}, 4, 3, 25.0, 2000, 1000, 2000, 3000, 1000, 1500},
        {{500, 500, 500}, 3, 3, 0.0, 500, 500, 500, 500, 0, 0},
        {{10, 30, 10, 30, -1, -1}, 6, 4, 100.0 / 3, 30, 10, 20, 30, 12, 20},
    };
    for (const auto &c : cases) {
        // Puts the list of times into a failure message, since the rows have no names.
        SCOPED_TRACE(::testing::PrintToString(c.times));
        diag::path_hop hop = hop_of(c.times);
        EXPECT_EQ(hop.sent, c.sent);
        EXPECT_EQ(hop.received, c.received);
        // Compared with a tolerance because a third of 100 has no exact double.
        EXPECT_NEAR(diag::path_hop_loss_percent(hop), c.loss, 1e-9);
        // The raw last, best and worst fields are read only once something was received; for a hop
        // without answers the test promises nothing about what they hold. The average, deviation
        // and jitter functions get no such guard and must return 0 by themselves.
        EXPECT_EQ(hop.received ? hop.last_us : 0, c.last);
        EXPECT_EQ(hop.received ? hop.best_us : 0, c.best);
        EXPECT_EQ(diag::path_hop_average_us(hop), c.average);
        EXPECT_EQ(hop.received ? hop.worst_us : 0, c.worst);
        EXPECT_EQ(diag::path_hop_stddev_us(hop), c.stddev);
        EXPECT_EQ(diag::path_hop_jitter_us(hop), c.jitter);
    }
}

TEST(PathHop, AMillionAnswersKeepTheSameMemoryAndTheRightFigures)
{
    // The record is fixed in size (no samples kept); a long run's running
    // sums stay accurate: alternating 1000 and 3000 µs.
    static_assert(sizeof(diag::path_hop) < 4096);
    diag::path_hop hop = diag::path_hop_empty();
    bool is_new = false;
    // Half the answers are 1000 and half 3000, so the mean is 2000, every answer lies 1000 from it
    // and every step is 2000. Dividing by 999999 instead of a million moves the deviation by less
    // than a thousandth, which rounding removes.
    for (int i = 0; i < 1000000; ++i)
        diag::path_hop_answered(hop, i % 2 ? 3000 : 1000, v4("203.0.113.1"), &is_new);
    EXPECT_EQ(diag::path_hop_average_us(hop), 2000);
    EXPECT_EQ(diag::path_hop_stddev_us(hop), 1000);
    EXPECT_EQ(diag::path_hop_jitter_us(hop), 2000);
    // A million answers from one address still take one entry.
    EXPECT_EQ(hop.address_count, 1);
}

TEST(PathHop, KeepsTheAddressesThatAnsweredLast)
{
    diag::path_hop hop = diag::path_hop_empty();
    // Before the first answer there is no last address, and callers have to expect null.
    EXPECT_EQ(diag::path_hop_last(hop), nullptr);
    bool is_new = false;
    // The second .1 refreshes an entry that is already there. That makes .2 the oldest when .5
    // finds the four places full. If the first to arrive were dropped instead, .1 would go and its
    // final answer would count as new.
    const char *seen[] = {"203.0.113.1", "203.0.113.2", "203.0.113.1", "203.0.113.3",
                          "203.0.113.4", "203.0.113.5", "203.0.113.1"};
    std::vector<bool> news;
    for (const char *a : seen) {
        diag::path_hop_answered(hop, 100, v4(a), &is_new);
        news.push_back(is_new);
    }
    // .5 took the place of .2, the one heard least recently.
    EXPECT_EQ(news, (std::vector<bool>{true, true, false, true, true, true, false}));
    // Stops the test here on a wrong count, before the loop reads that many entries.
    ASSERT_EQ(hop.address_count, diag::kPathHopAddresses);
    std::vector<std::string> kept;
    for (int i = 0; i < hop.address_count; ++i) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(hop.addresses[i].address).sin_addr, text, sizeof text);
        kept.push_back(text);
    }
    // Sorted because the test checks which addresses are kept, not which place each one holds.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"203.0.113.1", "203.0.113.3", "203.0.113.4", "203.0.113.5"}));
    const diag::path_address *last = diag::path_hop_last(hop);
    ASSERT_NE(last, nullptr);
    // The final answer came from an address already in the list, so the last one must follow
    // repeats too, not just new entries.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(last->address).sin_addr.s_addr, inet_addr("203.0.113.1"));
}

// ---- Inputs ------------------------------------------------------------------

struct arg {
    // One field of a request. In take() a text wins over is_bool, and is_bool over number, so the
    // helpers below set just what their kind needs.
    const char *name;
    const char *text = nullptr;
    int64_t number = 0;
    bool is_bool = false;
};
arg T(const char *name, const char *text) { return {name, text}; }
arg N(const char *name, int64_t number) { return {name, nullptr, number}; }
arg B(const char *name) { return {name, nullptr, 1, true}; }

int take(const std::vector<arg> &args, diag::tr181_path_request *out)
{
    // The message is freed before the caller looks at the request, so the strings in it must not
    // point into this buffer.
    blob_buf buf{};
    blobmsg_buf_init(&buf);
    for (const arg &a : args) {
        // The type put on the wire follows the value: numbers outside the int32 range go out as 64
        // bits. Cast to 32 bits, the 2^40 used further down would become 0 and test something
        // else.
        if (a.text)
            blobmsg_add_string(&buf, a.name, a.text);
        else if (a.is_bool)
            blobmsg_add_u8(&buf, a.name, 1);
        else if (a.number > INT32_MAX || a.number < INT32_MIN)
            blobmsg_add_u64(&buf, a.name, static_cast<uint64_t>(a.number));
        else
            blobmsg_add_u32(&buf, a.name, static_cast<uint32_t>(static_cast<int32_t>(a.number)));
    }
    int rc = diag::tr181_path_request_take(buf.head, out);
    blob_buf_free(&buf);
    return rc;
}

TEST(PathMonitorInput, DefaultsWhereLeftOut)
{
    diag::tr181_path_request r{};
    ASSERT_EQ(take({T("Host", "server.test")}, &r), UBUS_STATUS_OK);
    EXPECT_STREQ(r.host, "server.test");
    EXPECT_STREQ(r.interface, "");
    EXPECT_EQ(r.protocol_version, diag::tr181_protocol::any);
    EXPECT_EQ(r.protocol, diag::path_protocol::icmp);
    EXPECT_EQ(r.max_hop_count, 30u);
    EXPECT_EQ(r.cycles, 10u);
    EXPECT_EQ(r.interval_ms, 1000u);
    EXPECT_EQ(r.timeout_ms, 3000u);
    EXPECT_EQ(r.dscp, 0u);
    // These values sit on the edge of what is accepted; the next test refuses 1001 cycles, 99 ms,
    // 60001 ms, 65 hops and DSCP 64. A block of 65527 bytes is 65535 less the 8 byte UDP header,
    // which fits here because the version is IPv6. The request is reused, so each value must
    // replace what the first call left.
    ASSERT_EQ(take({T("Host", "2001:db8::1"), T("Protocol", "UDP"), T("ProtocolVersion", "IPv6"), N("Cycles", 1000),
                    N("Interval", 100), N("Timeout", 60000), N("MaxHopCount", 64), N("DSCP", 63),
                    N("DataBlockSize", 65527), T("Interface", "eth0")},
                   &r),
              UBUS_STATUS_OK);
    EXPECT_EQ(r.protocol, diag::path_protocol::udp);
    EXPECT_EQ(r.protocol_version, diag::tr181_protocol::ipv6);
    EXPECT_EQ((std::vector<uint32_t>{r.cycles, r.interval_ms, r.timeout_ms, r.max_hop_count, r.dscp, r.data_block_size}),
              (std::vector<uint32_t>{1000, 100, 60000, 64, 63, 65527}));
}

TEST(PathMonitorInput, RefusesWhatIsOutOfRangeOrOfTheWrongType)
{
    // After the four rows about the host itself, each row has a good host, so the refusal must
    // come from the other fields.
    const std::vector<std::vector<arg>> refused = {
        {},
        {T("Host", "")},
        {T("Host", "-x")},
        {N("Host", 5)},
        {T("Host", "h"), N("Cycles", 0)},
        {T("Host", "h"), N("Cycles", 1001)},
        {T("Host", "h"), T("Cycles", "10")},
        {T("Host", "h"), N("Interval", 99)},
        {T("Host", "h"), N("Timeout", 0)},
        {T("Host", "h"), N("Timeout", 60001)},
        {T("Host", "h"), N("MaxHopCount", 0)},
        {T("Host", "h"), N("MaxHopCount", 65)},
        {T("Host", "h"), B("MaxHopCount")},
        {T("Host", "h"), N("DSCP", 64)},
        {T("Host", "h"), N("DataBlockSize", 0)},
        {T("Host", "h"), N("DataBlockSize", 65508)}, // beyond IPv4's for "Any"
        {T("Host", "h"), T("Protocol", "TCP")},
        {T("Host", "h"), T("Protocol", "icmp")},
        {T("Host", "h"), T("ProtocolVersion", "IPv5")},
        {T("Host", "h"), T("Interface", "a/b")},
        {T("Host", "h"), N("Interval", int64_t{1} << 40)},
        // 1000 cycles a minute apart would hold a slot for 16 hours.
        {T("Host", "h"), N("Cycles", 1000), N("Interval", 60000)},
    };
    for (const auto &args : refused) {
        diag::tr181_path_request r{};
        // A mark that must survive: a refused request leaves the caller's structure as it was.
        r.cycles = 77;
        EXPECT_EQ(take(args, &r), UBUS_STATUS_INVALID_ARGUMENT) << args.size();
        EXPECT_EQ(r.cycles, 77u);
    }
}

// ---- On the bus ----------------------------------------------------------------

TEST(PathMonitorTable, EachHopCarriesItsFiguresAndEveryAddressSeen)
{
    // With the answer added below, the first hop has 5 sent and 4 received: loss 1 / 5 = 20 % and
    // average (1000 + 3000 + 2000 + 2000) / 4 = 2000.
    diag::path_hop hops[2] = {hop_of({1000, -1, 3000, 2000}), hop_of({-1})};
    bool is_new = false;
    diag::path_hop_answered(hops[0], 2000, v4("203.0.113.7"), &is_new);
    // The name belongs to an address entry, not to the hop, so it goes to the entry that answered
    // last. This has to follow the answer from .7, which moves last_address.
    std::snprintf(hops[0].addresses[hops[0].last_address].name, diag::kPathNameSize, "%s", "r1.test");
    built_table t;
    ASSERT_EQ(diag::path_cycle_build(t.buf(), 9, "server.test", 5, std::span<const diag::path_hop>(hops, 2)), 0);
    EXPECT_EQ(t.u32("X_DIAGNOSTICSD_RunID"), 9u);
    EXPECT_EQ(t.str("X_DIAGNOSTICSD_Host"), "server.test");
    EXPECT_EQ(t.u32("Cycle"), 5u);
    blob_attr *list = t.find("Hops", BLOBMSG_TYPE_ARRAY);
    ASSERT_NE(list, nullptr);
    std::vector<blob_attr *> entries;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem) entries.push_back(cur);
    ASSERT_EQ(entries.size(), 2u);

    // Parses with a policy of one name, so the result is null both when the field is missing and
    // when its type differs. The result points into the table's buffer and is good only as long as
    // t lives.
    auto field = [](blob_attr *table, const char *name, int type) {
        blobmsg_policy policy{name, static_cast<enum blobmsg_type>(type)};
        blob_attr *slot = nullptr;
        blobmsg_parse(&policy, 1, &slot, blobmsg_data(table), blobmsg_data_len(table));
        return slot;
    };
    // Hop numbers count from 1 while the array counts from 0.
    blob_attr *first = entries[0];
    EXPECT_EQ(blobmsg_get_u32(field(first, "HopNumber", BLOBMSG_TYPE_INT32)), 1u);
    EXPECT_STREQ(blobmsg_get_string(field(first, "Host", BLOBMSG_TYPE_STRING)), "r1.test");
    EXPECT_STREQ(blobmsg_get_string(field(first, "HostAddress", BLOBMSG_TYPE_STRING)), "203.0.113.7");
    std::vector<std::string> addresses;
    blob_attr *a;
    size_t arem;
    blobmsg_for_each_attr(a, field(first, "HostAddresses", BLOBMSG_TYPE_ARRAY), arem) addresses.push_back(blobmsg_get_string(a));
    // The address that answered last comes first, although .1 was seen earlier.
    EXPECT_EQ(addresses, (std::vector<std::string>{"203.0.113.7", "203.0.113.1"}));
    EXPECT_EQ(blobmsg_get_u32(field(first, "Sent", BLOBMSG_TYPE_INT32)), 5u);
    EXPECT_EQ(blobmsg_get_u32(field(first, "Received", BLOBMSG_TYPE_INT32)), 4u);
    EXPECT_DOUBLE_EQ(blobmsg_get_double(field(first, "Loss", BLOBMSG_TYPE_DOUBLE)), 20.0);
    for (const char *name : {"Last", "Best", "Average", "Worst", "StdDev", "Jitter"})
        EXPECT_NE(field(first, name, BLOBMSG_TYPE_INT32), nullptr) << name;
    EXPECT_EQ(blobmsg_get_u32(field(first, "Average", BLOBMSG_TYPE_INT32)), 2000u);

    // A hop that never answered: no address, 100 % loss, zero times.
    blob_attr *second = entries[1];
    EXPECT_STREQ(blobmsg_get_string(field(second, "Host", BLOBMSG_TYPE_STRING)), "");
    EXPECT_DOUBLE_EQ(blobmsg_get_double(field(second, "Loss", BLOBMSG_TYPE_DOUBLE)), 100.0);
    EXPECT_EQ(blobmsg_get_u32(field(second, "Best", BLOBMSG_TYPE_INT32)), 0u);
}

TEST(PathMonitorTable, TheResultSetKeepsItsTableOnlyWhenAPathWasMeasured)
{
    diag::path_hop hops[1] = {hop_of({1000})};
    for (auto status : {diag::tr181_status::complete, diag::tr181_status::canceled,
                        diag::tr181_status::cannot_resolve_host_name, diag::tr181_status::internal}) {
        built_table t;
        // The outcome is the same for all statuses, hops and local address included, so any
        // difference in the result comes from the status alone.
        diag::path_outcome o{status, 3, "server.test", "203.0.113.9", AF_INET, "198.51.100.1", "ICMP", 4,
                             std::span<const diag::path_hop>(hops, 1)};
        ASSERT_EQ(diag::path_result_build(t.buf(), o), 0);
        EXPECT_STREQ(t.text("Status"), diag::tr181_status_text(status));
        EXPECT_EQ(t.u32("Cycles"), 4u);
        // The local address is reported for a complete run only; a canceled one keeps its table
        // but not this.
        EXPECT_EQ(t.str("IPAddressUsed"), status == diag::tr181_status::complete ? "198.51.100.1" : "");
        blob_attr *list = t.find("Hops", BLOBMSG_TYPE_ARRAY);
        // The list must be there even when it is empty, so subscribers always find the field.
        ASSERT_NE(list, nullptr);
        const bool kept = status == diag::tr181_status::complete || status == diag::tr181_status::canceled;
        EXPECT_EQ(blobmsg_data_len(list) > 0, kept);
        EXPECT_STREQ(t.text("X_DIAGNOSTICSD_ProtocolVersion"), "IPv4");
    }
}

} // namespace
