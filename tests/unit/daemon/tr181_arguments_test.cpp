// The inputs of "diagnosticsd.tr181" as a caller sends them: every value out
// of range or of the wrong type is refused, absent ones take the defaults,
// and a refused call leaves the request untouched.
#include <gtest/gtest.h>

#include "tr181_arguments.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kOk = UBUS_STATUS_OK;
constexpr int kRefused = UBUS_STATUS_INVALID_ARGUMENT;

// One argument as the bus carries it. A JSON caller sends integers as int32
// (int64 beyond), booleans as int8, fractions as double.
struct field {
    // The text kind uses s, the numeric kinds, boolean and real included, use n, and table uses
    // neither. Fields are filled by position, so a boolean is written {field::boolean, name,
    // nullptr, 1}.
    enum kind { text, int32, int64, int16, boolean, real, table } kind;
    const char *name;
    const char *s = nullptr;
    int64_t n = 0;
};

// The pointers are kept, not copied: a std::string behind them must live until the message is
// built.
field T(const char *name, const char *value) { return {field::text, name, value}; }
// The value is cut to 32 bits only when the message is built, so anything beyond int32 needs L, or
// it would arrive as another number.
field I(const char *name, int64_t value) { return {field::int32, name, nullptr, value}; }
field L(const char *name, int64_t value) { return {field::int64, name, nullptr, value}; }

// Builds a blobmsg table in memory, in the order of the fields and with repeated names kept, so a
// test can also send what a careless caller would. The buffer may move as it grows, which is why
// all fields go in before attr hands out a pointer; that pointer is good for as long as the
// message lives.
class message {
public:
    explicit message(const std::vector<field> &fields)
    {
        blobmsg_buf_init(&buf_);
        for (const field &f : fields)
            add(f);
    }
    ~message() { blob_buf_free(&buf_); }
    // The buffer is heap memory freed in the destructor, so a copy would free it twice.
    message(const message &) = delete;
    message &operator=(const message &) = delete;
    blob_attr *attr() { return buf_.head; }

private:
    void add(const field &f)
    {
        switch (f.kind) {
        case field::text:
            blobmsg_add_string(&buf_, f.name, f.s);
            break;
        case field::int32:
            // The cast through int32 keeps the sign: -1 goes out as 0xffffffff, which a reader of
            // int32 takes as -1 again.
            blobmsg_add_u32(&buf_, f.name, static_cast<uint32_t>(static_cast<int32_t>(f.n)));
            break;
        case field::int64:
            blobmsg_add_u64(&buf_, f.name, static_cast<uint64_t>(f.n));
            break;
        case field::int16:
            blobmsg_add_u16(&buf_, f.name, static_cast<uint16_t>(f.n));
            break;
        case field::boolean:
            blobmsg_add_u8(&buf_, f.name, f.n ? 1 : 0);
            break;
        case field::real:
            blobmsg_add_double(&buf_, f.name, static_cast<double>(f.n));
            break;
        case field::table:
            blobmsg_close_table(&buf_, blobmsg_open_table(&buf_, f.name));
            break;
        }
    }
    blob_buf buf_{};
};

// The name becomes part of the test's name, so within one suite it must be unique and hold only
// letters, digits and underscores.
struct input_case {
    const char *name;
    std::vector<field> fields; // a valid Host is added unless the case gives one
    int expected;
};

// Lets a case about another argument be refused for that argument alone. A Host given by the case
// is kept even when it is bad: a valid one added in front would hide it, since the first of a
// repeated name counts.
std::vector<field> with_host(std::vector<field> fields)
{
    for (const field &f : fields)
        if (std::strcmp(f.name, "Host") == 0)
            return fields;
    fields.insert(fields.begin(), T("Host", "198.51.100.6"));
    return fields;
}

void PrintTo(const input_case &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<input_case> &info) { return info.param.name; }

