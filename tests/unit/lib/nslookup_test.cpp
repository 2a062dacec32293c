// The DNS lookup's helpers and its refusals of unusable requests. Lookups that
// need a real name server are left to the system tests; the few made here go
// to a responder on loopback that knows no name.
#include "diagnostics.h"

#include "diag/nslookup.h"
#include "fake_dns.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// The lookups ask a responder on loopback that knows no name (NXDOMAIN for
// every query), so reverse and forward lookups fail fast and nothing leaves
// the machine.
class LookupTest : public ::testing::Test {
protected:
    // Runs once the members below are built, so the resolver is opened on a configuration file
    // that exists and a responder that already has its address.
    void SetUp() override
    {
        names_.reset(diag::resolver_open(conf_.path(), responder_.servers().c_str(), nullptr, nullptr,
                                         nullptr));
        ASSERT_TRUE(names_);
    }

    // Declaration order matters: members are destroyed in reverse, so the resolver goes first,
    // while its server and configuration file still exist.
    fake::dns_server responder_;
    fake::conf_file conf_{"options timeout:1 attempts:1\n"};
    diag::unique_resolver names_;
};

sockaddr_in ipv4(const char *dotted)
{
    // Zeroed first, so the port stays 0 and only the family and address are filled in.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

TEST(FormatAlloc, CutsAt127Characters)
{
    // The lengths lie on both sides of the limit: 127 comes back whole, 128 loses one character.
    // substr(0, 127) returns shorter texts unchanged, so one expectation serves all six.
    for (std::size_t length : {0u, 1u, 126u, 127u, 128u, 300u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'n');
        diag::unique_malloc<char[]> made = diag::format_alloc("%s", text.c_str());
        ASSERT_TRUE(made);
        EXPECT_EQ(std::string(made.get()), text.substr(0, 127));
    }
}

TEST(FormatAlloc, FormatsItsArguments)
{
    diag::unique_malloc<char[]> made = diag::format_alloc("%s:%d", "port", 53);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made.get(), "port:53");
}

TEST(SockaddrToText, LocalSocketPathIsCutAt108)
{
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memset(local.sun_path, 'p', sizeof local.sun_path);   // no terminator within the path
    // A null resolver will do here, since a local socket's path needs no name lookup.
    diag::unique_malloc<char[]> text = diag::sockaddr_to_text(nullptr, reinterpret_cast<sockaddr *>(&local));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text.get()), "local:" + std::string(108, 'p'));

    // strcpy ends the path early and leaves the old 'p' bytes behind its terminator; none of them
    // may show up in the text.
    std::strcpy(local.sun_path, "/var/run/ubus.sock");
    text = diag::sockaddr_to_text(nullptr, reinterpret_cast<sockaddr *>(&local));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "local:/var/run/ubus.sock");
}

TEST_F(LookupTest, AddressWithoutNameGivesNumericText)
{
    sockaddr_in v4 = ipv4("198.51.100.9");
    diag::unique_malloc<char[]> text = diag::sockaddr_to_text(names_.get(), reinterpret_cast<sockaddr *>(&v4));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "198.51.100.9");
    // The reverse lookup asked the resolver's server, not the C library's.
    EXPECT_GT(responder_.queries(), 0);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
    text = diag::sockaddr_to_text(names_.get(), reinterpret_cast<sockaddr *>(&v6));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "2001:db8::5");
}

TEST_F(LookupTest, UntranslatableAddressGivesNoText)
{
    sockaddr_in6 none{};   // family 0: an unused name-server slot
    // The result is a null pointer, not an empty string, so callers have to test it before
    // reading.
    EXPECT_FALSE(diag::sockaddr_to_text(names_.get(), reinterpret_cast<sockaddr *>(&none)));
}

