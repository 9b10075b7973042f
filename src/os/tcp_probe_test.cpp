#include "os/tcp_probe.h"

#include "os/testing/tcp_listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::promise<ProbeResult> first;
    std::atomic<int> calls{0};
    std::function<void(ProbeResult)> completion() {
        return [this](ProbeResult r) {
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
    auto probe = runner.start("127.0.0.1", listener.port(), 100ms, rec.completion());
    EXPECT_EQ(rec.first.get_future().get().outcome, ProbeOutcome::timed_out);
}

TEST(TcpProbe, CancelEndsOnceAndRunnerEndCancelsTheRest) {
    testing::SilentListener listener;
    Recorder cancelled;
    Recorder dropped;
    {
        TcpProbeRunner runner;
        auto probe = runner.start("127.0.0.1", listener.port(), 1h, cancelled.completion());
        probe->cancel();
        probe->cancel();
        EXPECT_EQ(cancelled.first.get_future().get().outcome, ProbeOutcome::cancelled);
        runner.start("127.0.0.1", listener.port(), 1h, dropped.completion());
    }
    EXPECT_EQ(dropped.first.get_future().get().outcome, ProbeOutcome::cancelled);
    EXPECT_EQ(cancelled.calls.load(), 1);
    EXPECT_EQ(dropped.calls.load(), 1);
}

}  // namespace
}  // namespace zelk::os
