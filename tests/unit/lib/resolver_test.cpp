// The resolver's lookup policy, its configuration and its channel, through
// the blocking runner against a name server on loopback. The hosts file
// cannot be pointed elsewhere in c-ares 1.18 (ares_getaddrinfo reads
// /etc/hosts, whatever CARES_HOSTS says): the system tests cover it in a
// namespace of their own.
#include "diag/address_text.h"
#include "diag/resolv_conf.h"
#include "diag/resolver_policy.h"
#include "diag/resolver_wait.h"
#include "fake_dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using diag::family_rule;

// Looks up names against a fake name server on loopback and compares the status, the address and
// the number of queries with expected values. Fixture tests take kRecords through a fresh server,
// configuration file and resolver each; the failure and channel tests open their own resolvers,
// with options chosen to make a lookup fail, stay pending or end at once. The waiting calls return
// the status directly, while the channel tests start lookups with a callback and gather the
// results in a tally. The closing tests need no resolver: they parse option text and format
// addresses.
const std::vector<fake::dns_record> kRecords = {
    {"v4.test", {"203.0.113.4", "203.0.113.44"}},
    {"v6.test", {"2001:db8::6", "2001:db8::66"}},
    // The answer lists IPv6 first: the rule still takes IPv4 for any.
    {"both.test", {"2001:db8::5", "203.0.113.5"}},
    {"none.test", {}}, // the name exists, with no address (NODATA)
};

std::string text_of(const sockaddr_storage &address)
{
    // The buffer dies with this call; the returned string is built from it first, so callers may
    // keep the result.
    char text[diag::kAddressTextSize];
    return diag::address_text(address, text);
}

// GoogleTest builds a new fixture for each test, so query counts and resolver state never carry
// over from one test to the next.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opened here rather than in a constructor because ASSERT_TRUE needs a void function; when
        // it fails, the test body does not run with a null resolver.
        names_.reset(diag::resolver_open(conf_.path(), server_.servers().c_str(), nullptr, nullptr,
                                         nullptr));
        ASSERT_TRUE(names_);
    }

    // Members are destroyed in reverse order, so the resolver closes while its server and
    // configuration file still exist. Keep names_ last.
    fake::dns_server server_{kRecords};
    fake::conf_file conf_{"options timeout:1 attempts:1\n"};
    diag::unique_resolver names_;
};

constexpr int kFound = DIAG_LOOKUP_FOUND;
constexpr int kNotFound = DIAG_LOOKUP_NOT_FOUND;

// One lookup and its outcome. The address is read only when the status is kFound, so the other
// rows leave it null.
struct policy_case {
    const char *host;
    family_rule rule;
    int status;
    const char *address; // numeric text when found
    bool asks_server;
};

