/*
 * Exercises the checker against local listeners that answer, refuse or stay silent, and against an
 * address the kernel reports as unreachable. Completion records how often and on which thread a
 * check reports, while a log capture shows steps that have no result of their own, such as an
 * ignored cancellation. Tests that expect no completion first wait for a log line or destroy the
 * checker, so that a count of zero means something. Limits of 3600 seconds stand where the time
 * limit must not be what ends the check.
 */
#include "clientshared/connectivity_checker.h"

#include "clientshared/testing/facade_log_capture.h"
#include "clientshared/url_host.h"
#include "os/testing/tcp_listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::cs {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectivityError::Kind;

// Records every completion of one check; the first also fulfils a future.
struct Completion {
    std::promise<ConnectivityResult> first;
    // Counts calls beyond the first too, so a test can catch a check that reports twice.
    std::atomic<int> calls{0};
    // Written before the promise is fulfilled, so it may be read once the future has returned.
    std::thread::id thread;
    // The returned function points to this object, which must therefore stay in place until its
    // check has reported, been cancelled or lost its checker.
    std::function<void(ConnectivityResult)> fn() {
        return [this](ConnectivityResult r) {
            // Only the first call may touch the promise, as fulfilling it twice throws.
            if (calls.fetch_add(1) == 0) {
                thread = std::this_thread::get_id();
                first.set_value(r);
            }
        };
    }
};

std::string url_for(std::uint16_t port, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/path";
}

TEST(UrlHost, ExtractsHostOrNothing) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    } cases[] = {
        {"https://example.com:8443/x?y#z", "example.com"},
        {"http://user:pw@10.0.0.1/", "10.0.0.1"},
        {"http://[::1]:80/", "::1"},
        {"ftp://host", "host"},
        {"file:///Applications/x", std::nullopt},
        {"not a url", std::nullopt},
        {"example.com", std::nullopt},
        {"http://", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://bad host/", std::nullopt},
        {"1http://host", std::nullopt},
        {"http://[::1/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    }
}

TEST(ConnectivityChecker, ListenerOnProbedPortSucceedsWhateverTheUrlPort) {
    testing::FacadeLogCapture log;
    os::testing::LoopbackListener listener;
    ConnectivityChecker checker(listener.port());
    Completion c;
    // The URL names https on 8443; the probe still goes to the configured port.
    checker.checkConnectivity("https://127.0.0.1:8443/", 10, c.fn());
    const auto r = c.first.get_future().get();
    EXPECT_TRUE(r.has_value());
    // The completion ran on the checker's queue, not on the calling thread.
    EXPECT_NE(c.thread, std::this_thread::get_id());
    EXPECT_TRUE(log.contains("checkConnectivity: url: https://127.0.0.1:8443/, timeout: 10.000000"));
    EXPECT_TRUE(log.wait_for("checkConnectivity: connectivity established"));
}

TEST(ConnectivityChecker, RefusedConnectionReportsConnectionFailed) {
    const auto port = os::testing::refused_port();
    ConnectivityChecker checker(port);
    Completion c;
    checker.checkConnectivity(url_for(port), 10, c.fn());
    const auto r = c.first.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::connectionFailed);
    // Comparing with std::errc matches the platform's own code for a refused connection.
    EXPECT_EQ(r.error().error(), std::errc::connection_refused);
    EXPECT_EQ(r.error().localizedDescription(), "Connection failed with error: " + r.error().error().message());
}

TEST(ConnectivityChecker, SilentHostTimesOut) {
    testing::FacadeLogCapture log;
    os::testing::SilentListener listener;
    ConnectivityChecker checker(listener.port());
    Completion c;
    // The peer never answers, so only the limit of 0.1 seconds can end this check.
    checker.checkConnectivity(url_for(listener.port()), 0.1, c.fn());
    const auto r = c.first.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::timeout);
    // No wait is needed: the line is logged before the completion that fulfils the future.
    EXPECT_TRUE(log.contains("checkConnectivity: Timeout!"));
}

