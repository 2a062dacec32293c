// UDPEchoDiagnostics and ServerSelectionDiagnostics off the bus: their
// inputs as a caller sends them (defaults, bounds, types, HostList), the
// rows and sets they answer with, and which host is the fastest.
#include <gtest/gtest.h>

#include "built_table.h"
#include "tr181_udp_echo_arguments.h"
#include "tr181_udp_echo_results.h"
#include "udp_echo_plus.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// One parameter of a call. It owns its text, so a case may build a long value on the spot, such as
// 255 characters plus ",b", and still have it when the message is packed. Everything but text
// travels in n.
struct field {
    enum kind { text, int32, int64, boolean } kind;
    const char *name;
    std::string s;
    int64_t n = 0;
};

field T(const char *name, std::string value) { return {field::text, name, std::move(value)}; }
field I(const char *name, int64_t value) { return {field::int32, name, {}, value}; }
field L(const char *name, int64_t value) { return {field::int64, name, {}, value}; }
field B(const char *name, bool value) { return {field::boolean, name, {}, value}; }

// Turns the fields into a blobmsg buffer, which it owns and frees; hence no copies, which would
// free it twice.
class message {
public:
    explicit message(const std::vector<field> &fields)
    {
        blobmsg_buf_init(&buf_);
        for (const field &f : fields) {
            if (f.kind == field::text)
                blobmsg_add_string(&buf_, f.name, f.s.c_str());
            else if (f.kind == field::int32)
                blobmsg_add_u32(&buf_, f.name, static_cast<uint32_t>(static_cast<int32_t>(f.n)));
            else if (f.kind == field::int64)
                blobmsg_add_u64(&buf_, f.name, static_cast<uint64_t>(f.n));
            else
                blobmsg_add_u8(&buf_, f.name, f.n ? 1 : 0);
        }
    }
    ~message() { blob_buf_free(&buf_); }
    message(const message &) = delete;
    message &operator=(const message &) = delete;
    blob_attr *attr() { return buf_.head; }

private:
    blob_buf buf_{};
};

constexpr int kOk = UBUS_STATUS_OK;
constexpr int kRefused = UBUS_STATUS_INVALID_ARGUMENT;

// Packs the fields and runs the parser in one step. The message is gone when this returns, so what
// the tests read from the request afterwards, such as the host name, must be the request's own
// copy.
int take_echo(const std::vector<field> &fields, diag::tr181_udp_echo_request *out)
{
    message m(fields);
    return diag::tr181_udp_echo_request_take(m.attr(), out);
}

// The same for ServerSelectionDiagnostics: the request has to stand without the message it came
// from.
int take_selection(const std::vector<field> &fields, diag::tr181_server_selection_request *out)
{
    message m(fields);
    return diag::tr181_server_selection_request_take(m.attr(), out);
}

// ---- Inputs ------------------------------------------------------------------

TEST(Tr181UdpEchoArguments, TheModelsDefaultsForWhatIsLeftOut)
{
    diag::tr181_udp_echo_request r{};
    // Host and Port are given because they have no default; the next test has a call without
    // either of them refused. The other values checked below are filled in by the parser.
    ASSERT_EQ(take_echo({T("Host", "echo.test"), I("Port", 7)}, &r), kOk);
    EXPECT_STREQ(r.host, "echo.test");
    EXPECT_STREQ(r.interface, "");
    EXPECT_EQ(r.protocol, diag::tr181_protocol::any);
    EXPECT_EQ(r.port, 7u);
    EXPECT_EQ(r.repetitions, 1u);
    EXPECT_EQ(r.timeout_ms, 1000u);
    EXPECT_EQ(r.data_block_size, 24u);
    EXPECT_EQ(r.dscp, 0u);
    EXPECT_EQ(r.inter_transmission_ms, 1000u);
    EXPECT_FALSE(r.individual_results);
}