const policy_case kPolicy[] = {
    {"v4.test", family_rule::any, kFound, "203.0.113.4", true},
    {"v4.test", family_rule::ipv4, kFound, "203.0.113.4", true},
    {"v4.test", family_rule::ipv6, kNotFound, nullptr, true},
    {"v6.test", family_rule::any, kFound, "2001:db8::6", true},
    {"v6.test", family_rule::ipv4, kNotFound, nullptr, true},
    {"v6.test", family_rule::ipv6, kFound, "2001:db8::6", true},
    {"both.test", family_rule::any, kFound, "203.0.113.5", true},
    {"both.test", family_rule::ipv4, kFound, "203.0.113.5", true},
    {"both.test", family_rule::ipv6, kFound, "2001:db8::5", true},
    {"none.test", family_rule::any, kNotFound, nullptr, true},
    {"none.test", family_rule::ipv4, kNotFound, nullptr, true},
    {"none.test", family_rule::ipv6, kNotFound, nullptr, true},
    {"unknown.test", family_rule::any, kNotFound, nullptr, true},
    {"unknown.test", family_rule::ipv4, kNotFound, nullptr, true},
    {"unknown.test", family_rule::ipv6, kNotFound, nullptr, true},
    // Literals are never sent to a server.
    {"198.51.100.7", family_rule::any, kFound, "198.51.100.7", false},
    {"198.51.100.7", family_rule::ipv4, kFound, "198.51.100.7", false},
    {"198.51.100.7", family_rule::ipv6, kNotFound, nullptr, false},
    {"127.1", family_rule::any, kFound, "127.0.0.1", false}, // inet_aton's short form
    {"2001:db8::7", family_rule::any, kFound, "2001:db8::7", false},
    {"2001:db8::7", family_rule::ipv4, kNotFound, nullptr, false},
    {"2001:db8::7", family_rule::ipv6, kFound, "2001:db8::7", false},
    {"fe80::1%1", family_rule::any, kFound, "fe80::1", false},
    {"fe80::1%lo", family_rule::ipv6, kFound, "fe80::1", false},
    {"fe80::1%lo", family_rule::ipv4, kNotFound, nullptr, false},
    {"fe80::1%no-such-if0", family_rule::any, kNotFound, nullptr, false},
    {"fe80::1%", family_rule::any, kNotFound, nullptr, false},
};

const char *rule_name(family_rule rule)
{
    return rule == family_rule::any ? "any" : rule == family_rule::ipv4 ? "ipv4" : "ipv6";
}

TEST_F(ResolverTest, PolicyTakesIpv4ElseIpv6AndTheRulesForceOneFamily)
{
    for (const policy_case &c : kPolicy) {
        SCOPED_TRACE(std::string(c.host) + " " + rule_name(c.rule));
        // The server's count runs on through all the rows, so each row is measured from its own
        // start.
        int asked_before = server_.queries();
        sockaddr_storage address{};
        address.ss_family = AF_UNIX; // must stay as it is unless found
        EXPECT_EQ(diag::lookup_host_wait(names_.get(), c.host, c.rule, &address), c.status);
        if (c.status == kFound) {
            EXPECT_EQ(text_of(address), c.address);
            // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this one cast
            // checks both families: a host lookup leaves it 0.
            EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(address).sin_port, 0);
        } else {
            EXPECT_EQ(address.ss_family, AF_UNIX);
        }
        // Only whether the count grew is compared, not by how much, since a lookup for either
        // family may take more than one query.
        EXPECT_EQ(server_.queries() > asked_before, c.asks_server);
    }
}

TEST_F(ResolverTest, ZoneOfAnIpv6LiteralIsKeptAsScope)
{
    // The index of lo is asked of the system rather than assumed to be 1. The numeric zone 7 is
    // expected back as 7 whatever interfaces the host has, and an address without a zone gets
    // scope 0.
    unsigned loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    struct zone_case {
        const char *host;
        unsigned scope;
    } cases[] = {{"fe80::1%lo", loopback}, {"fe80::1%7", 7}, {"2001:db8::1", 0}};
    for (const zone_case &c : cases) {
        SCOPED_TRACE(c.host);
        sockaddr_storage address{};
        ASSERT_EQ(diag::lookup_host_wait(names_.get(), c.host, family_rule::any, &address), kFound);
        ASSERT_EQ(address.ss_family, AF_INET6);
        EXPECT_EQ(reinterpret_cast<const sockaddr_in6 &>(address).sin6_scope_id, c.scope);
    }
}