TEST(ConnectivityChecker, InvalidUrlReportsBeforeReturningAndLeavesCheckInFlight) {
    testing::FacadeLogCapture log;
    os::testing::SilentListener listener;
    ConnectivityChecker checker(listener.port());
    Completion running;
    // Kept in flight while the bad URLs are tried below.
    checker.checkConnectivity(url_for(listener.port()), 0.2, running.fn());
    for (const char* bad : {"file:///Applications/ZelkClient.app", "no host at all"}) {
        Completion invalid;
        checker.checkConnectivity(bad, 5, invalid.fn());
        // Read straight after the call with no waiting, which shows that the completion ran before
        // the call returned.
        EXPECT_EQ(invalid.calls.load(), 1) << bad;
        EXPECT_EQ(invalid.thread, std::this_thread::get_id());
        const auto r = invalid.first.get_future().get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::invalidURL);
        EXPECT_EQ(r.error().localizedDescription(), "The provided URL is invalid");
    }
    EXPECT_TRUE(log.contains("checkConnectivity: invalid URL, no host"));
    // The check in flight was not touched: it still ends by its own time limit.
    EXPECT_EQ(running.first.get_future().get().error().kind(), Kind::timeout);
}

TEST(ConnectivityChecker, NewerCheckReportsReplacedOneAsCancelled) {
    testing::FacadeLogCapture log;
    os::testing::SilentListener silent;
    ConnectivityChecker checker(silent.port());
    Completion first;
    Completion second;
    // With an hour to run, the first check can end this early only by being replaced.
    checker.checkConnectivity(url_for(silent.port()), 3600, first.fn());
    checker.checkConnectivity(url_for(silent.port()), 0.1, second.fn());
    const auto r1 = first.first.get_future().get();
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().kind(), Kind::cancelled);
    EXPECT_EQ(r1.error().localizedDescription(), "The operation was cancelled");
    // The replaced check's cancellation does not end the newer one: it runs to its own time limit.
    const auto r2 = second.first.get_future().get();
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind(), Kind::timeout);
    EXPECT_TRUE(log.contains("checkConnectivity: cancelling previous in-flight check"));
    // Checked after the second check has ended, so a repeated report from the replaced one would
    // have had time to show.
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_EQ(second.calls.load(), 1);
}

TEST(ConnectivityChecker, CheckAfterAnEndedOneStillLogsTheReplacementAndWorks) {
    os::testing::LoopbackListener listener;
    ConnectivityChecker checker(listener.port());
    for (int i = 0; i < 2; ++i) {
        // A fresh capture per round keeps the first round's lines out of the second round's test.
        testing::FacadeLogCapture log;
        Completion c;
        checker.checkConnectivity(url_for(listener.port()), 10, c.fn());
        EXPECT_TRUE(c.first.get_future().get().has_value());
        // In round 0 there is no earlier check. In round 1 the finished check is still held as the
        // current one, so the line appears although nothing is running.
        EXPECT_EQ(log.contains("checkConnectivity: cancelling previous in-flight check"), i == 1);
        EXPECT_EQ(c.calls.load(), 1);
    }
}

TEST(ConnectivityChecker, CancelledCheckNeverCompletesAndNextCheckWorks) {
    testing::FacadeLogCapture log;
    os::testing::SilentListener silent;
    os::testing::LoopbackListener listener;
    // Declared outside the block so that it outlives the checker that holds a pointer to it.
    Completion cancelled;
    {
        ConnectivityChecker checker(silent.port());
        checker.checkConnectivity(url_for(silent.port()), 0.05, cancelled.fn());
        checker.cancelConnectivityCheck();
        // This line shows that the probe's cancelled outcome arrived and was dropped; without
        // waiting for it, a count of zero could just mean that nothing had happened yet.
        ASSERT_TRUE(log.wait_for("checkConnectivity: ignoring state change cancelled \u2014 already cancelled or completed"));
    }
    EXPECT_EQ(cancelled.calls.load(), 0);
    EXPECT_TRUE(log.contains("cancelConnectivityCheck: set isCancelled"));

    ConnectivityChecker checker(listener.port());
    checker.cancelConnectivityCheck();  // nothing in flight
    Completion next;
    checker.checkConnectivity(url_for(listener.port()), 10, next.fn());
    EXPECT_TRUE(next.first.get_future().get().has_value());
}

