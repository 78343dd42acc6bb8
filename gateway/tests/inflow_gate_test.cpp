// The intake gate: when sessions wait, what lets them go on, and that no
// wait outlasts its delay or a release.
#include "gateway/inflow_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/tests/support/event_count.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EventCount;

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
    EventCount waiting;
    EventCount done;
    gate.SetWaitHook([&] { waiting.Add(); });
    std::vector<std::thread> sessions;
    for (int i = 0; i < 3; ++i)
        sessions.emplace_back([&] {
            EXPECT_TRUE(gate.Wait());
            done.Add();
        });
    EXPECT_TRUE(waiting.WaitFor(3));

    gate.Taken();
    EXPECT_TRUE(done.WaitFor(1));
    EXPECT_EQ(2, gate.Waiting());
    EXPECT_EQ(5, gate.Backlog());

    gate.Drained();
    for (std::thread& t : sessions) t.join();
    EXPECT_EQ(3, done.Count());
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
    EventCount waiting;
    gate.SetWaitHook([&] { waiting.Add(); });
    std::thread session([&] { EXPECT_TRUE(gate.Wait()); });
    EXPECT_TRUE(waiting.WaitFor(1));
    gate.Release();
    session.join();
    EXPECT_FALSE(gate.Over());
    EXPECT_FALSE(gate.Wait());
}

}  // namespace
