// The inputs of NSLookupDiagnostics as a caller sends them: defaults for
// what is left out, every value out of range or of the wrong type refused,
// and a refused call leaving the request untouched.
#include <gtest/gtest.h>

#include "tr181_nslookup_arguments.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// One argument of a call before it is encoded. The kind picks the blobmsg type that message
// writes, independently of the name, which lets a test send "Timeout" as text or "HostName" as a
// number. Text uses s and the other kinds use n.
struct field {
    enum kind { text, int32, int64, boolean } kind;
    const char *name;
    std::string s;
    // Wide enough for both -1 and 1 << 33, which the refused cases send.
    int64_t n = 0;
};

// T, I, L and B build a text, a 32-bit, a 64-bit and a boolean field, so the wire type of an
// argument can be read off the letter.
field T(const char *name, std::string value) { return {field::text, name, std::move(value)}; }
field I(const char *name, int64_t value) { return {field::int32, name, {}, value}; }
field L(const char *name, int64_t value) { return {field::int64, name, {}, value}; }
field B(const char *name, bool value) { return {field::boolean, name, {}, value}; }

// Encodes the fields in the order given and owns the buffer they are written to.
class message {
public:
    explicit message(const std::vector<field> &fields)
    {
        // The buffer must be initialised before the first add, and this also makes an empty field
        // list a valid message, as the "no_host_name" case needs.
        blobmsg_buf_init(&buf_);
        for (const field &f : fields) {
            // A 32-bit value goes through int32_t first, so -1 travels as 0xffffffff, the form a
            // negative number has on the wire. A 64-bit value keeps its full width, and a boolean
            // is written as one byte of 0 or 1.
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
    // A copy would share the buffer's memory and free it a second time in its destructor.
    message(const message &) = delete;
    message &operator=(const message &) = delete;
    // Points into the buffer, so it is valid only while the message lives.
    blob_attr *attr() { return buf_.head; }

private:
    blob_buf buf_{};
};

// The message is freed on return, yet the tests read the strings in out afterwards. The request
// must therefore hold its own copies and not pointers into the message.
int take(const std::vector<field> &fields, diag::tr181_nslookup_request *out)
{
    message m(fields);
    return diag::tr181_nslookup_request_take(m.attr(), out);
}

TEST(Tr181NslookupArguments, DefaultsForWhatIsLeftOut)
{
    diag::tr181_nslookup_request r{};
    ASSERT_EQ(take({T("HostName", "www.zone.test")}, &r), UBUS_STATUS_OK);
    EXPECT_STREQ(r.host_name, "www.zone.test");
    EXPECT_STREQ(r.interface, "");
    EXPECT_STREQ(r.dns_server, "");
    // The defaults are compared with the header's constants, so changing a default does not need a
    // change here.
    EXPECT_EQ(r.timeout_ms, diag::kTr181NslookupDefaultTimeoutMs);
    EXPECT_EQ(r.repetitions, diag::kTr181NslookupDefaultRepetitions);
}

TEST(Tr181NslookupArguments, EveryInputTaken)
{
    // Both numbers sit on a limit: 60000 ms is the longest timeout, and 20 repetitions of it make
    // 1,200,000 ms, the longest run that is accepted.
    diag::tr181_nslookup_request r{};
    ASSERT_EQ(take({T("HostName", "www"), T("Interface", "eth0"), T("DNSServer", "2001:db8::53"),
                    I("Timeout", 60000), I("NumberOfRepetitions", 20)},
                   &r),
              UBUS_STATUS_OK);
    EXPECT_STREQ(r.host_name, "www");
    EXPECT_STREQ(r.interface, "eth0");
    EXPECT_STREQ(r.dns_server, "2001:db8::53");
    EXPECT_EQ(r.timeout_ms, 60000u);
    EXPECT_EQ(r.repetitions, 20u);
    // A large number may come as a 64-bit integer.
    ASSERT_EQ(take({T("HostName", "www"), L("Timeout", 1), L("NumberOfRepetitions", 100)}, &r), UBUS_STATUS_OK);
    // Here the repetitions are at their own maximum of 100, and a timeout of 1 ms keeps the
    // product far below the run limit.
    EXPECT_EQ(r.repetitions, 100u);
}

// The name has no part in the call; it identifies the case when an expectation fails.
struct refused_case {
    const char *name;
    std::vector<field> fields;
};

std::vector<refused_case> refused_cases()
{
    const std::string label63(63, 'a');
    // Three labels of 63, one of 61 and three dots make 189 + 61 + 3 = 253 characters. The
    // "name_254" case adds one letter, which leaves the last label at a legal 62, so the total
    // length alone is what gets it refused.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
    // Apart from the cases about HostName itself, each entry carries a valid host name, so the
    // refusal comes from the other arguments. In "run_too_long" both values are in range alone,
    // but 100 * 12001 = 1,200,100 ms exceeds the run limit. An interface name of IFNAMSIZ
    // characters leaves no room for its terminating null.
    return {
        {"no_host_name", {}},
        {"empty_host_name", {T("HostName", "")}},
        {"host_name_number", {I("HostName", 5)}},
        {"host_name_blank", {T("HostName", "www zone")}},
        {"host_name_option", {T("HostName", "-x")}},
        {"host_name_control", {T("HostName", "www\n")}},
        {"empty_label", {T("HostName", "a..test")}},
        {"leading_dot", {T("HostName", ".test")}},
        {"only_a_dot", {T("HostName", ".")}},
        {"label_64", {T("HostName", std::string(64, 'a') + ".test")}},
        {"name_254", {T("HostName", name253 + "a")}},
        {"timeout_zero", {T("HostName", "www"), I("Timeout", 0)}},
        {"timeout_negative", {T("HostName", "www"), I("Timeout", -1)}},
        {"timeout_beyond", {T("HostName", "www"), I("Timeout", 60001)}},
        {"timeout_text", {T("HostName", "www"), T("Timeout", "100")}},
        {"timeout_boolean", {T("HostName", "www"), B("Timeout", true)}},
        {"repetitions_zero", {T("HostName", "www"), I("NumberOfRepetitions", 0)}},
        {"repetitions_beyond", {T("HostName", "www"), I("NumberOfRepetitions", 101)}},
        {"repetitions_huge", {T("HostName", "www"), L("NumberOfRepetitions", int64_t{1} << 33)}},
        {"run_too_long", {T("HostName", "www"), I("NumberOfRepetitions", 100), I("Timeout", 12001)}},
        {"interface_slash", {T("HostName", "www"), T("Interface", "eth/0")}},
        {"interface_too_long", {T("HostName", "www"), T("Interface", std::string(IFNAMSIZ, 'e'))}},
        {"interface_number", {T("HostName", "www"), I("Interface", 1)}},
        {"dns_server_number", {T("HostName", "www"), I("DNSServer", 53)}},
        {"dns_server_blank", {T("HostName", "www"), T("DNSServer", "203.0.113.53 x")}},
        {"dns_server_option", {T("HostName", "www"), T("DNSServer", "-n")}},
        {"dns_server_too_long", {T("HostName", "www"), T("DNSServer", std::string(256, 'a'))}},
    };
}

TEST(Tr181NslookupArguments, RefusedAndTheRequestUntouched)
{
    for (const refused_case &c : refused_cases()) {
        diag::tr181_nslookup_request r{};
        // A marker that no case sends, so finding it unchanged shows that a refused call did not
        // write the timeout, even when the bad argument was a different one.
        r.timeout_ms = 4242;
        EXPECT_EQ(take(c.fields, &r), UBUS_STATUS_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(r.timeout_ms, 4242u) << c.name;
    }
}

TEST(Tr181NslookupArguments, LongestNamesAndRunsTaken)
{
    // The accepted side of the limits in refused_cases. The name is built the same way, so both
    // tests meet at 253 characters.
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
    diag::tr181_nslookup_request r{};
    EXPECT_EQ(take({T("HostName", name253)}, &r), UBUS_STATUS_OK);
    // The closing dot of a fully qualified name is not counted: 254 characters are sent, but the
    // name is still 253 long.
    EXPECT_EQ(take({T("HostName", name253 + ".")}, &r), UBUS_STATUS_OK);
    // 100 * 12000 = 1,200,000 ms is exactly the limit; one more millisecond of timeout is refused
    // above.
    EXPECT_EQ(take({T("HostName", "www"), I("NumberOfRepetitions", 100), I("Timeout", 12000)}, &r), UBUS_STATUS_OK);
    // An empty server counts as one left out, whereas an empty host name is refused.
    EXPECT_EQ(take({T("HostName", "www"), T("DNSServer", "")}, &r), UBUS_STATUS_OK);
}

} // namespace