TEST_F(LookupTest, ResolveWritesNumericAnswerAndKeepsTextOnFailure)
{
    // The marker text shows whether a failed lookup writes to the caller's buffer.
    char text[diag::kLookupTextSize] = "untouched";
    EXPECT_EQ(diag::resolve_to_text(names_.get(), "name.unknown.test", text), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_GT(responder_.queries(), 0);

    // Here 0 means success and 1 failure. A numeric address succeeds although the responder knows
    // no name.
    EXPECT_EQ(diag::resolve_to_text(names_.get(), "198.51.100.7", text), 0);
    EXPECT_STREQ(text, "198.51.100.7");
}

TEST_F(LookupTest, DottedServerNeedsNoLookup)
{
    stdout_capture out;
    diag::dns_server_address record{};
    // The return value is 1 here and for the bad addresses in the next test too, so only the
    // record and the printed text tell the two apart.
    EXPECT_EQ(diag::parse_dns_server(names_.get(), "198.51.100.53", &record), 1);
    // 16 is the size of a sockaddr_in, the length that goes with the IPv4 address in the record.
    EXPECT_EQ(record.length, 16);
    EXPECT_EQ(record.address.in.sin_family, AF_INET);
    EXPECT_EQ(record.address.in.sin_port, htons(53));
    EXPECT_EQ(record.address.in.sin_addr.s_addr, ipv4("198.51.100.53").sin_addr.s_addr);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(responder_.queries(), 0);
}

TEST_F(LookupTest, ServerTextWithoutIpv4AddressIsABadAddress)
{
    // A port suffix is not taken apart: the whole text is a name to look up.
    for (const char *server : {"no.such.server.test", "198.51.100.53:5353", "not an address"}) {
        SCOPED_TRACE(server);
        // A new capture for each server, so that each message is compared alone.
        stdout_capture out;
        diag::dns_server_address record{};
        EXPECT_EQ(diag::parse_dns_server(names_.get(), server, &record), 1);
        EXPECT_EQ(out.text(), std::string("bad address '") + server + "'");
        // The record went in zeroed, so equality with a zeroed one means the failure left no
        // partial address or length.
        diag::dns_server_address zero{};
        EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
    }
}

// Both texts must fit their arrays with the terminator. The success count starts at 77 as a
// marker: 0 afterwards means the call reset it, 77 that it left the request alone.
nslookup_request make_request(const char *host, const char *server, int32_t repetitions)
{
    nslookup_request request{};
    std::strcpy(request.host_name, host);
    std::strcpy(request.dns_server, server);
    request.repetitions = repetitions;
    request.success_count = 77;
    return request;
}

TEST(Nslookup, NoRepetitionsIsErrorOtherWithoutOutput)
{
    nslookup_request request = make_request("probe.test", "198.51.100.53", 0);
    nslookup_result result{};
    // A pattern that must survive the call, which shows that this field is not written.
    result.unused = 0x5a5a5a5a;
    nslookup_entry entry{};
    stdout_capture out;
    // Zero repetitions is a valid request that returns 0 and reports its error in the state text;
    // a refused request returns -1.
    EXPECT_EQ(kolm_nslookup(&request, &result, &entry), 0);
    EXPECT_STREQ(result.state, "Error_Other");
    EXPECT_EQ(result.entry_count, 0);
    EXPECT_EQ(result.entries, &entry);
    EXPECT_EQ(result.unused, 0x5a5a5a5a);
    EXPECT_EQ(request.success_count, 0);
    EXPECT_EQ(out.text(), "");

    // With no repetitions a missing entry array is accepted. The next test has it refused when two
    // repetitions are asked for.
    nslookup_result without_entries{};
    EXPECT_EQ(kolm_nslookup(&request, &without_entries, nullptr), 0);
    EXPECT_EQ(without_entries.entries, nullptr);
}

TEST(Nslookup, UnusableRequestIsRefusedUntouched)
{
    nslookup_entry entries[2]{};
    struct refusal {
        const char *why;
        nslookup_request request;
        nslookup_entry *entries;
    };
    refusal cases[] = {
        {"negative repetitions", make_request("probe.test", "198.51.100.53", -1), entries},
        {"no entry array", make_request("probe.test", "198.51.100.53", 2), nullptr},
        {"unterminated host name", make_request("", "198.51.100.53", 2), entries},
        {"unterminated server", make_request("probe.test", "", 2), entries},
    };
    // Fills each array to its last byte, which overwrites the terminator make_request copied. The
    // indexes follow the order of the table above.
    std::memset(cases[2].request.host_name, 'h', sizeof cases[2].request.host_name);
    std::memset(cases[3].request.dns_server, 's', sizeof cases[3].request.dns_server);
    for (refusal &c : cases) {
        SCOPED_TRACE(c.why);
        nslookup_result result{};
        std::strcpy(result.state, "before");
        EXPECT_EQ(kolm_nslookup(&c.request, &result, c.entries), -1);
        // A refusal must come before any write: the counter, the state text and the first entry
        // all keep what they held.
        EXPECT_EQ(c.request.success_count, 77);
        EXPECT_STREQ(result.state, "before");
        EXPECT_EQ(entries[0].status[0], '\0');
    }
}

} // namespace
