// "UDPEchoConfig" as a caller sends it: each parameter checked for its type
// and range, a refused call changing nothing, and the answers in the
// model's names and types.
#include <gtest/gtest.h>

#include "built_table.h"
#include "tr181_udp_echo_config.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kOk = UBUS_STATUS_OK;
constexpr int kRefused = UBUS_STATUS_INVALID_ARGUMENT;

// One parameter of a call, tagged with the type it goes out in. Text travels in s; integers,
// booleans and doubles all share n, so a new kind needs its own case in the message constructor.
struct field {
    enum kind { text, int32, int64, boolean, real } kind;
    const char *name;
    // Holds the pointer, not a copy, so the characters must outlive the message built from them.
    // Literals do, and long_address below is declared before the table that points into it.
    const char *s = nullptr;
    int64_t n = 0;
};

field T(const char *name, const char *value) { return {field::text, name, value}; }
field I(const char *name, int64_t value) { return {field::int32, name, nullptr, value}; }
field L(const char *name, int64_t value) { return {field::int64, name, nullptr, value}; }
field B(const char *name, bool value) { return {field::boolean, name, nullptr, value}; }
// Takes a whole number on purpose: 7 sent as a double is a valid port by value, so a refusal can
// come from the type alone.
field D(const char *name, int64_t value) { return {field::real, name, nullptr, value}; }

// Packs the fields into a blobmsg buffer as a ubus caller would. It owns that buffer and frees it
// once, which is why copying is deleted: two copies would free the same memory.
class message {
public:
    explicit message(const std::vector<field> &fields)
    {
        blobmsg_buf_init(&buf_);
        for (const field &f : fields) {
            switch (f.kind) {
            case field::text:
                blobmsg_add_string(&buf_, f.name, f.s);
                break;
            case field::int32:
                // Goes through int32_t first so that a negative value keeps its signed bit
                // pattern: -1 is sent as 0xffffffff, the way a signed 32-bit number travels in a
                // blobmsg.
                blobmsg_add_u32(&buf_, f.name, static_cast<uint32_t>(static_cast<int32_t>(f.n)));
                break;
            case field::int64:
                blobmsg_add_u64(&buf_, f.name, static_cast<uint64_t>(f.n));
                break;
            case field::boolean:
                // blobmsg has no separate boolean: its BOOL type is the 8-bit integer, so this is
                // what a true or false looks like to the receiver.
                blobmsg_add_u8(&buf_, f.name, f.n ? 1 : 0);
                break;
            case field::real:
                blobmsg_add_double(&buf_, f.name, static_cast<double>(f.n));
                break;
            }
        }
    }
    ~message() { blob_buf_free(&buf_); }
    message(const message &) = delete;
    message &operator=(const message &) = delete;
    // The pointer leads into the buffer and is good for as long as this message lives and nothing
    // more is added to it.
    blob_attr *attr() { return buf_.head; }

private:
    blob_buf buf_{};
};

// The settings in force before a call. The port and the source address are values that a zeroed
// struct would not hold, so a test can tell a value carried over from one that was never filled
// in.
diag::udp_echo_settings current()
{
    diag::udp_echo_settings s = diag::udp_echo_default_settings();
    s.udp_port = 30007;
    std::strcpy(s.source_ip, "198.51.100.9");
    return s;
}

struct take_case {
    const char *name;
    std::vector<field> fields;
    int expected;
};