TEST(ConnectivityChecker, DestroyedCheckerNeverCallsItsCompletion) {
    os::testing::SilentListener silent;
    Completion c;
    {
        ConnectivityChecker checker(silent.port());
        checker.checkConnectivity(url_for(silent.port()), 3600, c.fn());
    }
    // Needs no wait: once the destructor has returned, the remaining handlers find the checker
    // gone and leave the completion alone.
    EXPECT_EQ(c.calls.load(), 0);
}

TEST(ConnectivityChecker, ConcurrentCallersEachGetOneCompletion) {
    os::testing::LoopbackListener listener;
    ConnectivityChecker checker(listener.port());
    constexpr int kCallers = 8;
    // Held by pointer because a Completion can be neither moved nor copied, and the checks keep
    // its address.
    std::vector<std::unique_ptr<Completion>> completions;
    for (int i = 0; i < kCallers; ++i) {
        completions.push_back(std::make_unique<Completion>());
    }
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // `i` is captured by value, since the loop changes it while the threads run.
        callers.emplace_back([&, i] {
            checker.checkConnectivity(url_for(listener.port()), 10, completions[i]->fn());
            // Callers 0, 3 and 6 also cancel. A cancel hits whichever check is current at that
            // moment, which may belong to another caller.
            if (i % 3 == 0) {
                checker.cancelConnectivityCheck();
            }
        });
    }
    for (auto& t : callers) {
        // Joining first makes sure that every check and cancel has been posted before the final
        // check, so none of them can replace or cancel it.
        t.join();
    }
    // A later check on the same queue acts as a barrier for the earlier ones.
    Completion last;
    checker.checkConnectivity(url_for(listener.port()), 10, last.fn());
    EXPECT_TRUE(last.first.get_future().get().has_value());
    for (auto& c : completions) {
        // At most one, not exactly one: a check that was cancelled reports nothing, while a
        // replaced or finished one reports once.
        EXPECT_LE(c->calls.load(), 1);
    }
}

// Index of the first captured line with this message, or -1.
long index_of(const std::vector<std::string>& messages, const std::string& message) {
    const auto it = std::find(messages.begin(), messages.end(), message);
    return it == messages.end() ? -1 : static_cast<long>(it - messages.begin());
}

TEST(ConnectivityChecker, LogsTheConnectInProgressBeforeTheOutcome) {
    os::testing::LoopbackListener listener;
    const auto refused = os::testing::refused_port();
    struct Case {
        std::uint16_t port;
        std::string outcome;
    } cases[] = {
        {listener.port(), "checkConnectivity: connectivity established"},
        {refused, "checkConnectivity: connectivity failed: " +
                      std::make_error_code(std::errc::connection_refused).message()},
    };
    for (const auto& c : cases) {
        testing::FacadeLogCapture log;
        ConnectivityChecker checker(c.port);
        Completion done;
        checker.checkConnectivity(url_for(c.port), 10, done.fn());
        done.first.get_future().get();
        const auto messages = log.messages();
        const long preparing = index_of(messages, "checkConnectivity: Connection is preparing");
        // Tested first because a missing line gives -1, which would pass the ordering test below.
        ASSERT_GE(preparing, 0) << c.outcome;
        EXPECT_LT(preparing, index_of(messages, c.outcome)) << c.outcome;
        // Exactly one, since a connection that opens or is refused ends the check with no further
        // try.
        EXPECT_EQ(log.count("checkConnectivity: Connection is preparing"), 1u) << c.outcome;
        // Matched by prefix, because the line goes on with the text of the error.
        EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.starts_with("checkConnectivity: Connection is waiting");
        })) << c.outcome;
        for (const auto& line : log.lines()) {
            if (line.message == "checkConnectivity: Connection is preparing") {
                EXPECT_EQ(line.level, LogLevel::debug);
                EXPECT_EQ(line.file, "ConnectivityChecker");
                EXPECT_EQ(line.function, "checkConnectivity(to:timeout:completion:)");
            }
        }
    }
}

