// Direct channels on the daemon's loop against a name server on loopback:
// each query done once and only from the loop (also one c-ares ends
// within the call), a done that closes its own channel, and a closed
// channel whose pending queries never report.
#include <gtest/gtest.h>

#include "dns_query_loop.h"

#include "../lib/fake_dns.h"

#include <netinet/in.h>
#include <string>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

struct outcome {
    int calls = 0;
    diag::dns_reply reply{};
};

struct test_run {
    diag::dns_loop *loop = nullptr;
    outcome outcomes[3];
    int expected = 0;
    int finished = 0;
    bool inside_query = false;
    bool reentered = false;
    bool close_when_done = false;
};

struct slot {
    test_run *run;
    int index;
};

void on_done(void *context, const diag::dns_reply &reply)
{
    auto &s = *static_cast<slot *>(context);
    test_run &r = *s.run;
    r.reentered = r.reentered || r.inside_query;
    ++r.outcomes[s.index].calls;
    r.outcomes[s.index].reply = reply;
    if (++r.finished < r.expected)
        return;
    if (r.close_when_done) {
        diag::dns_loop_close(r.loop);
        r.loop = nullptr;
    }
    uloop_end();
}

class DnsQueryLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override
    {
        diag::dns_loop_close(run_.loop);
        uloop_done();
    }

    void open(const fake::dns_server &server, uint32_t timeout_ms)
    {
        diag::dns_channel_config config{};
        config.resolv_conf = conf_.path();
        auto &in = reinterpret_cast<sockaddr_in &>(config.server);
        in = server.address();
        config.timeout_ms = timeout_ms;
        run_.loop = diag::dns_loop_open(config, nullptr);
        ASSERT_NE(run_.loop, nullptr);
    }

    int ask(int index, const char *name)
    {
        slots_[index] = {&run_, index};
        run_.inside_query = true;
        int rc = diag::dns_loop_query(run_.loop, name, diag::dns_type::a, on_done, &slots_[index]);
        run_.inside_query = false;
        return rc;
    }

    fake::conf_file conf_{"nameserver 127.0.0.1\n"};
    test_run run_;
    slot slots_[3];
};

TEST_F(DnsQueryLoop, EachQueryIsDoneOnceFromTheLoopAndDoneMayCloseTheChannel)
{
    fake::dns_server server(std::vector<fake::dns_record>{{"www.zone.test", {"203.0.113.9"}}});
    open(server, 1000);
    run_.expected = 2;
    run_.close_when_done = true;
    ASSERT_EQ(ask(0, "www.zone.test"), 0);
    // A label of 64 characters: c-ares ends this query within the call.
    ASSERT_EQ(ask(1, (std::string(64, 'a') + ".test").c_str()), 0);
    EXPECT_EQ(run_.finished, 0);
    uloop_run_timeout(10'000);
    EXPECT_FALSE(run_.reentered);
    EXPECT_EQ(run_.loop, nullptr);
    EXPECT_EQ(run_.outcomes[0].calls, 1);
    EXPECT_EQ(run_.outcomes[0].reply.status, DIAG_QUERY_ANSWERED);
    EXPECT_EQ(run_.outcomes[0].reply.answer.address_count, 1u);
    EXPECT_EQ(run_.outcomes[1].calls, 1);
    EXPECT_EQ(run_.outcomes[1].reply.status, DIAG_QUERY_FAILED);
}

// Closes the channel once the silent server has seen the query.
struct closer {
    uloop_timeout timer{};
    const fake::dns_server *server;
    test_run *run;
    static void check(uloop_timeout *t)
    {
        auto &self = *reinterpret_cast<closer *>(t);
        if (self.server->queries() < 1) {
            uloop_timeout_set(t, 5);
            return;
        }
        diag::dns_loop_close(self.run->loop);
        self.run->loop = nullptr;
        uloop_end();
    }
};

TEST_F(DnsQueryLoop, ClosedChannelsPendingQueriesNeverReport)
{
    fake::dns_server server(std::vector<fake::dns_record>{}, fake::dns_server::mode::silent);
    open(server, 60'000);
    run_.expected = 1;
    ASSERT_EQ(ask(0, "www.zone.test"), 0);
    closer c{{}, &server, &run_};
    c.timer.cb = closer::check;
    uloop_timeout_set(&c.timer, 0);
    uloop_run_timeout(10'000);
    ASSERT_EQ(run_.loop, nullptr) << "the server never saw the query";
    // Anything still due would be delivered now.
    uloop_run_timeout(50);
    EXPECT_EQ(run_.outcomes[0].calls, 0);
}

} // namespace