// What IPPing and TraceRoute share: checked by the same reader, so the
// cases run against both methods.
const input_case kCommonCases[] = {
    {"host_address", {T("Host", "198.51.100.6")}, kOk},
    {"host_name", {T("Host", "r1.test")}, kOk},
    {"host_ipv6", {T("Host", "2001:db8::1")}, kOk},
    {"host_ipv6_zone", {T("Host", "fe80::1%eth0")}, kOk},
    {"host_empty", {T("Host", "")}, kRefused},
    {"host_number", {I("Host", 7)}, kRefused},
    {"host_table", {{field::table, "Host"}}, kRefused},
    {"host_option", {T("Host", "-c1")}, kRefused},
    {"host_blank", {T("Host", "a b")}, kRefused},
    {"host_newline", {T("Host", "a\nb")}, kRefused},
    {"host_tab", {T("Host", "a\tb")}, kRefused},
    {"host_del", {T("Host", "a\177")}, kRefused},
    {"interface_empty_is_the_routing_policy", {T("Interface", "")}, kOk},
    {"interface_device", {T("Interface", "eth0")}, kOk},
    {"interface_bridge", {T("Interface", "br-lan")}, kOk},
    {"interface_longest", {T("Interface", "abcdefghijklmno")}, kOk},
    {"interface_too_long", {T("Interface", "abcdefghijklmnop")}, kRefused},
    // The model's Interface is a path into its tables; ours is the device.
    {"interface_model_path", {T("Interface", "Device.IP.Interface.1")}, kRefused},
    {"interface_slash", {T("Interface", "../eth0")}, kRefused},
    {"interface_alias", {T("Interface", "eth0:1")}, kRefused},
    {"interface_blank", {T("Interface", "eth 0")}, kRefused},
    {"interface_control", {T("Interface", "eth\t0")}, kRefused},
    {"interface_dot", {T("Interface", ".")}, kRefused},
    {"interface_dot_dot", {T("Interface", "..")}, kRefused},
    {"interface_three_dots", {T("Interface", "...")}, kOk},
    {"interface_number", {I("Interface", 2)}, kRefused},
    {"protocol_any", {T("ProtocolVersion", "Any")}, kOk},
    {"protocol_ipv4", {T("ProtocolVersion", "IPv4")}, kOk},
    {"protocol_ipv6", {T("ProtocolVersion", "IPv6")}, kOk},
    {"protocol_lower_case", {T("ProtocolVersion", "ipv4")}, kRefused},
    {"protocol_empty", {T("ProtocolVersion", "")}, kRefused},
    {"protocol_number", {I("ProtocolVersion", 4)}, kRefused},
    {"timeout_least", {I("Timeout", 1)}, kOk},
    // Kept within a run's longest time for the trace too.
    {"timeout_most", {I("Timeout", 60000), I("MaxHopCount", 20), I("NumberOfTries", 1)}, kOk},
    {"timeout_zero", {I("Timeout", 0)}, kRefused},
    {"timeout_negative", {I("Timeout", -1)}, kRefused},
    {"timeout_beyond", {I("Timeout", 60001)}, kRefused},
    {"timeout_text", {T("Timeout", "1000")}, kRefused},
    {"timeout_boolean", {{field::boolean, "Timeout", nullptr, 1}}, kRefused},
    {"timeout_double", {{field::real, "Timeout", nullptr, 1000}}, kRefused},
    {"timeout_int16", {{field::int16, "Timeout", nullptr, 1000}}, kOk},
    {"timeout_int64", {L("Timeout", 1000)}, kOk},
    // Read as 32 bits, this would be a Timeout of 1000.
    {"timeout_int64_beyond_32_bits", {L("Timeout", (int64_t{1} << 32) + 1000)}, kRefused},
    {"timeout_int64_negative", {L("Timeout", -1000)}, kRefused},
    {"size_least", {I("DataBlockSize", 1)}, kOk},
    {"size_zero", {I("DataBlockSize", 0)}, kRefused},
    {"size_ipv4_most", {T("ProtocolVersion", "IPv4"), I("DataBlockSize", 65507)}, kOk},
    {"size_ipv4_beyond", {T("ProtocolVersion", "IPv4"), I("DataBlockSize", 65508)}, kRefused},
    {"size_any_held_to_ipv4", {I("DataBlockSize", 65508)}, kRefused},
    {"size_ipv6_most", {T("ProtocolVersion", "IPv6"), I("DataBlockSize", 65527)}, kOk},
    {"size_ipv6_beyond", {T("ProtocolVersion", "IPv6"), I("DataBlockSize", 65528)}, kRefused},
    {"size_model_most", {T("ProtocolVersion", "IPv6"), I("DataBlockSize", 65535)}, kRefused},
    {"size_text", {T("DataBlockSize", "56")}, kRefused},
    {"dscp_least", {I("DSCP", 0)}, kOk},
    {"dscp_most", {I("DSCP", 63)}, kOk},
    {"dscp_beyond", {I("DSCP", 64)}, kRefused},
    {"dscp_negative", {I("DSCP", -1)}, kRefused},
    {"dscp_text", {T("DSCP", "0")}, kRefused},
    {"unknown_names_are_ignored", {I("Bogus", -1), T("Other", "x")}, kOk},
};

