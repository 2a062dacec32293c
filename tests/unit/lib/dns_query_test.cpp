// Direct channels against a name server on a loopback of the test's own:
// the response as it came (AA, RCODE, addresses), REFUSED after one query
// and no other, a silent server ended by the time-out, a closed port at
// once, the server asked and the names qualified from a resolv.conf of the
// test's own. The hosts file is left to the system tests (c-ares reads only
// /etc/hosts).
#include "diag/dns_query.h"
#include "diag/resolver_channel.h"
#include "fake_dns.h"
#include "private_loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Registered while statics are initialised, so the environment is set up before the first test
// runs. GoogleTest owns the object and deletes it.
const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new diag_test::PrivateLoopback);

const std::vector<fake::dns_record> kRecords = {
    {"www.zone.test", {"203.0.113.9", "2001:db8::9"}},
};

// An IPv4 loopback address in the general storage type the configuration takes. The port is given
// in host order; port 0 lets bind choose a free one.
sockaddr_storage loopback(uint16_t port)
{
    sockaddr_storage out{};
    auto &in = reinterpret_cast<sockaddr_in &>(out);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return out;
}

// A port nobody listens on: bound once to learn a free one, then let go.
uint16_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(sockaddr_in));
    // bind was given port 0, so the number the kernel picked has to be read back before the socket
    // is closed.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
}

// What a query's callback leaves behind. calls is counted apart from done so that a callback run
// twice is noticed.
struct waited {
    bool done = false;
    int calls = 0;
    diag::dns_reply reply{};
};

// The context is the waited object handed to resolver_query. The reply is copied into it for the
// test to examine once the callback has returned.
void on_reply(void *context, const diag::dns_reply &reply)
{
    auto &w = *static_cast<waited *>(context);
    w.reply = reply;
    w.done = true;
    ++w.calls;
}

// Polls the channel's descriptors until the query is done, as a driver does.
void drive(diag::resolver *r, const waited &w)
{
    // The descriptor list is built anew each round, since processing may open or close sockets.
    // Being a copy, it can also be walked below while r->watched changes.
    while (!w.done) {
        pollfd fds[diag::kResolverWatchedMax];
        nfds_t count = 0;
        for (std::size_t i = 0; i < r->watched_count; ++i)
            fds[count++] = {r->watched[i].fd, POLLIN, 0};
        // A negative time-out means no timer is running. With no descriptor either, poll would
        // block for good, so the test fails here instead.
        std::int64_t wait = diag::resolver_timeout_ms(r);
        ASSERT_TRUE(count > 0 || wait >= 0) << "nothing could end the query";
        // poll takes an int, so a longer wait is cut to INT_MAX and the loop simply comes round
        // again. A negative wait is passed on and blocks until a descriptor is ready.
        int ready = ::poll(fds, count, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (ready == 0)
            diag::resolver_process(r, -1, -1);
        // If poll fails, ready is -1 and revents is not looked at; the next round polls again. Any
        // event counts, not just POLLIN: poll reports POLLERR unasked, and that is how a refused
        // datagram can show.
        for (nfds_t i = 0; ready > 0 && i < count; ++i)
            if (fds[i].revents)
                diag::resolver_process(r, fds[i].fd, -1);
    }
}

class DirectChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!diag_test::g_private_loopback)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
    }

    // Opens a channel on the test's own resolv.conf. A zeroed server address, family AF_UNSPEC,
    // means none is given and the file decides. The file is set before the open, so a test that
    // wants other contents writes them first.
    diag::unique_resolver open(const sockaddr_storage &server, uint32_t timeout_ms = 1000)
    {
        diag::dns_channel_config config{};
        config.resolv_conf = conf_.path();
        config.server = server;
        config.timeout_ms = timeout_ms;
        int error = 0;
        diag::unique_resolver r(diag::resolver_open_direct(config, nullptr, nullptr, &error));
        EXPECT_TRUE(r) << error;
        return r;
    }

    // Runs one query to its end: drive returns once on_reply has filled w. The callback must have
    // run exactly once and nothing may be left pending on the channel.
    waited ask(diag::resolver *r, const char *name, diag::dns_type type)
    {
        waited w;
        EXPECT_EQ(diag::resolver_query(r, name, type, on_reply, &w), 0);
        drive(r, w);
        EXPECT_EQ(w.calls, 1);
        EXPECT_EQ(diag::resolver_pending(r), 0);
        return w;
    }

    // Two search domains, so a test can tell that a bare name takes the first. Each test has its
    // own fixture and so starts from this text.
    fake::conf_file conf_{"nameserver 127.0.0.1\nsearch zone.test other.test\n"};
};

