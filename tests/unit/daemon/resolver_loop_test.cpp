// Host lookups on the daemon's loop against a name server on loopback:
// many at once, each done once and only from the loop, cancelled ones
// never, and every pending one ended at once by lookups_end_all even while
// its server stays silent.
#include <gtest/gtest.h>

#include "resolver_loop.h"

#include "../lib/fake_dns.h"
#include "diag/address_text.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

using diag::family_rule;

// One expected lookup and what its done saw.
struct outcome {
    int calls = 0;
    int status = -1;
    std::string address;
};

struct run {
    std::vector<outcome> outcomes;
    int expected = 0;
    int finished = 0;
    bool inside_lookup_host = false;
    bool reentered = false;

    explicit run(std::size_t count) : outcomes(count) {}

    // Starts lookup i; done must not run before this returns.
    diag::host_lookup *start(std::size_t i, const char *host, family_rule rule);
    outcome &at(std::size_t i) { return outcomes[i]; }
};

struct slot {
    run *owner;
    std::size_t index;
};
std::vector<slot> slots(64);

void on_done(void *context, int status, const sockaddr_storage *address)
{
    auto &s = *static_cast<slot *>(context);
    run &r = *s.owner;
    if (r.inside_lookup_host)
        r.reentered = true;
    outcome &o = r.outcomes[s.index];
    ++o.calls;
    o.status = status;
    char text[diag::kAddressTextSize];
    o.address = address ? diag::address_text(*address, text) : "";
    if (++r.finished == r.expected)
        uloop_end();
}

diag::host_lookup *run::start(std::size_t i, const char *host, family_rule rule)
{
    slots[i] = {this, i};
    inside_lookup_host = true;
    diag::host_lookup *lookup = diag::lookup_host(host, rule, on_done, &slots[i]);
    inside_lookup_host = false;
    return lookup;
}

const std::vector<fake::dns_record> kRecords = {
    {"v4.test", {"203.0.113.4"}},
    {"v6.test", {"2001:db8::6"}},
    {"both.test", {"203.0.113.5", "2001:db8::5"}},
    {"host.a.test", {"203.0.113.1"}},
    {"host.b.test", {"203.0.113.2"}},
};

class ResolverLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override
    {
        diag::lookups_end_all();
        diag::lookups_configure(nullptr, nullptr);
        uloop_done();
    }
    void use(const fake::dns_server &server) { diag::lookups_configure(conf_.path(), server.servers().c_str()); }

    fake::conf_file conf_{"options timeout:1 attempts:1\n"};
};

TEST_F(ResolverLoop, ManyLookupsAtOnceEachDoneOnceFromTheLoop)
{
    fake::dns_server server(kRecords);
    use(server);
    struct lookup_case {
        const char *host;
        family_rule rule;
        int status;
        const char *address;
    } cases[] = {
        {"v4.test", family_rule::any, DIAG_LOOKUP_FOUND, "203.0.113.4"},
        {"v6.test", family_rule::any, DIAG_LOOKUP_FOUND, "2001:db8::6"},
        {"both.test", family_rule::any, DIAG_LOOKUP_FOUND, "203.0.113.5"},
        {"both.test", family_rule::ipv6, DIAG_LOOKUP_FOUND, "2001:db8::5"},
        {"v6.test", family_rule::ipv4, DIAG_LOOKUP_NOT_FOUND, ""},
        {"unknown.test", family_rule::any, DIAG_LOOKUP_NOT_FOUND, ""},
        {"198.51.100.7", family_rule::any, DIAG_LOOKUP_FOUND, "198.51.100.7"},
        {"fe80::1%lo", family_rule::ipv4, DIAG_LOOKUP_NOT_FOUND, ""},
    };
    run r(std::size(cases));
    r.expected = static_cast<int>(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_NE(r.start(i, cases[i].host, cases[i].rule), nullptr);
    // Not even a literal is answered before the loop runs.
    EXPECT_EQ(r.finished, 0);
    uloop_run_timeout(10'000);
    EXPECT_FALSE(r.reentered);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].host);
        EXPECT_EQ(r.at(i).calls, 1);
        EXPECT_EQ(r.at(i).status, cases[i].status);
        EXPECT_EQ(r.at(i).address, cases[i].address);
    }
}