TEST(Tr181UdpEchoConfig, ArgumentChecks)
{
    // One character too many: INET6_ADDRSTRLEN is 46 with the terminator, which leaves 45 for the
    // text.
    const std::string long_address(46, '1');
    // Some inputs are chosen to slip past a careless check. (1 << 32) + 7 cut to 32 bits would be
    // the valid port 7, and "sixteen-chars-xx" has 16 characters where IFNAMSIZ leaves room for
    // 15. "lo" serves as the good interface because the name has to exist on the host that runs
    // the test.
    const take_case cases[] = {
        {"Enable", {B("Enable", true)}, kOk},
        {"Enable as a number", {I("Enable", 1)}, kRefused},
        {"Enable as a string", {T("Enable", "true")}, kRefused},
        {"EchoPlusEnabled", {B("EchoPlusEnabled", true)}, kOk},
        {"EchoPlusEnabled as a number", {I("EchoPlusEnabled", 0)}, kRefused},
        {"UDPPort 1", {I("UDPPort", 1)}, kOk},
        {"UDPPort 65535", {I("UDPPort", 65535)}, kOk},
        {"UDPPort as int64", {L("UDPPort", 7)}, kOk},
        {"UDPPort 0", {I("UDPPort", 0)}, kRefused},
        {"UDPPort 65536", {I("UDPPort", 65536)}, kRefused},
        {"UDPPort -1", {I("UDPPort", -1)}, kRefused},
        {"UDPPort beyond 32 bits", {L("UDPPort", (int64_t{1} << 32) + 7)}, kRefused},
        {"UDPPort as a string", {T("UDPPort", "7")}, kRefused},
        {"UDPPort as a boolean", {B("UDPPort", true)}, kRefused},
        {"UDPPort as a fraction", {D("UDPPort", 7)}, kRefused},
        {"Interface of every host", {T("Interface", "lo")}, kOk},
        {"Interface empty: every interface", {T("Interface", "")}, kOk},
        {"Interface that does not exist", {T("Interface", "nosuchdev0")}, kRefused},
        {"Interface as a model path", {T("Interface", "Device.IP.Interface.1")}, kRefused},
        {"Interface with a slash", {T("Interface", "eth0/1")}, kRefused},
        {"Interface too long", {T("Interface", "sixteen-chars-xx")}, kRefused},
        {"Interface as a number", {I("Interface", 1)}, kRefused},
        {"SourceIPAddress IPv4", {T("SourceIPAddress", "203.0.113.5")}, kOk},
        {"SourceIPAddress IPv6", {T("SourceIPAddress", "2001:db8::5")}, kOk},
        {"SourceIPAddress empty: any", {T("SourceIPAddress", "")}, kOk},
        {"SourceIPAddress out of range", {T("SourceIPAddress", "198.51.100.256")}, kRefused},
        {"SourceIPAddress with a zone", {T("SourceIPAddress", "fe80::1%lo")}, kRefused},
        {"SourceIPAddress as a name", {T("SourceIPAddress", "server.test")}, kRefused},
        {"SourceIPAddress too long", {T("SourceIPAddress", long_address.c_str())}, kRefused},
        {"SourceIPAddress as a number", {I("SourceIPAddress", 1)}, kRefused},
        {"all of them", {B("Enable", true), T("Interface", "lo"), T("SourceIPAddress", ""), I("UDPPort", 40000),
                         B("EchoPlusEnabled", true)}, kOk},
        {"one bad among good ones", {B("Enable", true), I("UDPPort", 40000), T("SourceIPAddress", "nope")}, kRefused},
    };
    for (const take_case &c : cases) {
        SCOPED_TRACE(c.name);
        const int expected = c.expected;
        message m(c.fields);
        diag::udp_echo_settings out{};
        // A marker found neither in current() nor in the table, so a write to out by a refused
        // call shows up, whether it came from the current settings or from the message.
        out.udp_port = 4242;
        bool any = false;
        EXPECT_EQ(diag::tr181_udp_echo_config_take(m.attr(), current(), &out, &any), expected);
        // In the last case Enable and the port 40000 are good and the address is not. Out still
        // has to hold 4242, so values may not be stored there before the whole message has passed.
        if (expected == kRefused) {
            EXPECT_EQ(out.udp_port, 4242u) << "a refused call fills nothing";
            EXPECT_FALSE(any);
        } else {
            EXPECT_TRUE(any);
        }
    }
}

