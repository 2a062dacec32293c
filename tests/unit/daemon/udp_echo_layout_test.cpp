// The UDP echo client's probes and the echo server's Echo Plus header are
// one layout: what the engine sends, read as a header, is TestGenSN with
// the server's fields empty, and an answer the server's way of writing
// fills them in is taken for that probe.
#include <gtest/gtest.h>

#include "lib/fake_network.h"
#include "udp_echo_plus.h"

#include "diag/probe_engine.h"

#include <vector>

namespace {

// Runs the client's probe engine against a fake network whose responder plays the server, using
// the same header functions as the real one. Each of three probes is copied, gets the server's
// fields filled in and is delivered 1 ms later; the report callback collects the serials of the
// replies the engine accepted. Afterwards the recorded probes are read as headers to check that
// those fields left the client as zero.
TEST(UdpEchoLayout, TheEnginesProbeIsAnEchoPlusRequestAndTheServersAnswerCounts)
{
    fake::network net;
    const auto target = fake::address("203.0.113.9", 7);
    net.responder = [target](fake::network &n, const fake::sent_datagram &d) {
        std::vector<uint8_t> answer(d.data.begin(), d.data.end());
        diag::echo_plus_header header{};
        ASSERT_TRUE(diag::echo_plus_read(answer, &header));
        // Gives 101, 102 and 103, which cannot be confused with the probes' own numbers 1 to 3.
        header.test_resp_sn = 100 + header.test_gen_sn;
        header.test_resp_recv_timestamp = 0xfffffff0u;
        // Smaller than the arrival stamp because the 32-bit counter wrapped in between: the
        // difference modulo 2^32 is 21 µs.
        header.test_resp_reply_timestamp = 5;
        header.test_resp_reply_failure_count = 3;
        diag::echo_plus_write(answer, header);
        n.deliver(d.at_us + 1'000, d.fd, fake::bytes(answer.begin(), answer.end()), target);
    };
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp_echo;
    plan.destination = target;
    plan.count = 3;
    plan.payload_size = 48;
    plan.wait_us = 1'000'000;
    // Tells the engine which payload bytes the server fills in, as a reply that differs from its
    // probe there still has to count.
    plan.server_bytes_at = diag::kEchoPlusServerFieldsAt;
    plan.server_bytes = diag::kEchoPlusServerFieldsSize;
    std::vector<uint32_t> answered;
    // Captures nothing, so it converts to a plain function pointer; the vector arrives through
    // self, the last argument given to the engine.
    auto on_report = [](void *self, const diag::probe_report &r) {
        diag::echo_plus_header header{};
        if (r.event == diag::probe_event::answered && r.echo_reply &&
            diag::echo_plus_read(std::span<const uint8_t>(r.message.data(), r.message.size()), &header))
            static_cast<std::vector<uint32_t> *>(self)->push_back(header.test_resp_sn);
        return diag::probe_next::go_on;
    };
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, on_report, nullptr, &answered);
    ASSERT_EQ(engine.start(), 0);
    EXPECT_EQ(diag::run_blocking(engine), diag::probe_end::finished);
    EXPECT_EQ(answered, (std::vector<uint32_t>{101, 102, 103}));

    ASSERT_EQ(net.sends.size(), 3u);
    for (uint32_t n = 1; n <= 3; ++n) {
        diag::echo_plus_header sent{};
        ASSERT_TRUE(diag::echo_plus_read(std::vector<uint8_t>(net.sends[n - 1].data.begin(), net.sends[n - 1].data.end()),
                                         &sent));
        EXPECT_EQ(sent.test_gen_sn, n);
        EXPECT_EQ(sent.test_resp_sn, 0u);
        EXPECT_EQ(sent.test_resp_recv_timestamp, 0u);
        EXPECT_EQ(sent.test_resp_reply_timestamp, 0u);
        EXPECT_EQ(sent.test_resp_reply_failure_count, 0u);
    }
}

} // namespace