TEST(Tr181UdpEchoArguments, EachValueWithinItsBoundsAndOfItsType)
{
    // The two required parameters. Nearly all cases start from them, so a refusal there is due to
    // what the case adds.
    const field host = T("Host", "echo.test"), port = I("Port", 7);
    struct input_case {
        const char *name;
        std::vector<field> fields;
        int expected;
    };
    // The size limits follow from the 16-bit length fields: 65535 less 20 bytes of IPv4 header and
    // 8 of UDP is 65507, while IPv6 does not count its fixed header and allows 65527. Any protocol
    // may end up on IPv4 and so gets the smaller limit. For the duration, 1000 repetitions of 1200
    // ms are exactly the 1,200,000 ms allowed, and 1300 ms is too long whether it is the timeout
    // or the interval.
    const input_case cases[] = {
        {"no Host", {port}, kRefused},
        {"no Port", {host}, kRefused},
        {"Port 65535", {host, I("Port", 65535)}, kOk},
        {"Port 65536", {host, I("Port", 65536)}, kRefused},
        {"Port as text", {host, T("Port", "7")}, kRefused},
        {"Port as a 64-bit number", {host, L("Port", 7)}, kOk},
        {"an IPv4 datagram's payload", {host, port, I("DataBlockSize", 65507)}, kOk},
        {"beyond it for Any", {host, port, I("DataBlockSize", 65508)}, kRefused},
        {"an IPv6 datagram's payload", {host, port, I("DataBlockSize", 65527), T("ProtocolVersion", "IPv6")}, kOk},
        {"beyond it", {host, port, I("DataBlockSize", 65528), T("ProtocolVersion", "IPv6")}, kRefused},
        {"one byte", {host, port, I("DataBlockSize", 1)}, kOk},
        {"InterTransmissionTime 65535", {host, port, I("InterTransmissionTime", 65535)}, kOk},
        {"InterTransmissionTime 0", {host, port, I("InterTransmissionTime", 0)}, kRefused},
        {"DSCP 64", {host, port, I("DSCP", 64)}, kRefused},
        {"EnableIndividualPacketResults as a number", {host, port, I("EnableIndividualPacketResults", 1)}, kRefused},
        {"EnableIndividualPacketResults", {host, port, B("EnableIndividualPacketResults", true)}, kOk},
        {"a path for Interface", {host, port, T("Interface", "Device.IP.Interface.1")}, kRefused},
        {"ProtocolVersion in lower case", {host, port, T("ProtocolVersion", "ipv4")}, kRefused},
        // 20 minutes at most: the longer of Timeout and the interval counts.
        {"1000 repetitions a second apart", {host, port, I("NumberOfRepetitions", 1000), I("Timeout", 1200)}, kOk},
        {"1000 repetitions, a 1.3 s wait", {host, port, I("NumberOfRepetitions", 1000), I("Timeout", 1300)},
         kRefused},
        {"1000 repetitions, 1.3 s apart",
         {host, port, I("NumberOfRepetitions", 1000), I("Timeout", 10), I("InterTransmissionTime", 1300)}, kRefused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        diag::tr181_udp_echo_request r{};
        // Fills the request with a pattern that is neither zero nor a default, so a parser that
        // stores defaults first and refuses afterwards is caught by the byte comparison.
        std::memset(&r, 0x5a, sizeof r);
        const diag::tr181_udp_echo_request before = r;
        EXPECT_EQ(take_echo(c.fields, &r), c.expected);
        if (c.expected != kOk) {
            EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "a refused call leaves the request as it was";
        }
    }
}

TEST(Tr181ServerSelectionArguments, HostListEntriesAndTheProtocolsWords)
{
    // One HostList text and the hosts expected from it, in order. No expected hosts stands for a
    // refusal, as an accepted list has at least one.
    struct list_case {
        std::string list;
        std::vector<std::string> hosts; // empty: refused
    };
    // Blanks and tabs around an entry are dropped, but a space inside one refuses the list. An
    // empty entry refuses it too, at the start, in the middle or at the end, rather than being
    // skipped. Ten hosts fit and eleven do not; a name may have 255 characters and not 256.
    const list_case cases[] = {
        {"a.test", {"a.test"}},
        {"a.test,b.test", {"a.test", "b.test"}},
        {" a.test , \tb.test ", {"a.test", "b.test"}},
        {"198.51.100.1,2001:db8::1", {"198.51.100.1", "2001:db8::1"}},
        {"h0,h1,h2,h3,h4,h5,h6,h7,h8,h9", {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"}},
        {"h0,h1,h2,h3,h4,h5,h6,h7,h8,h9,h10", {}},
        {"", {}},
        {" ", {}},
        {"a.test,", {}},
        {",a.test", {}},
        {"a.test,,b.test", {}},
        {"a.test,-b.test", {}},
        {"a b.test", {}},
        {std::string(255, 'x') + ",b", {std::string(255, 'x'), "b"}},
        {std::string(256, 'x') + ",b", {}},
    };
    for (const auto &c : cases) {
        // Shortened so that the cases with very long names do not flood the output of a failed
        // run.
        SCOPED_TRACE(c.list.substr(0, 40));
        diag::tr181_server_selection_request r{};
        const int rc = take_selection({T("HostList", c.list)}, &r);
        // Nothing to compare after a refusal, so the request's hosts are not looked at.
        if (c.hosts.empty()) {
            EXPECT_EQ(rc, kRefused);
            continue;
        }
        ASSERT_EQ(rc, kOk);
        // host_count says how many entries of the array are in use. Comparing whole vectors checks
        // the number, the order and the trimmed text at once.
        std::vector<std::string> got(r.hosts, r.hosts + r.host_count);
        EXPECT_EQ(got, c.hosts);
    }

    diag::tr181_server_selection_request r{};
    // With only a list given the test is ICMP with three repetitions. The port reads 7 even then,
    // although ICMP has no use for it.
    ASSERT_EQ(take_selection({T("HostList", "a.test")}, &r), kOk);
    EXPECT_EQ(r.protocol, diag::tr181_selection_protocol::icmp);
    EXPECT_EQ(r.repetitions, 3u);
    EXPECT_EQ(r.timeout_ms, 1000u);
    EXPECT_EQ(r.port, 7u);
    ASSERT_EQ(take_selection({T("HostList", "a.test"), T("Protocol", "UDP Echo"), I("X_DIAGNOSTICSD_Port", 5007)}, &r),
              kOk);
    EXPECT_EQ(r.protocol, diag::tr181_selection_protocol::udp_echo);
    EXPECT_EQ(r.port, 5007u);
    // The protocol's words are matched exactly, case included. An empty text is a wrong word, not
    // a request for the default.
    for (const char *word : {"UDP", "UDPEcho", "udp echo", "icmp", ""})
        EXPECT_EQ(take_selection({T("HostList", "a.test"), T("Protocol", word)}, &r), kRefused) << word;
    // Port 7 is also the default, so the refusal is about the parameter being present at all: ICMP
    // is the protocol when none is named, and a port does not go with it.
    EXPECT_EQ(take_selection({T("HostList", "a.test"), I("X_DIAGNOSTICSD_Port", 7)}, &r), kRefused)
        << "a port with ICMP";
    // 20 minutes at most: every host's every repetition may wait its Timeout.
    EXPECT_EQ(take_selection({T("HostList", "h0,h1,h2,h3,h4,h5,h6,h7,h8,h9"), I("NumberOfRepetitions", 120),
                              I("Timeout", 1000)},
                             &r),
              kOk);
    // Ten hosts times 121 repetitions times 1000 ms is 1,210,000 ms, past the 1,200,000 that 120
    // repetitions reach exactly.
    EXPECT_EQ(take_selection({T("HostList", "h0,h1,h2,h3,h4,h5,h6,h7,h8,h9"), I("NumberOfRepetitions", 121),
                              I("Timeout", 1000)},
                             &r),
              kRefused);
}

// ---- Rows and sets -------------------------------------------------------------

TEST(Tr181UdpEchoRows, AnAnswersEchoPlusFieldsAndNothingForAFailure)
{
    // A reply as an Echo Plus server would send it. The five values differ from one another, so a
    // field read from the wrong place shows, and the two timestamps lie above 2^31, so a signed
    // reading would too.
    std::vector<uint8_t> answer(24, 0);
    diag::echo_plus_write(answer, {7, 41, 3'000'000'000u, 3'000'000'250u, 2});
    // The row function takes a pointer to this span; a null pointer in its place means that no
    // answer came.
    const std::span<const uint8_t> bytes(answer);

    // Packet 7 was sent at 1,000,000 us and answered after 1234 us, so the receive time has to be
    // the sum, 1,001,234. The last argument says whether the answer's header is to be read.
    const auto plus = diag::tr181_udp_echo_row_of(7, 1'000'000, &bytes, 1234, true);
    EXPECT_TRUE(plus.success);
    EXPECT_EQ(plus.test_gen_sn, 7u);
    EXPECT_EQ(plus.test_resp_sn, 41u);
    EXPECT_EQ(plus.test_resp_rcv_timestamp, 3'000'000'000u);
    EXPECT_EQ(plus.test_resp_reply_timestamp, 3'000'000'250u);
    EXPECT_EQ(plus.test_resp_reply_failure_count, 2u);
    EXPECT_EQ(plus.response_time_us, 1234u);
    EXPECT_EQ(plus.receive_time_us, 1'001'234);

    // A run too short for the header reads none of it.
    const auto plain = diag::tr181_udp_echo_row_of(7, 1'000'000, &bytes, 1234, false);
    // Still a success, since an answer did come. The bytes are the same as above and hold 41 and
    // 2, so the zeros show that they were not read.
    EXPECT_TRUE(plain.success);
    EXPECT_EQ(plain.test_resp_sn, 0u);
    EXPECT_EQ(plain.test_resp_reply_failure_count, 0u);

    // A lost packet keeps its number and send time, which the sender knows without an answer,
    // while its response time stays 0.
    const auto lost = diag::tr181_udp_echo_row_of(8, 2'000'000, nullptr, 0, true);
    EXPECT_FALSE(lost.success);
    EXPECT_EQ(lost.test_gen_sn, 8u);
    EXPECT_EQ(lost.send_time_us, 2'000'000);
    EXPECT_EQ(lost.response_time_us, 0u);
}

// The n-th element of a blobmsg array, counted from 0, or null past its end. The tests use that
// null to check that a list has no more entries than expected.
blob_attr *nth(blob_attr *array, int n)
{
    blob_attr *cur = nullptr;
    size_t rem = 0;
    int i = 0;
    blobmsg_for_each_attr(cur, array, rem)
    {
        if (i++ == n)
            return cur;
    }
    return nullptr;
}

// Looks up one member of a row. A missing name and a value of another type both give null, so
// asking for a member also checks its type. The result points into the message and is not a copy.
blob_attr *member(blob_attr *table, const char *name, int type)
{
    // The type arrives as an int, and C++ does not turn an int into an enum by itself.
    blobmsg_policy policy{name, static_cast<enum blobmsg_type>(type)};
    blob_attr *slot = nullptr;
    blobmsg_parse(&policy, 1, &slot, blobmsg_data(table), blobmsg_data_len(table));
    return slot;
}

TEST(Tr181UdpEchoSet, RowsTimesAndTheServersFieldsInFull)
{
    // One answered packet and one lost. The lost row carries 99 in its server fields, values that
    // must not reach the answer.
    const diag::tr181_udp_echo_row rows[] = {
        {true, 1'700'000'000'000'000, 1'700'000'000'001'500, 1500, 1, 1, 3'000'000'000u, 3'000'000'100u, 0},
        {false, 1'700'000'001'000'000, 0, 0, 2, 99, 99, 99, 99},
    };
    // Given one success and one failure, with 1500 us as average, minimum and maximum. The builder
    // has to pass these on in microseconds, not round them to milliseconds.
    diag::tr181_udp_echo_outcome outcome{diag::tr181_status::complete, 5, "echo.test", "198.51.100.6", AF_INET,
                                         "198.51.100.1", 1, 1, 1500, 1500, 1500, rows};
    built_table t;
    ASSERT_EQ(diag::tr181_udp_echo_result_build(t.buf(), outcome), 0);
    EXPECT_EQ(t.str("Status"), "Complete");
    EXPECT_EQ(t.str("IPAddressUsed"), "198.51.100.1");
    EXPECT_EQ(t.u32("SuccessCount"), 1u);
    EXPECT_EQ(t.u32("FailureCount"), 1u);
    // Microseconds, as the model has them for UDP echo.
    EXPECT_EQ(t.u32("AverageResponseTime"), 1500u);
    EXPECT_EQ(t.u32("MinimumResponseTime"), 1500u);
    EXPECT_EQ(t.u32("MaximumResponseTime"), 1500u);

    blob_attr *list = t.find("IndividualPacketResult", BLOBMSG_TYPE_ARRAY);
    ASSERT_NE(list, nullptr);
    blob_attr *ok = nth(list, 0), *lost = nth(list, 1);
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(lost, nullptr);
    // Exactly two rows: there is no third element.
    EXPECT_EQ(nth(list, 2), nullptr);
    // 1,700,000,000 seconds after the epoch is this moment; the answer came 1500 us later, which
    // is the .001500 in the receive time.
    EXPECT_STREQ(blobmsg_get_string(member(ok, "PacketSendTime", BLOBMSG_TYPE_STRING)), "2023-11-14T22:13:20.000000Z");
    EXPECT_STREQ(blobmsg_get_string(member(ok, "PacketReceiveTime", BLOBMSG_TYPE_STRING)),
                 "2023-11-14T22:13:20.001500Z");
    // Past 2^31 and still whole: a 64-bit number.
    blob_attr *stamp = member(ok, "TestRespRcvTimeStamp", BLOBMSG_TYPE_INT64);
    ASSERT_NE(stamp, nullptr);
    // 3,000,000,000 is more than a signed 32-bit number can hold (2,147,483,647), so a 32-bit
    // field would show it as negative or cut it short.
    EXPECT_EQ(blobmsg_get_u64(stamp), 3'000'000'000u);
    EXPECT_TRUE(blobmsg_get_bool(member(ok, "PacketSuccess", BLOBMSG_TYPE_BOOL)));
    EXPECT_EQ(blobmsg_get_u32(member(ok, "X_DIAGNOSTICSD_ResponseTime", BLOBMSG_TYPE_INT32)), 1500u);

    // A failed row: the model's unknown time, and no server fields whatever the row held.
    EXPECT_FALSE(blobmsg_get_bool(member(lost, "PacketSuccess", BLOBMSG_TYPE_BOOL)));
    EXPECT_STREQ(blobmsg_get_string(member(lost, "PacketReceiveTime", BLOBMSG_TYPE_STRING)), "0001-01-01T00:00:00Z");
    // The packet's own number survives the failure, as it comes from the sender; the fields below,
    // which a server would have filled in, read 0 in place of 99.
    EXPECT_EQ(blobmsg_get_u64(member(lost, "TestGenSN", BLOBMSG_TYPE_INT64)), 2u);
    for (const char *name : {"TestRespSN", "TestRespRcvTimeStamp", "TestRespReplyTimeStamp", "TestRespReplyFailureCount"})
        EXPECT_EQ(blobmsg_get_u64(member(lost, name, BLOBMSG_TYPE_INT64)), 0u) << name;

    // Any other end: no address, and no times without an answer.
    diag::tr181_udp_echo_outcome none{diag::tr181_status::canceled, 6, "echo.test", "", AF_INET, "198.51.100.1",
                                      0, 2, 0, 0, 0, {}};
    built_table c;
    ASSERT_EQ(diag::tr181_udp_echo_result_build(c.buf(), none), 0);
    EXPECT_EQ(c.str("Status"), "Canceled");
    EXPECT_EQ(c.str("IPAddressUsed"), "");
    EXPECT_EQ(c.u32("AverageResponseTime"), 0u);
    EXPECT_EQ(c.u32("X_DIAGNOSTICSD_RunID"), 6u);
}

// ---- The fastest host ------------------------------------------------------------

diag::tr181_selection_host host(const char *name, bool resolved, uint32_t success, uint64_t sum_us)
{
    // Sets just what the choice depends on: whether the name resolved, the number of answers and
    // the sum of their times. Addresses, failures, minimum and maximum stay empty or zero.
    return {name, "", resolved, "", success, 0, sum_us, 0, 0};
}

TEST(Tr181ServerSelection, TheSmallestAverageOfTheHostsThatAnswered)
{
    // A list of hosts and the index of the one to be chosen, or -1 when there is none.
    struct fastest_case {
        const char *name;
        std::vector<diag::tr181_selection_host> hosts;
        int expected;
    };
    // Worked out: 21,000 us over 2 answers is 10,500 and 30,000 over 3 is 10,000, so the second
    // host wins; in whole milliseconds both would be 10 and the first would. A host without
    // answers has a sum of 0 and must be left out, or it would look like the fastest, or divide by
    // zero.
    const fastest_case cases[] = {
        {"the smaller average", {host("a", true, 3, 60'000), host("b", true, 3, 30'000)}, 1},
        // 10 ms against 10.5 ms: averages compared without rounding.
        {"close averages", {host("a", true, 2, 21'000), host("b", true, 3, 30'000)}, 1},
        {"equals: the first listed", {host("a", true, 2, 20'000), host("b", true, 1, 10'000)}, 0},
        {"a silent host", {host("a", true, 0, 0), host("b", true, 1, 90'000)}, 1},
        {"an unresolved host", {host("a", false, 0, 0), host("b", true, 1, 90'000)}, 1},
        {"none answered", {host("a", true, 0, 0), host("b", false, 0, 0)}, -1},
        {"no host", {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diag::tr181_fastest_host(c.hosts), c.expected);
    }
}

TEST(Tr181ServerSelection, TheSetNamesTheFastestWithItsTimesAndEveryHost)
{
    // The winner stands last and has lost a packet, so neither its place nor a failure may count
    // against it: 20,000 us over 2 answers is 10,000, against 120,000 over 3, or 40,000, for the
    // first host.
    const diag::tr181_selection_host hosts[] = {
        {"far.test", "198.51.100.10", true, "198.51.100.1", 3, 0, 120'000, 39'000, 41'000},
        {"nowhere.test", "", false, "", 0, 0, 0, 0, 0},
        {"near.test", "198.51.100.6", true, "198.51.100.1", 2, 1, 20'000, 9'000, 11'000},
    };
    diag::tr181_server_selection_outcome outcome{diag::tr181_status::complete, 9,
                                                 diag::tr181_selection_protocol::udp_echo, hosts};
    built_table t;
    ASSERT_EQ(diag::tr181_server_selection_result_build(t.buf(), outcome), 0);
    EXPECT_EQ(t.str("Status"), "Complete");
    EXPECT_EQ(t.str("FastestHost"), "near.test");
    EXPECT_EQ(t.u32("AverageResponseTime"), 10'000u);
    EXPECT_EQ(t.u32("MinimumResponseTime"), 9'000u);
    EXPECT_EQ(t.u32("MaximumResponseTime"), 11'000u);
    // Both hosts that answered have the same local address, so this shows that one is reported,
    // not whose it is.
    EXPECT_EQ(t.str("IPAddressUsed"), "198.51.100.1");
    EXPECT_EQ(t.str("X_DIAGNOSTICSD_Protocol"), "UDP Echo");
    blob_attr *list = t.find("X_DIAGNOSTICSD_Hosts", BLOBMSG_TYPE_ARRAY);
    ASSERT_NE(list, nullptr);
    // The list keeps the order of the input, so the unresolved host is at index 1. It has its own
    // status there, although the run as a whole is Complete.
    blob_attr *nowhere = nth(list, 1);
    ASSERT_NE(nowhere, nullptr);
    EXPECT_STREQ(blobmsg_get_string(member(nowhere, "Status", BLOBMSG_TYPE_STRING)), "Error_CannotResolveHostName");
    EXPECT_STREQ(blobmsg_get_string(member(nth(list, 0), "Status", BLOBMSG_TYPE_STRING)), "Complete");
    // The slower host's average, which appears in its row alone; the averages at the top are those
    // of the winner.
    EXPECT_EQ(blobmsg_get_u32(member(nth(list, 0), "AverageResponseTime", BLOBMSG_TYPE_INT32)), 40'000u);
    // Three hosts went in and three come out, with nothing after them.
    EXPECT_EQ(nth(list, 3), nullptr);
}

} // namespace