TEST(Tr181UdpEchoConfig, TheCallsValuesOverTheCurrentOnes)
{
    // Three of the five parameters; the other two have to come from current(). The source address
    // proves that, since out starts zeroed and would otherwise hold an empty text.
    message m({I("UDPPort", 40000), B("EchoPlusEnabled", true), T("Interface", "lo")});
    diag::udp_echo_settings out{};
    bool any = false;
    ASSERT_EQ(diag::tr181_udp_echo_config_take(m.attr(), current(), &out, &any), kOk);
    EXPECT_TRUE(any);
    EXPECT_FALSE(out.enable) << "left as it was";
    EXPECT_STREQ(out.source_ip, "198.51.100.9") << "left as it was";
    EXPECT_EQ(out.udp_port, 40000u);
    EXPECT_TRUE(out.echo_plus_enabled);
    EXPECT_STREQ(out.interface, "lo");

    // The second call starts from current() again, not from the first result. Both have a source
    // address, so the empty one can come from the message alone.
    message empty_source({T("SourceIPAddress", "")});
    ASSERT_EQ(diag::tr181_udp_echo_config_take(empty_source.attr(), current(), &out, &any), kOk);
    EXPECT_STREQ(out.source_ip, "") << "an empty text is a value too: any source";
}

TEST(Tr181UdpEchoConfig, WithoutItsParametersTheCallReads)
{
    message empty({});
    // Neither name is a parameter of this call. "Enabled" is also a number, which would be refused
    // if it were taken for "Enable", so kOk shows that unknown names are passed over.
    message others({T("Host", "x"), I("Enabled", 1)});
    // The cast gives the braced list a single element type; a bare nullptr beside blob_attr
    // pointers would not compile.
    for (blob_attr *msg : {static_cast<blob_attr *>(nullptr), empty.attr(), others.attr()}) {
        diag::udp_echo_settings out{};
        // Starts true so that the call has to clear it. The port afterwards shows that a read
        // still fills out with the current settings.
        bool any = true;
        ASSERT_EQ(diag::tr181_udp_echo_config_take(msg, current(), &out, &any), kOk);
        EXPECT_FALSE(any);
        EXPECT_EQ(out.udp_port, 30007u);
    }
}

