// The status-file lines, byte for byte: their readers split on the blanks and
// expect the blank before every line feed.
#include "status_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs the two status printers against a memory stream and compares every byte with literal text.
// capture() turns whatever a printer writes into a string. The TracertStatus fixture owns one
// result and two hops, and its print() rewrites state, hop count and response time before each
// capture. The hop pointer is set once in SetUp, so a test that changes it keeps the change for
// its later print() calls.
template <typename Print, typename Outcome> std::string capture(Print print, const Outcome &outcome)
{
    char *data = nullptr;
    size_t size = 0;
    std::FILE *out = ::open_memstream(&data, &size);
    print(out, outcome);
    // The close must come before the read: it flushes the stream and gives data and size their
    // final values. The buffer outlives the stream and is ours to free.
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

route_hop make_hop(const char *name, const char *address, const char *rtt, int code)
{
    route_hop hop{};
    std::snprintf(hop.hophost, sizeof hop.hophost, "%s", name);
    std::snprintf(hop.hophost_address, sizeof hop.hophost_address, "%s", address);
    std::snprintf(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time, "%s", rtt);
    hop.hophost_err_code = code;
    return hop;
}

TEST(PingStatusLine, MatchesTheReadersFormat)
{
    diag::ping_outcome outcome{"Success", "198.51.100.6", 3, 0};
    EXPECT_EQ(capture(diag::ping_status_print, outcome),
              "state:Success host:198.51.100.6 succ_count:3 fail_count:0 repeat:0 \n");

    diag::ping_outcome failed{"Failed", "nowhere.test", 0, 0};
    EXPECT_EQ(capture(diag::ping_status_print, failed),
              "state:Failed host:nowhere.test succ_count:0 fail_count:0 repeat:0 \n");
}

class TracertStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        hops_[0] = make_hop("r1.test", "198.51.100.2", "1", 11);
        // The round-trip time is text, so "5,2" has to come out with its comma unchanged.
        hops_[1] = make_hop("198.51.100.6", "198.51.100.6", "5,2", 3);
        result_ = {};
        // Set after the clearing above, which would otherwise wipe the pointer.
        result_.pxRouteHops = hops_;
    }
    std::string print(const char *state, int hops, int response_time, int timeout = 5)
    {
        std::snprintf(result_.state, sizeof result_.state, "%s", state);
        result_.numOfHops = hops;
        result_.response_time = response_time;
        diag::tracert_outcome outcome{&result_, "b.test", timeout};
        return capture(diag::tracert_status_print, outcome);
    }
    route_hop hops_[2];
    traceroute_result result_;
};

TEST_F(TracertStatus, CompleteTraceListsEveryHopInArrayOrder)
{
    EXPECT_EQ(print("Complete", 2, 7),
              "state:Complete numOfHops:2 Host:b.test timeout:5 response_time:7 \n"
              "hophost:r1.test hophost_address:198.51.100.2 hophost_rtt_time:1 hophost_err_code:11 \n"
              "hophost:198.51.100.6 hophost_address:198.51.100.6 hophost_rtt_time:5,2 "
              "hophost_err_code:3 \n");
}

TEST_F(TracertStatus, AnyOtherStateGivesTheFirstLineAlone)
{
    // Two filled hops are in place and counted, yet no hop line may follow: the state decides.
    EXPECT_EQ(print("Error_MaxHopCountExceeded", 2, 30010, 1),
              "state:Error_MaxHopCountExceeded numOfHops:2 Host:b.test timeout:1 "
              "response_time:30010 \n");
    EXPECT_EQ(print("Error_Internal", 0, 0, 0),
              "state:Error_Internal numOfHops:0 Host:b.test timeout:0 response_time:0 \n");
    EXPECT_EQ(print("", 0, 0, 0), "state: numOfHops:0 Host:b.test timeout:0 response_time:0 \n");
}

TEST_F(TracertStatus, CompleteWithoutHopsGivesTheFirstLineAlone)
{
    EXPECT_EQ(print("Complete", 0, 3),
              "state:Complete numOfHops:0 Host:b.test timeout:5 response_time:3 \n");
    // The count still says 2 here, so the printer cannot go by numOfHops alone.
    result_.pxRouteHops = nullptr;
    EXPECT_EQ(print("Complete", 2, 3),
              "state:Complete numOfHops:2 Host:b.test timeout:5 response_time:3 \n");
}

} // namespace
