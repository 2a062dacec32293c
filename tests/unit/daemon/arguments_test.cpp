// Arguments the methods refuse before anything is sent, killed or written.
#include <gtest/gtest.h>

#include "arguments.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The check and take functions return ubus status codes, so tests compare their results with these
// two. `tracert_options_format` differs: it returns a text length or a negative errno.
constexpr int kOk = UBUS_STATUS_OK;
constexpr int kRefused = UBUS_STATUS_INVALID_ARGUMENT;

// One row of the ping table. The braces fill `args` by position: host, pause in microseconds,
// count, size.
struct ping_case {
    // Becomes the suffix of the gtest case name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char *name;
    diag::ping_arguments args;
    int expected;
};

class PingArguments : public ::testing::TestWithParam<ping_case> {};

TEST_P(PingArguments, Check)
{
    EXPECT_EQ(diag::ping_arguments_check(GetParam().args), GetParam().expected);
}

// Worked limits: 65507 is 65535 less 20 bytes of IPv4 header and 8 of ICMP header. With no pause,
// 1200 probes x 3 s is 3600 s and passes, while 1201 gives 3603 s. A pause of 2000000 us makes
// each probe 5 s, so 721 of them take 3605 s. The `run_for_ever` product exceeds 32 bits and must
// still be refused rather than wrap to a small value. The UTF-8 row has bytes above 127, which a
// control character test on signed char would mistake for values below a blank.
INSTANTIATE_TEST_SUITE_P(
    Table, PingArguments,
    ::testing::Values(
        ping_case{"plain", {"198.51.100.6", 0, 3, 56}, kOk},
        ping_case{"no_host", {nullptr, 0, 3, 56}, kRefused},
        ping_case{"size_0", {"h", 0, 1, 0}, kOk},
        ping_case{"size_largest_ipv4_payload", {"h", 0, 1, 65507}, kOk},
        ping_case{"size_one_too_many", {"h", 0, 1, 65508}, kRefused},
        ping_case{"size_negative", {"h", 0, 1, -1}, kRefused},
        ping_case{"size_int_max", {"h", 0, 1, 2147483647}, kRefused},
        ping_case{"size_int_min", {"h", 0, 1, -2147483647 - 1}, kRefused},
        ping_case{"pause_negative", {"h", -1, 1, 0}, kRefused},
        ping_case{"pause_int_max", {"h", 2147483647, 1, 0}, kOk},
        // count x (pause + the 3 s reply wait) is at most an hour.
        ping_case{"run_of_an_hour", {"h", 0, 1200, 0}, kOk},
        ping_case{"run_beyond_an_hour", {"h", 0, 1201, 0}, kRefused},
        ping_case{"run_of_paused_probes_beyond_an_hour", {"h", 2000000, 721, 0}, kRefused},
        ping_case{"run_for_ever", {"h", 2000000000, 2147483647, 0}, kRefused},
        ping_case{"count_negative_sends_nothing_but_is_taken", {"h", 0, -5, 0}, kOk},
        ping_case{"host_newline", {"a\nstate:Success", 0, 1, 0}, kRefused},
        ping_case{"host_tab", {"a\tb", 0, 1, 0}, kRefused},
        ping_case{"host_escape", {"a\033[31m", 0, 1, 0}, kRefused},
        ping_case{"host_del", {"a\177", 0, 1, 0}, kRefused},
        // A blank would carry extra fields into the status line.
        ping_case{"host_blank", {"127.0.0.1 succ_count:99", 0, 1, 0}, kRefused},
        ping_case{"host_trailing_blank", {"a ", 0, 1, 0}, kRefused},
        ping_case{"host_utf8", {"h\xc3\xa9.test", 0, 1, 0}, kOk},
        ping_case{"host_empty", {"", 0, 1, 0}, kOk}),
    [](const auto &info) { return std::string(info.param.name); });

struct host_case {
    const char *name;
    const char *host;
    int expected;
};

class TracertHost : public ::testing::TestWithParam<host_case> {};

TEST_P(TracertHost, Check)
{
    // A timeout of 5 is within the accepted range, so the host alone decides the result.
    diag::tracert_arguments args{GetParam().host, 5};
    EXPECT_EQ(diag::tracert_arguments_check(args), GetParam().expected);
}

