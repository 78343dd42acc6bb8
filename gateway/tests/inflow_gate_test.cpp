// The intake gate: when sessions wait, what lets them go on, and that no
// wait outlasts its delay or a release.
#include "gateway/inflow_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls until cond holds, a bounded number of times (a broken gate fails
// the test instead of hanging it).
template <typename Cond>
bool Eventually(Cond cond) {
    for (int i = 0; i < 20000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

void Fill(CInFlowGate& gate, int messages) {
    for (int i = 0; i < messages; ++i) gate.Queued();
}

TEST(InFlowGateTest, SessionsWaitOnlyAboveALimitThatIsSet) {
    struct Case {
        int limit;
        int queued;
        bool over;
    };
    for (const Case& c : {Case{0, 50, false}, Case{-1, 50, false}, Case{4, 4, false},
                          Case{4, 5, true}}) {
        CInFlowGate gate;
        gate.SetLimit(c.limit);
        gate.SetDelay(1ms);
        Fill(gate, c.queued);
        EXPECT_EQ(c.over, gate.Over()) << c.limit << " " << c.queued;
        EXPECT_EQ(c.over, gate.Wait()) << c.limit << " " << c.queued;
    }
}

TEST(InFlowGateTest, TheCountNeverGoesBelowZeroAndDrainingClearsIt) {
    CInFlowGate gate;
    gate.Taken();
    gate.Taken();
    gate.Queued();
    EXPECT_EQ(1, gate.Backlog());
    Fill(gate, 10);
    gate.Taken();
    EXPECT_EQ(10, gate.Backlog());
    gate.Drained();
    EXPECT_EQ(0, gate.Backlog());
}

// One worker's take lets one waiting session through, not every one; a
// worker that runs dry lets them all through.
TEST(InFlowGateTest, ATakeReleasesOneWaiterAndDrainingReleasesAll) {
    CInFlowGate gate;
    gate.SetLimit(1);
    gate.SetDelay(10min);
    Fill(gate, 6);
    std::atomic<int> done{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < 3; ++i)
        sessions.emplace_back([&] {
            EXPECT_TRUE(gate.Wait());
            ++done;
        });
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 3; }));

    gate.Taken();
    ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
    EXPECT_EQ(2, gate.Waiting());
    EXPECT_EQ(5, gate.Backlog());

    gate.Drained();
    for (std::thread& t : sessions) t.join();
    EXPECT_EQ(3, done.load());
    EXPECT_EQ(3, gate.Waits());
}

TEST(InFlowGateTest, NoWaitOutlastsItsDelayOrARelease) {
    CInFlowGate gate;
    gate.SetLimit(1);
    Fill(gate, 5);

    // Nobody takes: the wait ends with its delay, and the count is as it was.
    gate.SetDelay(20ms);
    EXPECT_TRUE(gate.Wait());
    EXPECT_EQ(5, gate.Backlog());

    // A release (the server stops) ends a long wait, and no session waits
    // after it.
    gate.SetDelay(10min);
    std::thread session([&] { EXPECT_TRUE(gate.Wait()); });
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
    gate.Release();
    session.join();
    EXPECT_FALSE(gate.Over());
    EXPECT_FALSE(gate.Wait());
}

}  // namespace