// The empty string stands for no address, which is what the NXDOMAIN case expects.
std::string first_text(const diag::dns_answer &answer)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (answer.address_count > 0)
        inet_ntop(answer.addresses[0].family, answer.addresses[0].bytes, text, sizeof text);
    return text;
}

TEST_F(DirectChannel, ResponsesArriveAsTheServerSentThem)
{
    fake::dns_server server{kRecords};
    // The fake server's port is in network order and loopback() wants host order, hence the ntohs.
    auto r = open(loopback(ntohs(server.address().sin_port)));
    struct answer_case {
        const char *name;
        diag::dns_type type;
        int rcode;
        const char *first;
    } cases[] = {
        {"www.zone.test", diag::dns_type::a, 0, "203.0.113.9"},
        {"www.zone.test", diag::dns_type::aaaa, 0, "2001:db8::9"},
        {"nope.zone.test", diag::dns_type::a, diag::kDnsRcodeNxDomain, ""},
    };
    for (const answer_case &c : cases) {
        waited w = ask(r.get(), c.name, c.type);
        EXPECT_EQ(w.reply.status, DIAG_QUERY_ANSWERED) << c.name;
        EXPECT_EQ(w.reply.answer.rcode, c.rcode) << c.name;
        EXPECT_TRUE(w.reply.answer.authoritative) << c.name;
        EXPECT_EQ(first_text(w.reply.answer), c.first) << c.name;
        EXPECT_GE(w.reply.response_us, 0);
    }
}

TEST_F(DirectChannel, RefusedIsAnAnswerAskedOnce)
{
    fake::dns_server server{kRecords, fake::dns_server::mode::refuse};
    auto r = open(loopback(ntohs(server.address().sin_port)));
    waited w = ask(r.get(), "www.zone.test", diag::dns_type::a);
    // A refusal is still a response: the status says answered, and the refusal is in the response
    // code.
    EXPECT_EQ(w.reply.status, DIAG_QUERY_ANSWERED);
    EXPECT_EQ(w.reply.answer.rcode, diag::kDnsRcodeRefused);
    EXPECT_EQ(server.queries(), 1);
}

TEST_F(DirectChannel, SilentServerEndsTheQueryAfterOneTry)
{
    fake::dns_server server{kRecords, fake::dns_server::mode::silent};
    auto r = open(loopback(ntohs(server.address().sin_port)), 50);
    // Taken before the query is sent, so the time measured cannot come out shorter than the 50 ms
    // time-out.
    const auto start = std::chrono::steady_clock::now();
    waited w = ask(r.get(), "www.zone.test", diag::dns_type::a);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(w.reply.status, DIAG_QUERY_TIMED_OUT);
    EXPECT_EQ(w.reply.response_us, 0);
    EXPECT_EQ(server.queries(), 1);
}

TEST_F(DirectChannel, ClosedPortEndsTheQueryAtOnce)
{
    // With a minute to wait, the status tells the two endings apart: unreachable comes from the
    // port's refusal, whereas a time-out would take the full 60 s.
    auto r = open(loopback(closed_port()), 60000);
    waited w = ask(r.get(), "www.zone.test", diag::dns_type::a);
    EXPECT_EQ(w.reply.status, DIAG_QUERY_UNREACHABLE);
    EXPECT_EQ(w.reply.response_us, 0);
}

TEST_F(DirectChannel, CloseEndsAPendingQueryAsCanceled)
{
    fake::dns_server server{kRecords, fake::dns_server::mode::silent};
    auto r = open(loopback(ntohs(server.address().sin_port)), 60000);
    waited w;
    // Sent without ask(), which would wait for the end. The server is silent and the time-out a
    // minute off, so the query is still pending when the channel closes.
    ASSERT_EQ(diag::resolver_query(r.get(), "www.zone.test", diag::dns_type::a, on_reply, &w), 0);
    // Closing runs the callback before reset returns, so w can be checked straight away.
    r.reset();
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.reply.status, DIAG_QUERY_CANCELED);
}

TEST_F(DirectChannel, ServerAskedIsTheGivenOneElseResolvConfsFirst)
{
    char text[INET6_ADDRSTRLEN];
    sockaddr_storage asked{};
    auto given = open(loopback(5353));
    ASSERT_EQ(diag::resolver_server_asked(given.get(), &asked), 0);
    // A reference into asked, so after the second resolver_server_asked it shows the new server
    // without another cast.
    const auto &in = reinterpret_cast<const sockaddr_in &>(asked);
    EXPECT_STREQ(inet_ntop(AF_INET, &in.sin_addr, text, sizeof text), "127.0.0.1");
    EXPECT_EQ(ntohs(in.sin_port), 5353);

    conf_.write("nameserver 203.0.113.57\nnameserver 203.0.113.58\n");
    auto system = open(sockaddr_storage{});
    ASSERT_EQ(diag::resolver_server_asked(system.get(), &asked), 0);
    EXPECT_STREQ(inet_ntop(AF_INET, &in.sin_addr, text, sizeof text), "203.0.113.57");
    EXPECT_EQ(ntohs(in.sin_port), 53);
    ares_addr_port_node *servers = nullptr;
    // c-ares allocates this list for the caller, who must release it with ares_free_data. A null
    // next means it has a single entry.
    ASSERT_EQ(ares_get_servers_ports(system->channel, &servers), ARES_SUCCESS);
    EXPECT_EQ(servers->next, nullptr) << "only the first server is asked";
    ares_free_data(servers);
}