TEST_F(ResolverTest, EveryAddressIsListedIpv4First)
{
    std::vector<std::string> listed;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // reaches it through context. Returning true asks for the next address.
    auto each = [](void *context, const sockaddr *address) {
        char text[diag::kAddressTextSize];
        static_cast<std::vector<std::string> *>(context)->push_back(diag::address_text(address, text));
        return true;
    };
    EXPECT_EQ(diag::lookup_addresses_wait(names_.get(), "both.test", each, &listed), kFound);
    EXPECT_EQ(listed, (std::vector<std::string>{"203.0.113.5", "2001:db8::5"}));

    listed.clear();
    EXPECT_EQ(diag::lookup_addresses_wait(names_.get(), "unknown.test", each, &listed), kNotFound);
    EXPECT_TRUE(listed.empty());

    // Returning false ends the listing. The record of v4.test holds two addresses, so a count of 1
    // shows that the second was not delivered, and the status is still found.
    auto first_only = [](void *context, const sockaddr *) {
        ++*static_cast<int *>(context);
        return false;
    };
    int calls = 0;
    EXPECT_EQ(diag::lookup_addresses_wait(names_.get(), "v4.test", first_only, &calls), kFound);
    EXPECT_EQ(calls, 1);
}

TEST_F(ResolverTest, ReverseLookupAsksTheChannelsServer)
{
    sockaddr_storage address{};
    // A literal is resolved here just to fill the sockaddr for the reverse lookup.
    ASSERT_EQ(diag::lookup_host_wait(names_.get(), "198.51.100.9", family_rule::any, &address), kFound);
    char name[64] = "untouched";
    int before = server_.queries();
    EXPECT_EQ(diag::lookup_name_wait(names_.get(), reinterpret_cast<sockaddr *>(&address), name, sizeof name),
              kNotFound);
    EXPECT_GT(server_.queries(), before);
    // A lookup that finds no name must leave the caller's buffer as it was.
    EXPECT_STREQ(name, "untouched");
}

TEST_F(ResolverTest, FirstServerIsTheConfiguredOne)
{
    sockaddr_storage first{};
    ASSERT_EQ(diag::resolver_first_server(names_.get(), &first), 0);
    const auto &in = reinterpret_cast<const sockaddr_in &>(first);
    EXPECT_EQ(in.sin_family, AF_INET);
    // Address and port are in network byte order on both sides, so they are compared without
    // conversion.
    EXPECT_EQ(in.sin_addr.s_addr, server_.address().sin_addr.s_addr);
    EXPECT_EQ(in.sin_port, server_.address().sin_port);
}