TEST_F(ResolverLoop, CancelledLookupsNeverReport)
{
    fake::dns_server server(kRecords);
    use(server);
    run r(3);
    r.expected = 1;
    diag::host_lookup *asked = r.start(0, "v4.test", family_rule::any);
    diag::host_lookup *literal = r.start(1, "203.0.113.9", family_rule::any);
    ASSERT_NE(r.start(2, "v6.test", family_rule::any), nullptr);
    diag::lookup_cancel(asked);   // still with the server
    diag::lookup_cancel(literal); // answered, not yet delivered
    uloop_run_timeout(10'000);
    EXPECT_EQ(r.at(2).calls, 1);
    // Whatever is still pending now would be ended, and so seen.
    diag::lookups_end_all();
    EXPECT_EQ(r.at(0).calls, 0);
    EXPECT_EQ(r.at(1).calls, 0);
    EXPECT_EQ(r.at(2).calls, 1);
}

// done of one lookup starts another and cancels a third.
struct chain {
    run *r;
    diag::host_lookup *victim = nullptr;
    diag::host_lookup *started = nullptr;
    static void first_done(void *context, int, const sockaddr_storage *)
    {
        auto &c = *static_cast<chain *>(context);
        diag::lookup_cancel(c.victim);
        c.started = c.r->start(1, "both.test", family_rule::any);
    }
};

TEST_F(ResolverLoop, DoneMayStartAndCancelOtherLookups)
{
    fake::dns_server server(kRecords);
    use(server);
    run r(3);
    r.expected = 1;
    chain c{&r};
    ASSERT_NE(diag::lookup_host("v4.test", family_rule::any, chain::first_done, &c), nullptr);
    c.victim = r.start(2, "v6.test", family_rule::any);
    uloop_run_timeout(10'000);
    ASSERT_NE(c.started, nullptr);
    EXPECT_EQ(r.at(1).status, DIAG_LOOKUP_FOUND);
    EXPECT_EQ(r.at(1).address, "203.0.113.5");
    diag::lookups_end_all();
    EXPECT_EQ(r.at(2).calls, 0);
    EXPECT_FALSE(r.reentered);
}

// Ends everything from within the loop once the silent server has seen the
// queries, as the daemon does on SIGTERM.
struct ender {
    uloop_timeout timer{};
    const fake::dns_server *server;
    int wanted;
    std::chrono::milliseconds took{-1};
    run *r;
    int refused_restarts = 0;
    static void check(uloop_timeout *t)
    {
        auto &self = *reinterpret_cast<ender *>(t);
        if (self.server->queries() < self.wanted) {
            uloop_timeout_set(t, 5);
            return;
        }
        auto start = std::chrono::steady_clock::now();
        diag::lookups_end_all();
        self.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        uloop_end();
    }
};

void restart_on_done(void *context, int status, const sockaddr_storage *address)
{
    auto &self = *static_cast<ender *>(context);
    on_done(&slots[3], status, address);
    // lookups_end_all refuses new lookups while it runs.
    if (!diag::lookup_host("v4.test", family_rule::any, on_done, &slots[3]))
        ++self.refused_restarts;
}

TEST_F(ResolverLoop, EndAllEndsLookupsWaitingOnASilentServerAtOnce)
{
    fake::dns_server silent({}, fake::dns_server::mode::silent);
    conf_.write("options timeout:30 attempts:5\n");
    use(silent);
    run r(4);
    r.expected = -1; // the loop is ended by the ender, not by a count
    ASSERT_NE(r.start(0, "a.test", family_rule::any), nullptr);
    ASSERT_NE(r.start(1, "b.test", family_rule::ipv4), nullptr);
    ender e{{}, &silent, 3, std::chrono::milliseconds(-1), &r};
    slots[3] = {&r, 3};
    ASSERT_NE(diag::lookup_host("c.test", family_rule::ipv6, restart_on_done, &e), nullptr);
    e.timer.cb = ender::check;
    uloop_timeout_set(&e.timer, 0);
    uloop_run_timeout(20'000);
    uloop_timeout_cancel(&e.timer);

    ASSERT_GE(e.took.count(), 0) << "the silent server never saw the queries";
    EXPECT_LT(e.took.count(), 1000);
    for (int i : {0, 1, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.at(i).calls, 1);
        EXPECT_EQ(r.at(i).status, DIAG_LOOKUP_CANCELED);
    }
    EXPECT_EQ(e.refused_restarts, 1);
    EXPECT_FALSE(r.reentered);
    // The next lookup opens a new channel.
    fake::dns_server server(kRecords);
    use(server);
    run again(1);
    again.expected = 1;
    ASSERT_NE(again.start(0, "v4.test", family_rule::any), nullptr);
    uloop_run_timeout(10'000);
    EXPECT_EQ(again.at(0).address, "203.0.113.4");
}

TEST_F(ResolverLoop, EndAllAlsoEndsAnswersNotYetDelivered)
{
    fake::dns_server server(kRecords);
    use(server);
    run r(2);
    r.expected = -1;
    ASSERT_NE(r.start(0, "198.51.100.1", family_rule::any), nullptr); // answered within the call
    ASSERT_NE(r.start(1, "v4.test", family_rule::any), nullptr);      // with the server
    diag::lookups_end_all();
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.at(i).calls, 1);
        EXPECT_EQ(r.at(i).status, DIAG_LOOKUP_CANCELED);
    }
    // Nothing is left for the loop to deliver.
    uloop_run_timeout(50);
    EXPECT_EQ(r.at(0).calls, 1);
    EXPECT_EQ(r.at(1).calls, 1);
}

// A new resolv.conf (here a new search list) is read at the next lookup.
TEST_F(ResolverLoop, ChangedResolvConfIsReadAtTheNextLookup)
{
    fake::dns_server server(kRecords);
    conf_.write("search a.test\noptions timeout:1 attempts:1\n");
    use(server);
    std::vector<std::string> seen;
    for (const char *search : {"a.test", "b.test"}) {
        SCOPED_TRACE(search);
        conf_.write(std::string("search ") + search + "\noptions timeout:1 attempts:1\n");
        // A time of its own, so that even a coarse clock tells the versions apart.
        static long step = 0;
        timespec times[2] = {{1'000'000 + ++step, 0}, {1'000'000 + step, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, conf_.path(), times, 0), 0);
        run r(1);
        r.expected = 1;
        ASSERT_NE(r.start(0, "host", family_rule::any), nullptr);
        uloop_run_timeout(10'000);
        seen.push_back(r.at(0).address);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
}

} // namespace