// The kernel answers a TCP connection to a multicast address with "network unreachable", as it does with no
// network at all: the check waits and tries again until its time limit.
TEST(ConnectivityChecker, UnreachableNetworkWaitsAndRetriesUntilTheTimeLimit) {
    testing::FacadeLogCapture log;
    // Retrying every 20 ms within 0.3 seconds leaves room for about 15 tries; the test asks for
    // only two, so a slow machine still passes.
    ConnectivityChecker checker(ConnectivityChecker::kHttpPort, 20ms);
    Completion c;
    checker.checkConnectivity("http://224.0.0.1/", 0.3, c.fn());
    const auto r = c.first.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::timeout);
    const std::string waiting =
        "checkConnectivity: Connection is waiting: " + std::make_error_code(std::errc::network_unreachable).message();
    EXPECT_GE(log.count(waiting), 2u);  // waited, tried again, waited again
    // Each new try reports that it is preparing again.
    EXPECT_GE(log.count("checkConnectivity: Connection is preparing"), 2u);
    const auto messages = log.messages();
    // Compares the first waiting line with the timeout, so the order holds however many retries
    // there were.
    EXPECT_LT(index_of(messages, waiting), index_of(messages, "checkConnectivity: Timeout!"));
    for (const auto& line : log.lines()) {
        if (line.message == waiting) {
            EXPECT_EQ(line.level, LogLevel::debug);
        }
    }
    // However many tries were made, the check reports once.
    EXPECT_EQ(c.calls.load(), 1);
}

TEST(ConnectivityChecker, WaitingCheckStillEndsByANewerCheckOrACancel) {
    testing::FacadeLogCapture log;
    // The retry delay of one hour keeps the check waiting after its first failed try, so a retry
    // can't be what ends it.
    ConnectivityChecker checker(ConnectivityChecker::kHttpPort, 1h);
    Completion replaced;
    checker.checkConnectivity("http://224.0.0.1/", 3600, replaced.fn());
    // Makes sure the first check is already between tries when the newer one replaces it.
    ASSERT_TRUE(log.wait_for(
        "checkConnectivity: Connection is waiting: " + std::make_error_code(std::errc::network_unreachable).message()));
    Completion newer;
    checker.checkConnectivity("http://224.0.0.1/", 3600, newer.fn());
    const auto r = replaced.first.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::cancelled);
    checker.cancelConnectivityCheck();
    // Only the newer check can produce this line: the replaced one was not flagged as cancelled,
    // so its outcome was reported and not ignored.
    ASSERT_TRUE(log.wait_for("checkConnectivity: ignoring state change cancelled \u2014 already cancelled or completed"));
    EXPECT_EQ(newer.calls.load(), 0);
}

TEST(ConnectivityCheckerBlocking, AnswersByOutcome) {
    os::testing::LoopbackListener listener;
    os::testing::SilentListener silent;
    EXPECT_TRUE(ConnectivityChecker::checkConnectivity(url_for(listener.port()), 10, listener.port()));
    // The port in the URL plays no part; the third argument names the one that is probed.
    EXPECT_FALSE(ConnectivityChecker::checkConnectivity(url_for(0), 10, os::testing::refused_port()));
    // There is no host to probe, so this returns false without using up its 10 seconds.
    EXPECT_FALSE(ConnectivityChecker::checkConnectivity("file:///x", 10, listener.port()));
    // A silent peer answers nothing ever: only the check's own limit ends it.
    auto silent_check = std::async(std::launch::async, [&] {
        return ConnectivityChecker::checkConnectivity(url_for(silent.port()), 0.1, silent.port());
    });
    // One minute is far above the 0.1 second limit, so a loaded machine does not fail the test.
    ASSERT_EQ(silent_check.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_FALSE(silent_check.get());
}

}  // namespace
}  // namespace zelk::cs