TEST(Tr181UdpEchoConfig, DateTimeToTheMicrosecondOrTheUnknownTime)
{
    // The unknown time ignores its microseconds and has no fraction. For -1 the division must
    // round down, to second -1 and 999999 microseconds; rounding toward zero would give second 0
    // and a negative fraction.
    const struct {
        bool known;
        int64_t us;
        const char *text;
    } cases[] = {
        {false, 12345, "0001-01-01T00:00:00Z"},
        {true, 0, "1970-01-01T00:00:00.000000Z"},
        {true, 1, "1970-01-01T00:00:00.000001Z"},
        {true, int64_t{1798962898} * 1000000 + 123456, "2027-01-03T07:54:58.123456Z"},
        {true, int64_t{4102444799} * 1000000 + 999999, "2099-12-31T23:59:59.999999Z"},
        {true, -1, "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char out[40];
        EXPECT_EQ(diag::tr181_date_time_format(c.known, c.us, out, sizeof out), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(out, c.text);
    }
    // A full time is 27 characters and needs 28 bytes with its terminator, so this buffer is one
    // short. The answer is then -1 and an empty text, not a time cut off at the end.
    char small[27];
    EXPECT_EQ(diag::tr181_date_time_format(true, 0, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(Tr181UdpEchoConfig, TheSetsAnswerIsTheSettings)
{
    diag::udp_echo_settings s = current();
    s.enable = true;
    std::strcpy(s.interface, "lo");
    built_table t;
    ASSERT_EQ(diag::tr181_udp_echo_settings_build(t.buf(), s), kOk);
    ASSERT_NE(t.find("Enable", BLOBMSG_TYPE_BOOL), nullptr);
    EXPECT_TRUE(blobmsg_get_bool(t.find("Enable", BLOBMSG_TYPE_BOOL)));
    EXPECT_EQ(t.str("Interface"), "lo");
    EXPECT_EQ(t.str("SourceIPAddress"), "198.51.100.9");
    EXPECT_EQ(t.u32("UDPPort"), 30007u);
    ASSERT_NE(t.find("EchoPlusEnabled", BLOBMSG_TYPE_BOOL), nullptr);
    // The counters belong to the read's answer; a set returns the settings without them.
    EXPECT_FALSE(t.has("PacketsReceived"));
}

TEST(Tr181UdpEchoConfig, TheReadsAnswerHasTheStatistics)
{
    diag::udp_echo_statistics st{};
    st.packets_received = 12;
    st.packets_responded = 10;
    // The low 32 bits are all zero, so plain truncation would report 0 bytes. The answer is
    // expected to stop at INT32_MAX instead.
    st.bytes_received = uint64_t{5} << 32; // past what an unsignedInt reader takes
    st.bytes_responded = 320;
    // Built before received_any is set, so both times must come out as the unknown time although
    // the counters are not zero.
    built_table fresh;
    ASSERT_EQ(diag::tr181_udp_echo_status_build(fresh.buf(), current(), st, false), kOk);
    EXPECT_EQ(fresh.str("TimeFirstPacketReceived"), "0001-01-01T00:00:00Z");
    EXPECT_EQ(fresh.str("TimeLastPacketReceived"), "0001-01-01T00:00:00Z");

    st.received_any = true;
    st.first_received_us = int64_t{1798962898} * 1000000 + 123456;
    // One second and one microsecond later, so both the seconds and the fraction move: 58.123456
    // becomes 59.123457.
    st.last_received_us = st.first_received_us + 1'000'001;
    built_table t;
    ASSERT_EQ(diag::tr181_udp_echo_status_build(t.buf(), current(), st, true), kOk);
    EXPECT_EQ(t.u32("UDPPort"), 30007u);
    ASSERT_NE(t.find("EchoPlusSupported", BLOBMSG_TYPE_BOOL), nullptr);
    EXPECT_TRUE(blobmsg_get_bool(t.find("EchoPlusSupported", BLOBMSG_TYPE_BOOL)));
    EXPECT_EQ(t.u32("PacketsReceived"), 12u);
    EXPECT_EQ(t.u32("PacketsResponded"), 10u);
    EXPECT_EQ(t.u32("BytesReceived"), uint32_t{INT32_MAX});
    EXPECT_EQ(t.u32("BytesResponded"), 320u);
    EXPECT_EQ(t.str("TimeFirstPacketReceived"), "2027-01-03T07:54:58.123456Z");
    EXPECT_EQ(t.str("TimeLastPacketReceived"), "2027-01-03T07:54:59.123457Z");
    ASSERT_NE(t.find("X_DIAGNOSTICSD_Listening", BLOBMSG_TYPE_BOOL), nullptr);
    EXPECT_TRUE(blobmsg_get_bool(t.find("X_DIAGNOSTICSD_Listening", BLOBMSG_TYPE_BOOL)));
    for (const char *name : {"Enable", "Interface", "SourceIPAddress", "EchoPlusEnabled"})
        EXPECT_TRUE(t.has(name)) << name;
}

TEST(Tr181UdpEchoConfig, AFailedSetsStatus)
{
    // Negative errno values from applying the settings. Those the caller can cure by choosing
    // another port or interface count as a bad argument; the rest are the system's failure.
    const struct {
        int error;
        int status;
    } cases[] = {
        {0, kOk},
        {-EACCES, kRefused},     // a port below 1024 without CAP_NET_BIND_SERVICE
        {-EADDRINUSE, kRefused}, // another socket has the port
        {-ENODEV, kRefused},     // the device went away after the check
        {-EMFILE, UBUS_STATUS_SYSTEM_ERROR},
        {-ENOMEM, UBUS_STATUS_SYSTEM_ERROR},
        {-EIO, UBUS_STATUS_SYSTEM_ERROR}, // the settings file not written
    };
    for (const auto &c : cases)
        EXPECT_EQ(diag::tr181_udp_echo_set_status(c.error), c.status) << c.error;
}

} // namespace