TEST_F(DirectChannel, ABareNameTakesTheFirstDomain)
{
    // Names are only qualified here and no query is sent, so nothing needs to listen on port 53.
    auto r = open(loopback(53));
    struct name_case {
        const char *host;
        const char *asked;
    } cases[] = {
        {"www", "www.zone.test"},
        {"www.", "www"},           // rooted: as it is
        {"www.other", "www.other"}, // a dot: fully qualified
        {"a.b.c.", "a.b.c"},
    };
    for (const name_case &c : cases) {
        char out[diag::kDnsNameSize];
        EXPECT_EQ(diag::resolver_qualify_name(r.get(), c.host, out, sizeof out),
                  static_cast<int>(std::strlen(c.asked)))
            << c.host;
        EXPECT_STREQ(out, c.asked) << c.host;
    }
    char small[8];
    EXPECT_EQ(diag::resolver_qualify_name(r.get(), "www", small, sizeof small), -ENAMETOOLONG);
    EXPECT_STREQ(small, "");
}

// A UDP socket on [::1] that never reads: a server that stays silent.
struct silent6 {
    // Members are initialised before the constructor's body, so the socket exists when bind is
    // called. While it is bound, datagrams queue up unread and no port-unreachable comes back.
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    silent6()
    {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof in6);
        // Replaces port 0 in address with the one the kernel chose, so queries can be sent there.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    }
    ~silent6() { ::close(fd); }
};

// The device the channel's first socket is bound to, empty if none. There is a socket only while a
// query is under way, so ask after resolver_query; "<no socket>" keeps that failure apart from an
// unbound socket.
std::string bound_device(const diag::resolver *r)
{
    char name[IFNAMSIZ] = "";
    socklen_t length = sizeof name;
    if (r->watched_count == 0 || ::getsockopt(r->watched[0].fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0)
        return "<no socket>";
    // The length the kernel returns counts the terminator, 3 for "lo", so strnlen trims it. An
    // unbound socket gives length 0 and an empty string.
    return std::string(name, ::strnlen(name, length));
}

TEST_F(DirectChannel, QueriesLeaveByTheDeviceGivenElseByTheServersZone)
{
    silent6 server;
    struct device_case {
        const char *device;
        uint32_t scope;
        const char *bound;
    } cases[] = {
        {"lo", 0, "lo"},
        {"", if_nametoindex("lo"), "lo"}, // ::1%lo
        {"", 0, ""},
    };
    for (const device_case &c : cases) {
        diag::dns_channel_config config{};
        config.resolv_conf = conf_.path();
        config.server = server.address;
        // Set in the configuration's own copy of the address, so one case's zone does not carry
        // over to the next.
        reinterpret_cast<sockaddr_in6 &>(config.server).sin6_scope_id = c.scope;
        std::snprintf(config.device, sizeof config.device, "%s", c.device);
        config.timeout_ms = 60000;
        diag::unique_resolver r(diag::resolver_open_direct(config, nullptr, nullptr, nullptr));
        ASSERT_TRUE(r);
        waited w;
        ASSERT_EQ(diag::resolver_query(r.get(), "www.zone.test", diag::dns_type::aaaa, on_reply, &w), 0);
        // The socket is looked at while the query is open. Nothing drives the channel, so no reply
        // can have come in by the check that follows.
        EXPECT_EQ(bound_device(r.get()), c.bound) << c.device << " " << c.scope;
        EXPECT_FALSE(w.done);
    }
}

// A plain TEST without the fixture: both configurations are turned down at open, so no private
// network is needed.
TEST(DirectChannelConfig, UnusableConfigurationsAreRefused)
{
    diag::dns_channel_config config{};
    config.timeout_ms = 1000;
    config.server.ss_family = AF_UNIX;
    int error = 0;
    EXPECT_EQ(diag::resolver_open_direct(config, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, -EINVAL);
    // The address is now usable, which leaves the zero time-out as the value to refuse.
    config.server = loopback(53);
    config.timeout_ms = 0;
    EXPECT_EQ(diag::resolver_open_direct(config, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, -EINVAL);
}

} // namespace