// The DataBlockSize limits are what fits a 16-bit length: 65535 less 8 bytes of ICMP or UDP header
// and the 20-byte IPv4 header gives 65507. IPv6 does not count its own header there, so 65527
// passes. With Any the family is still open, and the lower limit holds.
class CommonInputs : public ::testing::TestWithParam<input_case> {};

// One message goes to both readers, and each ignores the names it does not know. That is why
// timeout_most carries extra fields: the trace then waits 20 hops * 1 try * 60000 ms = 1200000 ms,
// just the longest run allowed, where its defaults of 30 hops and 3 tries would make 5400000. The
// ping skips both fields and waits 3 * 60000 = 180000 ms.
TEST_P(CommonInputs, PingAndTraceAlike)
{
    message msg(with_host(GetParam().fields));
    diag::tr181_ping_request ping{};
    diag::tr181_trace_request trace{};
    EXPECT_EQ(diag::tr181_ping_request_take(msg.attr(), &ping), GetParam().expected) << "IPPing";
    EXPECT_EQ(diag::tr181_trace_request_take(msg.attr(), &trace), GetParam().expected) << "TraceRoute";
}

// case_name makes each row a test of its own, such as
// Table/CommonInputs.PingAndTraceAlike/host_empty, which a filter can pick out.
INSTANTIATE_TEST_SUITE_P(Table, CommonInputs, ::testing::ValuesIn(kCommonCases), case_name);

// Bounds that only a ping has: 1 to 1000 repetitions, and repetitions times Timeout held to
// 1200000 ms. In the run_ cases each number is within its own range, so only the product decides:
// 1000 * 1200 and 20 * 60000 meet the limit exactly, while 1000 * 1201 = 1201000 and 21 * 60000 =
// 1260000 exceed it.
class PingInputs : public ::testing::TestWithParam<input_case> {};