// The host is the last word of the engine's option text. A blank would split it into two words,
// and a leading hyphen would make it look like an option; a hyphen further in is harmless.
INSTANTIATE_TEST_SUITE_P(
    Table, TracertHost,
    ::testing::Values(host_case{"address", "198.51.100.6", kOk},
                      host_case{"name", "r1.test", kOk},
                      host_case{"absent", nullptr, kRefused},
                      host_case{"blank", "a b", kRefused},
                      host_case{"trailing_blank", "a ", kRefused},
                      host_case{"leading_hyphen", "-m1", kRefused},
                      host_case{"inner_hyphen", "a-b.test", kOk},
                      host_case{"newline", "a\nb", kRefused},
                      host_case{"tab", "a\tb", kRefused},
                      host_case{"carriage_return", "a\r", kRefused},
                      host_case{"seventy_characters",
                                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.b",
                                kOk}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TracertTimeout, IsPassedOnUnchangedEvenWhenTheEngineWillRefuseIt)
{
    // The check has only an upper bound on the timeout: zero and negative values pass, and 60 is
    // the largest value taken.
    for (int timeout : {0, -1, -2147483647 - 1, 1, 60}) {
        diag::tracert_arguments args{"h", timeout};
        EXPECT_EQ(diag::tracert_arguments_check(args), kOk) << timeout;
    }
}

// Beyond a minute per try a trace could run for hours, or (the engine's
// "no limit") for ever.
TEST(TracertTimeout, AboveAMinuteIsRefused)
{
    // 61 is the smallest value refused.
    for (int timeout : {61, 3600, 2147483647}) {
        diag::tracert_arguments args{"h", timeout};
        EXPECT_EQ(diag::tracert_arguments_check(args), kRefused) << timeout;
    }
}

// Host lengths at the edges: 255 characters for both methods, and for a
// trace the engine's 256 characters of option text "-m 15 -w T host".
struct length_case {
    // "ping" selects the ping check; any other text selects the trace check.
    const char *method;
    std::size_t length;
    // Used by the trace rows only; for ping it just appears in the failure message.
    int32_t timeout;
    int expected;
};

TEST(HostLength, IsBoundedForBothMethodsAndByTheOptionTextForATrace)
{
    // The smallest int prints as 11 characters, so "-m 15 -w " (9), the number and a blank take
    // 21, which leaves 235 for the host. A longer timeout text therefore lowers the host limit
    // below 255.
    const length_case cases[] = {
        {"ping", 255, 0, kOk},
        {"ping", 256, 0, kRefused},
        {"ping", 4096, 0, kRefused},
        {"tracert", 245, 5, kOk},      // "-m 15 -w 5 " + 245 = 256
        {"tracert", 246, 5, kRefused},
        {"tracert", 235, -2147483647 - 1, kOk},
        {"tracert", 236, -2147483647 - 1, kRefused},
        {"tracert", 256, 5, kRefused},
        {"tracert", 4096, 5, kRefused},
    };
    for (const auto &c : cases) {
        // Parentheses matter: braces would build a two-character string from the length and 'a'.
        // The string must also outlive the check, which gets a pointer into it.
        std::string host(c.length, 'a');
        int got = std::strcmp(c.method, "ping") == 0
                      ? diag::ping_arguments_check({host.c_str(), 0, 1, 0})
                      : diag::tracert_arguments_check({host.c_str(), c.timeout});
        EXPECT_EQ(got, c.expected) << c.method << " " << c.length << " " << c.timeout;
    }
}

TEST(TracertOptions, AreTheEngineTextOrEmptyWhenTooLong)
{
    char text[32];
    // "-m 15 -w 7 " is 11 characters and the host 7, so the result is 18, without the terminator.
    EXPECT_EQ(diag::tracert_options_format({"r1.test", 7}, text, sizeof text), 18);
    EXPECT_STREQ(text, "-m 15 -w 7 r1.test");

    // Filled beforehand so that the empty text expected below must come from the call. Eight bytes
    // cannot hold the 19 that the text and its terminator need.
    char small[8] = "garbage";
    EXPECT_EQ(diag::tracert_options_format({"r1.test", 7}, small, sizeof small), -ENAMETOOLONG);
    EXPECT_STREQ(small, "");
}

// The slots as blobmsg_parse leaves them: absent and mistyped are both NULL.
class TakeArguments : public ::testing::Test {
protected:
    void SetUp() override { blobmsg_buf_init(&buf_); }
    void TearDown() override { blob_buf_free(&buf_); }

    // Both arrays share N, so a slot array of the wrong size for its policy does not compile.
    // Fields must be added to `buf_` before this call, and the slots point into that buffer, so
    // they are valid only while it is unchanged.
    template <size_t N> void parse(const blobmsg_policy (&policy)[N], blob_attr *(&slots)[N])
    {
        // `slots` is a reference to an array, so sizeof covers every slot, not one pointer.
        std::memset(slots, 0, sizeof slots);
        blobmsg_parse(policy, N, slots, blob_data(buf_.head), blob_len(buf_.head));
    }

    blob_buf buf_{};
    // The methods' registered argument tables.
    const blobmsg_policy ping_[__PING_MAX] = {{"host", BLOBMSG_TYPE_STRING},
                                               {"timeout", BLOBMSG_TYPE_INT32},
                                               {"count", BLOBMSG_TYPE_INT32},
                                               {"size", BLOBMSG_TYPE_INT32}};
    const blobmsg_policy tracert_[__TRACERT_MAX] = {{"host", BLOBMSG_TYPE_STRING},
                                                     {"timeout", BLOBMSG_TYPE_INT32}};
};

TEST_F(TakeArguments, PingDefaultsAreZero)
{
    blobmsg_add_string(&buf_, "host", "198.51.100.6");
    blob_attr *slots[__PING_MAX];
    parse(ping_, slots);
    diag::ping_arguments args{};
    ASSERT_EQ(diag::ping_arguments_take(slots, &args), kOk);
    EXPECT_STREQ(args.host, "198.51.100.6");
    EXPECT_EQ(args.pause_us, 0);
    EXPECT_EQ(args.count, 0);
    EXPECT_EQ(args.size, 0);
}

TEST_F(TakeArguments, PingNegativeValuesSurviveTheUnsignedAccessor)
{
    blobmsg_add_string(&buf_, "host", "h");
    blobmsg_add_u32(&buf_, "timeout", 10);
    // Travels as 4294967293 and must come back as -3.
    blobmsg_add_u32(&buf_, "count", static_cast<uint32_t>(-3));
    blobmsg_add_u32(&buf_, "size", static_cast<uint32_t>(-1));
    blob_attr *slots[__PING_MAX];
    parse(ping_, slots);
    diag::ping_arguments args{};
    // The size of -1 causes the refusal, since a negative count is accepted. The fields are filled
    // in even so, which the next two checks rely on.
    EXPECT_EQ(diag::ping_arguments_take(slots, &args), kRefused);
    EXPECT_EQ(args.count, -3);
    EXPECT_EQ(args.size, -1);
}

TEST_F(TakeArguments, MistypedHostCountsAsAbsent)
{
    // The type differs from the policy's string, so the host slot stays NULL and the request is
    // refused like one without a host.
    blobmsg_add_u32(&buf_, "host", 7);
    blob_attr *slots[__PING_MAX];
    parse(ping_, slots);
    diag::ping_arguments args{};
    EXPECT_EQ(diag::ping_arguments_take(slots, &args), kRefused);
}

TEST_F(TakeArguments, TracertTimeoutDefaultsToFive)
{
    blobmsg_add_string(&buf_, "host", "198.51.100.6");
    blobmsg_add_string(&buf_, "timeout", "9"); // mistyped: counts as absent
    blob_attr *slots[__TRACERT_MAX];
    parse(tracert_, slots);
    diag::tracert_arguments args{};
    ASSERT_EQ(diag::tracert_arguments_take(slots, &args), kOk);
    EXPECT_EQ(args.timeout, 5);
}

TEST_F(TakeArguments, TracertTimeoutZeroIsKept)
{
    blobmsg_add_string(&buf_, "host", "198.51.100.6");
    // The default of 5 depends on the slot being absent, not on the value being zero, so an
    // explicit 0 must not turn into 5.
    blobmsg_add_u32(&buf_, "timeout", 0);
    blob_attr *slots[__TRACERT_MAX];
    parse(tracert_, slots);
    diag::tracert_arguments args{};
    ASSERT_EQ(diag::tracert_arguments_take(slots, &args), kOk);
    EXPECT_EQ(args.timeout, 0);
}

} // namespace