TEST(ResolverFailure, SilentAndRefusingServersFailTheLookup)
{
    fake::dns_server silent({}, fake::dns_server::mode::silent);
    // A port nothing listens on: the kernel refuses at once.
    std::string refused = "127.0.0.1:1";
    // One attempt of one second bounds the wait for the silent server.
    fake::conf_file conf("options timeout:1 attempts:1\n");
    for (const std::string &servers : {silent.servers(), refused}) {
        SCOPED_TRACE(servers);
        diag::unique_resolver names(diag::resolver_open(conf.path(), servers.c_str(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(names);
        sockaddr_storage address{};
        // FAILED is kept apart from NOT_FOUND: no server answered, so nothing is known about the
        // name.
        EXPECT_EQ(diag::lookup_host_wait(names.get(), "v4.test", family_rule::any, &address),
                  DIAG_LOOKUP_FAILED);
        EXPECT_EQ(diag::resolver_pending(names.get()), 0);
    }
    // Shows that the query did reach the silent server, so that lookup failed for want of an
    // answer and not for want of sending.
    EXPECT_GT(silent.queries(), 0);
}

// IPv4 first does not wait for the AAAA answer: a server that never
// answers AAAA queries holds no IPv4 lookup (the AAAA query is still out
// when the lookup has ended).
TEST(ResolverFailure, ServerSilentToAaaaQueriesDoesNotHoldIpv4)
{
    fake::dns_server server(kRecords, fake::dns_server::mode::silent_to_aaaa);
    // With 30 seconds and a single attempt, a lookup that waited for the AAAA answer would visibly
    // stall here.
    fake::conf_file conf("options timeout:30 attempts:1\n");
    diag::unique_resolver names(diag::resolver_open(conf.path(), server.servers().c_str(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(names);
    sockaddr_storage address{};
    EXPECT_EQ(diag::lookup_host_wait(names.get(), "both.test", family_rule::any, &address), DIAG_LOOKUP_FOUND);
    EXPECT_EQ(text_of(address), "203.0.113.5");
    // Pending counts lookups, not queries: it is 0 once the result is delivered, while the timeout
    // below is still not -1 because the AAAA query keeps its timer.
    EXPECT_EQ(diag::resolver_pending(names.get()), 0);
    EXPECT_GE(diag::resolver_timeout_ms(names.get()), 0);
}

// Lookups pending in the channel when it is cancelled or closed: each done
// runs once, CANCELED, before the call returns.
struct tally {
    std::vector<int> statuses;
    static void done(void *context, int status, const sockaddr_storage *address)
    {
        // A completion that brings an address is recorded as -1, so it cannot pass for one of the
        // statuses expected without an address.
        static_cast<tally *>(context)->statuses.push_back(address ? -1 : status);
    }
};

TEST(ResolverChannel, CancelAndCloseEndPendingLookupsAtOnce)
{
    fake::dns_server silent({}, fake::dns_server::mode::silent);
    // Long enough that no lookup times out by itself before the cancel or the close.
    fake::conf_file conf("options timeout:30 attempts:5\n");
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "cancel");
        // A raw pointer, because closing is itself under test; each branch must close the resolver
        // exactly once.
        diag::resolver *names = diag::resolver_open(conf.path(), silent.servers().c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(names, nullptr);
        // The callbacks write here, so it has to outlive the cancel or close that runs them.
        tally seen;
        ASSERT_EQ(diag::resolver_lookup(names, "a.test", family_rule::any, tally::done, &seen), 0);
        ASSERT_EQ(diag::resolver_lookup(names, "b.test", family_rule::ipv6, tally::done, &seen), 0);
        EXPECT_EQ(diag::resolver_pending(names), 2);
        EXPECT_GE(diag::resolver_timeout_ms(names), 0);
        if (close) {
            diag::resolver_close(names);
        } else {
            diag::resolver_cancel_all(names);
            EXPECT_EQ(diag::resolver_pending(names), 0);
            // With nothing outstanding there is no timer to wait for, which is reported as -1.
            EXPECT_EQ(diag::resolver_timeout_ms(names), -1);
            diag::resolver_close(names);
        }
        EXPECT_EQ(seen.statuses, (std::vector<int>{DIAG_LOOKUP_CANCELED, DIAG_LOOKUP_CANCELED}));
    }
}

TEST(ResolverChannel, LiteralCompletesWithinTheCallAndNeedsNoDescriptor)
{
    fake::conf_file conf("");
    int watched = 0;
    auto watch = [](void *context, int, bool, bool) { ++*static_cast<int *>(context); };
    diag::unique_resolver names(diag::resolver_open(conf.path(), "127.0.0.1:1", watch, &watched, nullptr));
    ASSERT_TRUE(names);
    tally seen;
    ASSERT_EQ(diag::resolver_lookup(names.get(), "203.0.113.9", family_rule::ipv6, tally::done, &seen), 0);
    // Checked straight after the call, with no waiting: the callback has already run. The call
    // itself returns 0 although the IPv4 literal does not fit the ipv6 rule; that outcome arrives
    // only as the status.
    EXPECT_EQ(seen.statuses, (std::vector<int>{DIAG_LOOKUP_NOT_FOUND}));
    EXPECT_EQ(diag::resolver_pending(names.get()), 0);
    EXPECT_EQ(watched, 0);
}

TEST(ResolverChannel, MalformedServerListIsRefused)
{
    fake::conf_file conf("");
    int error = 0;
    EXPECT_EQ(diag::resolver_open(conf.path(), "not a server list", nullptr, nullptr, &error), nullptr);
    // The reason comes back as a negated errno value through the last argument, next to the null
    // result.
    EXPECT_EQ(error, -EINVAL);
}

// c-ares 1.18 reads neither option itself: the channel gets them from here.
TEST(ResolverChannel, TimeoutAndAttemptsComeFromResolvConf)
{
    struct conf_case {
        const char *text;
        int timeout_ms;
        int attempts;
    } cases[] = {
        {"nameserver 127.0.0.1\n", 5000, 2},
        {"options timeout:2 attempts:3\n", 2000, 3},
        {"options rotate\noptions   timeout:1\t attempts:4 ndots:2\n", 1000, 4},
    };
    for (const conf_case &c : cases) {
        SCOPED_TRACE(c.text);
        fake::conf_file conf(c.text);
        // The server list is given only so that the channel opens; no lookup is made. In the third
        // case timeout:1 becomes 1000 ms and attempts:4 stays 4, with the other options and the
        // mixed blanks passed over.
        diag::unique_resolver names(diag::resolver_open(conf.path(), "127.0.0.1:1", nullptr, nullptr, nullptr));
        ASSERT_TRUE(names);
        diag::resolver_times times;
        ASSERT_EQ(diag::resolver_configured_times(names.get(), &times), 0);
        EXPECT_EQ(times.timeout_ms, c.timeout_ms);
        EXPECT_EQ(times.attempts, c.attempts);
    }
}

// Timeouts are held to 1 to 30 seconds and attempts to 1 to 5, with 5 seconds and 2 attempts when
// nothing valid is given. So timeout:99 gives 30000 ms and attempts:9 gives 5. A value that is not
// wholly a number, such as 2s, is ignored rather than read as 2.
TEST(ResolvConf, OptionsAreReadLastValueWinsWithinBounds)
{
    struct text_case {
        const char *text;
        int timeout_ms;
        int attempts;
    } cases[] = {
        {"", 5000, 2},
        {"nameserver 198.51.100.53\nsearch example.test\n", 5000, 2},
        {"options timeout:3", 3000, 2},                           // no newline at the end
        {"options attempts:1\noptions attempts:4\n", 5000, 4},    // the last wins
        {"options timeout:0 attempts:0\n", 1000, 1},             // raised to the least
        {"options timeout:99 attempts:9\n", 30000, 5},           // cut to the most
        {"options timeout:99999999999999999999\n", 30000, 2},    // huge is huge
        {"options timeout: attempts:x timeout:-1 timeout:2s\n", 5000, 2}, // not numbers
        {"# options timeout:1\n;options timeout:1\n", 5000, 2},  // comments
        {" options timeout:4\n", 4000, 2},                        // leading blank
        {"optionstimeout:1\nnameserver timeout:1\n", 5000, 2},   // not an options line
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.text);
        diag::resolver_times times = diag::parse_resolver_times(c.text);
        EXPECT_EQ(times.timeout_ms, c.timeout_ms);
        EXPECT_EQ(times.attempts, c.attempts);
    }
}

TEST(AddressText, NumericFormOfEitherFamilyOnly)
{
    sockaddr_storage address{};
    auto &in = reinterpret_cast<sockaddr_in &>(address);
    in.sin_family = AF_INET;
    // The port here and the scope below are set to show that neither appears in the text: no :53
    // and no %3.
    in.sin_port = htons(53);
    inet_pton(AF_INET, "203.0.113.7", &in.sin_addr);
    char text[diag::kAddressTextSize];
    EXPECT_STREQ(diag::address_text(address, text), "203.0.113.7");

    // Both references view this same storage, so it is cleared before the other family is written.
    address = {};
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::7", &in6.sin6_addr);
    EXPECT_STREQ(diag::address_text(address, text), "fe80::7");

    address = {};
    address.ss_family = AF_UNIX;
    // Another family, or a null address, gives an empty string rather than a null pointer.
    EXPECT_STREQ(diag::address_text(address, text), "");
    EXPECT_STREQ(diag::address_text(nullptr, text), "");
}

} // namespace
