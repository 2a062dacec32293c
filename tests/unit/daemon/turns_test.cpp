// Turns: who probes when the daemon is full, and who is refused.
#include <gtest/gtest.h>

#include "turns.h"

#include <vector>

namespace {

// Runs that record when their turn came and leave when told.
struct fake_run {
    diag::turn turn{}; // first: the start callback finds its run
    int id = 0;
};

std::vector<int> started;

void on_start(diag::turn *self)
{
    started.push_back(reinterpret_cast<fake_run *>(self)->id);
}

class Turns : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto &run : runs_)
            diag::turn_leave(run.turn);
        started.clear();
    }

    // Admits a run for caller and makes it ready; false when refused.
    bool ready(uint32_t caller)
    {
        runs_.emplace_back();
        fake_run &run = runs_.back();
        run.id = static_cast<int>(runs_.size());
        if (!diag::turn_admit(run.turn, caller, on_start)) {
            runs_.pop_back();
            return false;
        }
        diag::turn_wait(run.turn);
        return true;
    }

    void leave(int id) { diag::turn_leave(runs_[static_cast<std::size_t>(id - 1)].turn); }

    // Stable addresses: turns link the runs themselves.
    std::vector<fake_run> runs_ = [] {
        std::vector<fake_run> v;
        v.reserve(DIAG_PING_MAX_RUNNING + DIAG_PING_MAX_WAITING + 8);
        return v;
    }();
};

TEST_F(Turns, OneCallerProbesAtMostItsShareAndTheNextCallerGoesFirst)
{
    for (int i = 0; i < DIAG_PING_MAX_PER_CALLER + 2; ++i)
        ASSERT_TRUE(ready(1));
    EXPECT_EQ(diag::turns_probing(), DIAG_PING_MAX_PER_CALLER);
    // Another caller's run came later, but caller 1 is at its share.
    ASSERT_TRUE(ready(2));
    EXPECT_EQ(started.back(), DIAG_PING_MAX_PER_CALLER + 3);
    // One of caller 1's runs ends: its next waiting run takes the turn.
    leave(1);
    EXPECT_EQ(started.back(), DIAG_PING_MAX_PER_CALLER + 1);
}

TEST_F(Turns, BeyondTheRunningBoundRunsWaitInTheOrderTheyCame)
{
    // Callers of their own, so no share holds anyone back.
    for (uint32_t i = 0; i < DIAG_PING_MAX_RUNNING + 3; ++i)
        ASSERT_TRUE(ready(100 + i));
    EXPECT_EQ(diag::turns_probing(), DIAG_PING_MAX_RUNNING);
    EXPECT_EQ(started.size(), static_cast<std::size_t>(DIAG_PING_MAX_RUNNING));
    leave(3);
    leave(1);
    EXPECT_EQ(std::vector<int>(started.end() - 2, started.end()),
              (std::vector<int>{DIAG_PING_MAX_RUNNING + 1, DIAG_PING_MAX_RUNNING + 2}));
}

TEST_F(Turns, OnlyAFullWaitingListRefuses)
{
    for (uint32_t i = 0; i < DIAG_PING_MAX_RUNNING + DIAG_PING_MAX_WAITING; ++i)
        ASSERT_TRUE(ready(100 + i)) << i;
    EXPECT_EQ(diag::turns_admitted(), DIAG_PING_MAX_RUNNING + DIAG_PING_MAX_WAITING);
    EXPECT_FALSE(ready(7));
    leave(1);
    EXPECT_TRUE(ready(7));
}

} // namespace
