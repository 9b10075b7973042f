/*
 * Runs real probes against loopback listeners, a refused port and a multicast address, and checks
 * how each one ends. Recorder turns the completion into a future the test can block on and counts
 * the calls, while ProgressLog collects the reports made before it. Both hand out callbacks that
 * capture this, so they have to exist for as long as a probe may call them.
 */
#include "os/tcp_probe.h"

#include "os/testing/eventually.h"
#include "os/testing/tcp_listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::promise<ProbeResult> first;
    std::atomic<int> calls{0};
    std::function<void(ProbeResult)> completion() {
        return [this](ProbeResult r) {
            // Only the first call sets the promise, since a second set_value would throw on the
            // runner's thread. Extra calls still show up in the count.
            if (calls.fetch_add(1) == 0) {
                first.set_value(r);
            }
        };
    }
};

TEST(TcpProbe, ConnectsToListener) {
    testing::LoopbackListener listener;
    TcpProbeRunner runner;
    Recorder rec;
    auto probe = runner.start("127.0.0.1", listener.port(), 10s, rec.completion());
    const auto r = rec.first.get_future().get();
    EXPECT_EQ(r.outcome, ProbeOutcome::connected);
    probe->cancel();  // after the end: no second completion
    probe.reset();
}

// Refusal is not an error worth waiting for, so the result arrives on the first try instead of
// after the 10 s limit.
TEST(TcpProbe, RefusedConnectionFailsWithError) {
    TcpProbeRunner runner;
    Recorder rec;
    auto probe = runner.start("127.0.0.1", testing::refused_port(), 10s, rec.completion());
    const auto r = rec.first.get_future().get();
    EXPECT_EQ(r.outcome, ProbeOutcome::failed);
    EXPECT_EQ(r.error, std::errc::connection_refused);
}

TEST(TcpProbe, SilentPeerTimesOut) {
    testing::SilentListener listener;
    TcpProbeRunner runner;
    Recorder rec;
    // The 100 ms limit is what has to end this probe, as the connect itself is expected to stay
    // pending.
    auto probe = runner.start("127.0.0.1", listener.port(), 100ms, rec.completion());
    EXPECT_EQ(rec.first.get_future().get().outcome, ProbeOutcome::timed_out);
}

TEST(TcpProbe, CancelEndsOnceAndRunnerEndCancelsTheRest) {
    testing::SilentListener listener;
    Recorder cancelled;
    Recorder dropped;
    {
        // The inner scope destroys the runner before the recorders. Its destructor joins the
        // thread, so the completion of the dropped probe has run and both counts are final when
        // they are checked below.
        TcpProbeRunner runner;
        auto probe = runner.start("127.0.0.1", listener.port(), 1h, cancelled.completion());
        probe->cancel();
        // Both cancels are posted; the second finds the probe finished and does nothing.
        probe->cancel();
        EXPECT_EQ(cancelled.first.get_future().get().outcome, ProbeOutcome::cancelled);
        runner.start("127.0.0.1", listener.port(), 1h, dropped.completion());
    }
    EXPECT_EQ(dropped.first.get_future().get().outcome, ProbeOutcome::cancelled);
    EXPECT_EQ(cancelled.calls.load(), 1);
    EXPECT_EQ(dropped.calls.load(), 1);
}

// Every progress report of one probe, in order.
struct ProgressLog {
    // Reports arrive on the runner's thread while the test thread reads them.
    std::mutex mu;
    std::vector<ProbeProgress> seen;
    std::function<void(ProbeProgress)> handler() {
        return [this](ProbeProgress p) {
            std::lock_guard lk(mu);
            seen.push_back(p);
        };
    }
    std::vector<ProbeProgress> snapshot() {
        std::lock_guard lk(mu);
        return seen;
    }
};

TEST(TcpProbe, ReportsPreparingOnceBeforeAnEndThatNeedsNoWait) {
    testing::LoopbackListener listener;
    const std::uint16_t ports[] = {listener.port(), testing::refused_port()};
    TcpProbeRunner runner(1ms);
    for (const auto port : ports) {
        Recorder rec;
        ProgressLog progress;
        auto probe = runner.start("127.0.0.1", port, 10s, rec.completion(), progress.handler());
        const auto r = rec.first.get_future().get();
        EXPECT_NE(r.outcome, ProbeOutcome::timed_out) << port;
        // Progress runs before the completion on the same thread, so the log is complete once the
        // future is ready.
        const auto seen = progress.snapshot();
        ASSERT_EQ(seen.size(), 1u) << port;
        EXPECT_EQ(seen[0].state, ProbeState::preparing);
        EXPECT_FALSE(seen[0].error);
    }
}

// A TCP connection to a multicast address is refused by the kernel with "network unreachable", on any host.
TEST(TcpProbe, UnreachableNetworkWaitsAndTriesAgainUntilTheLimit) {
    TcpProbeRunner runner(20ms);
    Recorder rec;
    ProgressLog progress;
    auto probe = runner.start("224.0.0.1", 80, 300ms, rec.completion(), progress.handler());
    EXPECT_EQ(rec.first.get_future().get().outcome, ProbeOutcome::timed_out);
    const auto seen = progress.snapshot();
    // Four reports are two rounds of preparing and waiting, which takes one 20 ms pause out of the
    // 300 ms limit.
    ASSERT_GE(seen.size(), 4u);  // at least one retry
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i % 2 == 0) {
            EXPECT_EQ(seen[i].state, ProbeState::preparing) << i;
        } else {
            EXPECT_EQ(seen[i].state, ProbeState::waiting) << i;
            EXPECT_EQ(seen[i].error, std::errc::network_unreachable) << i;
        }
    }
    // Nothing is reported once the probe has ended.
    std::this_thread::sleep_for(60ms);
    // The sleep spans three retry delays, long enough for a leftover retry to have reported.
    EXPECT_EQ(progress.snapshot().size(), seen.size());
    EXPECT_EQ(rec.calls.load(), 1);
}

TEST(TcpProbe, CancelEndsAWaitingProbe) {
    // Delay and limit are both an hour, so within the test only the cancel can end the probe. The
    // wait below makes sure it lands during the pause.
    TcpProbeRunner runner(1h);
    Recorder rec;
    ProgressLog progress;
    auto probe = runner.start("224.0.0.1", 80, 1h, rec.completion(), progress.handler());
    ASSERT_TRUE(testing::eventually([&] {
        const auto seen = progress.snapshot();
        return std::any_of(seen.begin(), seen.end(), [](const auto& p) { return p.state == ProbeState::waiting; });
    }));
    probe->cancel();
    EXPECT_EQ(rec.first.get_future().get().outcome, ProbeOutcome::cancelled);
}

}  // namespace
}  // namespace zelk::os