TEST_P(PingInputs, Take)
{
    message msg(with_host(GetParam().fields));
    diag::tr181_ping_request ping{};
    EXPECT_EQ(diag::tr181_ping_request_take(msg.attr(), &ping), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PingInputs,
    ::testing::Values(
        input_case{"repetitions_least", {I("NumberOfRepetitions", 1)}, kOk},
        input_case{"repetitions_most", {I("NumberOfRepetitions", 1000)}, kOk},
        input_case{"repetitions_zero", {I("NumberOfRepetitions", 0)}, kRefused},
        input_case{"repetitions_negative", {I("NumberOfRepetitions", -3)}, kRefused},
        input_case{"repetitions_beyond", {I("NumberOfRepetitions", 1001)}, kRefused},
        input_case{"repetitions_text", {T("NumberOfRepetitions", "3")}, kRefused},
        input_case{"repetitions_boolean", {{field::boolean, "NumberOfRepetitions", nullptr, 1}}, kRefused},
        input_case{"repetitions_int64_beyond_32_bits", {L("NumberOfRepetitions", (int64_t{1} << 32) + 3)},
                   kRefused},
        // Twenty minutes of waiting when nothing answers, not a millisecond more.
        input_case{"run_longest", {I("NumberOfRepetitions", 1000), I("Timeout", 1200)}, kOk},
        input_case{"run_too_long", {I("NumberOfRepetitions", 1000), I("Timeout", 1201)}, kRefused},
        input_case{"run_longest_waits", {I("NumberOfRepetitions", 20), I("Timeout", 60000)}, kOk},
        input_case{"run_too_many_long_waits", {I("NumberOfRepetitions", 21), I("Timeout", 60000)}, kRefused}),
    case_name);

// For a trace the longest wait is hops * tries * Timeout, under the same limit of 1200000 ms. With
// the default 3 tries, 64 * 3 * 6250 meets it exactly and 6251 gives 1200192, which is refused.
// With the default Timeout of 5000 even 64 hops come to 960000, so a valid MaxHopCount sent with
// just a Host does not make the run too long.
class TraceInputs : public ::testing::TestWithParam<input_case> {};

TEST_P(TraceInputs, Take)
{
    message msg(with_host(GetParam().fields));
    diag::tr181_trace_request trace{};
    EXPECT_EQ(diag::tr181_trace_request_take(msg.attr(), &trace), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceInputs,
    ::testing::Values(
        input_case{"tries_least", {I("NumberOfTries", 1)}, kOk},
        input_case{"tries_most", {I("NumberOfTries", 3)}, kOk},
        input_case{"tries_zero", {I("NumberOfTries", 0)}, kRefused},
        input_case{"tries_beyond", {I("NumberOfTries", 4)}, kRefused},
        input_case{"tries_text", {T("NumberOfTries", "3")}, kRefused},
        input_case{"hops_least", {I("MaxHopCount", 1)}, kOk},
        input_case{"hops_most", {I("MaxHopCount", 64)}, kOk},
        input_case{"hops_zero", {I("MaxHopCount", 0)}, kRefused},
        input_case{"hops_beyond", {I("MaxHopCount", 65)}, kRefused},
        input_case{"hops_negative", {I("MaxHopCount", -30)}, kRefused},
        input_case{"hops_double", {{field::real, "MaxHopCount", nullptr, 30}}, kRefused},
        // The model's defaults hold for every hop count.
        input_case{"run_most_hops_by_default", {I("MaxHopCount", 64)}, kOk},
        input_case{"run_longest", {I("MaxHopCount", 64), I("Timeout", 6250)}, kOk},
        input_case{"run_too_long", {I("MaxHopCount", 64), I("Timeout", 6251)}, kRefused},
        input_case{"run_one_try_waits_longer", {I("MaxHopCount", 20), I("NumberOfTries", 1), I("Timeout", 60000)},
                   kOk},
        input_case{"run_too_long_waits", {I("MaxHopCount", 21), I("NumberOfTries", 1), I("Timeout", 60000)},
                   kRefused}),
    case_name);

TEST(Tr181Defaults, PingTakesTheRoutersUsualPing)
{
    message msg({T("Host", "r1.test")});
    diag::tr181_ping_request r{};
    ASSERT_EQ(diag::tr181_ping_request_take(msg.attr(), &r), kOk);
    EXPECT_STREQ(r.host, "r1.test");
    // An absent Interface comes back as an empty text, a value the caller may also send
    // explicitly.
    EXPECT_STREQ(r.interface, "");
    EXPECT_EQ(r.protocol, diag::tr181_protocol::any);
    EXPECT_EQ(r.repetitions, 3u);
    EXPECT_EQ(r.timeout_ms, 1000u);
    EXPECT_EQ(r.data_block_size, 56u);
    EXPECT_EQ(r.dscp, 0u);
}

// The trace has its own Timeout and DataBlockSize defaults, 5000 and 38 against the ping's 1000
// and 56. At 30 hops and 3 tries they allow 450000 ms of waiting, well under the limit.
TEST(Tr181Defaults, TraceTakesTheModels)
{
    message msg({T("Host", "r1.test")});
    diag::tr181_trace_request r{};
    ASSERT_EQ(diag::tr181_trace_request_take(msg.attr(), &r), kOk);
    EXPECT_STREQ(r.host, "r1.test");
    EXPECT_STREQ(r.interface, "");
    EXPECT_EQ(r.protocol, diag::tr181_protocol::any);
    EXPECT_EQ(r.tries, 3u);
    EXPECT_EQ(r.timeout_ms, 5000u);
    EXPECT_EQ(r.data_block_size, 38u);
    EXPECT_EQ(r.max_hop_count, 30u);
    EXPECT_EQ(r.dscp, 0u);
}

// Every input lands in its own field, and the texts are copies: the run
// outlives the call's message.
TEST(Tr181Take, RequestKeepsEveryValue)
{
    diag::tr181_ping_request ping{};
    diag::tr181_trace_request trace{};
    const std::string host(255, 'h');
    {
        // One list serves both requests, with a different number in each field, so a value stored
        // in the wrong one shows up. Each reader skips the other's names: the ping MaxHopCount and
        // NumberOfTries, the trace NumberOfRepetitions.
        const std::vector<field> fields = {T("Host", host.c_str()), T("Interface", "wan6"),
                                           T("ProtocolVersion", "IPv6"), I("NumberOfRepetitions", 7),
                                           I("NumberOfTries", 2), I("Timeout", 250), I("DataBlockSize", 1400),
                                           I("DSCP", 46), I("MaxHopCount", 12)};
        // The message ends with this block and frees its buffer, so a request that kept pointers
        // into it would be read below after the memory is gone.
        message msg(fields);
        ASSERT_EQ(diag::tr181_ping_request_take(msg.attr(), &ping), kOk);
        ASSERT_EQ(diag::tr181_trace_request_take(msg.attr(), &trace), kOk);
    }
    EXPECT_EQ(ping.host, host);
    EXPECT_STREQ(ping.interface, "wan6");
    EXPECT_EQ(ping.protocol, diag::tr181_protocol::ipv6);
    EXPECT_EQ(ping.repetitions, 7u);
    EXPECT_EQ(ping.timeout_ms, 250u);
    EXPECT_EQ(ping.data_block_size, 1400u);
    EXPECT_EQ(ping.dscp, 46u);
    EXPECT_EQ(trace.host, host);
    EXPECT_STREQ(trace.interface, "wan6");
    EXPECT_EQ(trace.tries, 2u);
    EXPECT_EQ(trace.timeout_ms, 250u);
    EXPECT_EQ(trace.max_hop_count, 12u);
    EXPECT_EQ(trace.dscp, 46u);
}

TEST(Tr181Take, HostLengthIsTheModelsString256)
{
    // 255 characters and the terminating zero make 256 bytes; one character more is refused, not
    // cut to fit.
    const std::string longest(255, 'a'), beyond(256, 'a');
    message ok({T("Host", longest.c_str())}), refused({T("Host", beyond.c_str())});
    diag::tr181_ping_request r{};
    EXPECT_EQ(diag::tr181_ping_request_take(ok.attr(), &r), kOk);
    EXPECT_EQ(diag::tr181_ping_request_take(refused.attr(), &r), kRefused);
}

TEST(Tr181Take, RefusalLeavesTheRequestUntouched)
{
    // Host is valid and comes first, so a reader that stored each value as it checked it could
    // already have written the host before refusing NumberOfRepetitions.
    message msg({T("Host", "r1.test"), I("NumberOfRepetitions", 0)});
    diag::tr181_ping_request ping{};
    // The pattern is non-zero so that clearing the request shows up just as storing into it does.
    std::memset(&ping, 0x5a, sizeof ping);
    diag::tr181_ping_request before = ping;
    EXPECT_EQ(diag::tr181_ping_request_take(msg.attr(), &ping), kRefused);
    EXPECT_EQ(std::memcmp(&ping, &before, sizeof ping), 0);
}

TEST(Tr181Take, HostIsMandatory)
{
    message empty({}), without({I("Timeout", 100), T("Interface", "eth0")});
    diag::tr181_ping_request ping{};
    diag::tr181_trace_request trace{};
    diag::tr181_cancel_request cancel{};
    // No message at all counts as one without Host: it is refused like the empty one.
    EXPECT_EQ(diag::tr181_ping_request_take(nullptr, &ping), kRefused);
    EXPECT_EQ(diag::tr181_ping_request_take(empty.attr(), &ping), kRefused);
    EXPECT_EQ(diag::tr181_trace_request_take(empty.attr(), &trace), kRefused);
    EXPECT_EQ(diag::tr181_ping_request_take(without.attr(), &ping), kRefused);
    EXPECT_EQ(diag::tr181_trace_request_take(without.attr(), &trace), kRefused);
    EXPECT_EQ(diag::tr181_cancel_request_take(empty.attr(), &cancel), kRefused);
}

// The first of two values of one name counts, as for every blobmsg policy.
TEST(Tr181Take, FirstOfARepeatedNameCounts)
{
    // 64 is out of range and 0 is not, so the refusal shows that the first was read; taking the
    // last would give kOk.
    message msg({T("Host", "r1.test"), I("DSCP", 64), I("DSCP", 0)});
    diag::tr181_ping_request r{};
    EXPECT_EQ(diag::tr181_ping_request_take(msg.attr(), &r), kRefused);
}

TEST(Tr181Cancel, RunIdIsMandatoryAndAPositive32BitNumber)
{
    // run_id is what the request holds after the call. It starts at 0, so a refused case also
    // checks that nothing was stored. 2147483648 would fit an unsigned 32-bit field, but a reader
    // of signed 32-bit numbers would see it as negative, so the range ends at 2147483647.
    const struct {
        const char *what;
        std::vector<field> fields;
        int expected;
        uint32_t run_id;
    } cases[] = {
        {"first", {I("RunID", 1)}, kOk, 1},
        {"largest", {I("RunID", INT32_MAX)}, kOk, INT32_MAX},
        {"as int64", {L("RunID", 42)}, kOk, 42},
        {"zero is no run's", {I("RunID", 0)}, kRefused, 0},
        {"negative", {I("RunID", -1)}, kRefused, 0},
        {"beyond a signed reader", {L("RunID", int64_t{INT32_MAX} + 1)}, kRefused, 0},
        {"text", {T("RunID", "5")}, kRefused, 0},
        {"absent", {T("Host", "r1.test")}, kRefused, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        message msg(c.fields);
        diag::tr181_cancel_request r{0};
        EXPECT_EQ(diag::tr181_cancel_request_take(msg.attr(), &r), c.expected);
        EXPECT_EQ(r.run_id, c.run_id);
    }
}

TEST(Tr181Protocol, WordsAndFamilies)
{
    // These are the exact words ProtocolVersion accepts, capitals included, so the text of a
    // stored protocol can be sent back as input.
    EXPECT_STREQ(diag::tr181_protocol_text(diag::tr181_protocol::any), "Any");
    EXPECT_STREQ(diag::tr181_protocol_text(diag::tr181_protocol::ipv4), "IPv4");
    EXPECT_STREQ(diag::tr181_protocol_text(diag::tr181_protocol::ipv6), "IPv6");
    // AF_UNSPEC lets getaddrinfo return addresses of either family, which suits Any.
    EXPECT_EQ(diag::tr181_protocol_family(diag::tr181_protocol::any), AF_UNSPEC);
    EXPECT_EQ(diag::tr181_protocol_family(diag::tr181_protocol::ipv4), AF_INET);
    EXPECT_EQ(diag::tr181_protocol_family(diag::tr181_protocol::ipv6), AF_INET6);
}

} // namespace
