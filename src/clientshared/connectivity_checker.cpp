/*
 * Probes a URL's host over TCP and reports a single result per check. A call validates the URL on
 * the caller's thread, then posts a block to the serial queue that replaces the current check and
 * starts a probe. The probe's callbacks arrive on the runner's thread and post themselves back to
 * that queue, so the check state needs no lock. Each posted block first tests `alive`, which the
 * destructor clears on the same queue. The static blocking overload wraps a temporary checker and
 * waits on a semaphore.
 */
#include "clientshared/connectivity_checker.h"

#include "clientshared/client_log.h"
#include "clientshared/url_host.h"
#include "os/semaphore.h"
#include "os/serial_queue.h"
#include "os/tcp_probe.h"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace zelk::cs {
namespace {

constexpr const char* kFile = "ConnectivityChecker";
constexpr const char* kCheck = "checkConnectivity(to:timeout:completion:)";
constexpr const char* kCancel = "cancelConnectivityCheck()";
constexpr const char* kBlocking = "checkConnectivity(to:timeout:)";

std::string fixed6(double v) {
    char buf[64];
    // Always six decimals, so 10 becomes "10.000000"; snprintf cuts a longer number to fit the
    // buffer and still terminates it.
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

std::chrono::nanoseconds to_duration(double seconds) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // gives zero.
    if (!(seconds > 0)) {
        return std::chrono::nanoseconds::zero();
    }
    // Caps absurd limits instead of overflowing the clock.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, 1e9) * 1e9));
}

const char* state_text(os::ProbeState s) {
    switch (s) {
        case os::ProbeState::preparing: return "preparing";
        case os::ProbeState::waiting: return "waiting";
    }
    return "unknown";
}

const char* outcome_text(os::ProbeOutcome o) {
    switch (o) {
        // The log wording differs from the enumerator here: a connection that opened is called
        // "ready".
        case os::ProbeOutcome::connected: return "ready";
        case os::ProbeOutcome::failed: return "failed";
        case os::ProbeOutcome::timed_out: return "timed out";
        case os::ProbeOutcome::cancelled: return "cancelled";
    }
    return "unknown";
}

}  // namespace

std::string ConnectivityError::localizedDescription() const {
    switch (kind_) {
        case Kind::connectionFailed: return "Connection failed with error: " + error_.message();
        case Kind::invalidURL: return "The provided URL is invalid";
        case Kind::timeout: return "The connection timed out";
        case Kind::cancelled: return "The operation was cancelled";
        // Shares the final return with any value outside the enum.
        case Kind::unknownError: break;
    }
    return "An unknown error occurred";
}

// One check's own state; touched only on the checker's queue.
struct ConnectivityChecker::Check {
    std::function<void(ConnectivityResult)> completion;
    // Empty until the runner's start() has returned, within the queue block that creates the
    // check.
    std::shared_ptr<os::TcpProbe> probe;
    // Set once the probe's result is accepted; anything this check's probe sends later is only
    // logged.
    bool completed = false;
    // Set by cancelConnectivityCheck() alone. A replaced check keeps it false, which is why that
    // one still reports and an explicitly cancelled one does not.
    bool cancelled = false;
};

// Touched only on the checker's queue; `alive` goes false when the checker is being destroyed.
struct ConnectivityChecker::Shared {
    bool alive = true;
    // Not cleared when a check ends, so it may point to one that is already completed.
    std::shared_ptr<Check> current;
};

ConnectivityChecker::ConnectivityChecker(std::uint16_t port, std::chrono::nanoseconds retry_delay)
    : port_(port),
      shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<os::SerialQueue>("com.zelknetworks.connectivityTest")),
      runner_(std::make_unique<os::TcpProbeRunner>(retry_delay)) {}

ConnectivityChecker::~ConnectivityChecker() {
    auto shared = shared_;
    // Clearing the flag on the queue orders it against the other blocks: those queued earlier run
    // as usual, those that come later return at their first test.
    queue_->sync([shared] {
        shared->alive = false;
        if (shared->current && shared->current->probe) {
            shared->current->probe->cancel();
        }
    });
    runner_.reset();  // probe completions still post to the queue, where they find the checker gone
    queue_.reset();
}

void ConnectivityChecker::checkConnectivity(const std::string& url, double timeout_seconds,
                                            std::function<void(ConnectivityResult)> completion) {
    ZK_CS_LOG(LogLevel::verbose, kFile, kCheck,
              "checkConnectivity: url: " + url + ", timeout: " + fixed6(timeout_seconds));
    const auto host = url_host(url);
    // Reported without going through the queue, so a bad URL neither replaces nor cancels the
    // check in flight.
    if (!host) {
        ZK_CS_LOG(LogLevel::warning, kFile, kCheck, "checkConnectivity: invalid URL, no host");
        if (completion) {
            completion(std::unexpected(ConnectivityError::of(ConnectivityError::Kind::invalidURL)));
        }
        return;
    }
    // The block captures these copies instead of `this`, so one still queued during destruction
    // can read `alive`. The raw pointers are used only after that test has passed, when the runner
    // and queue still exist.
    auto shared = shared_;
    os::SerialQueue* queue = queue_.get();
    os::TcpProbeRunner* runner = runner_.get();
    const auto timeout = to_duration(timeout_seconds);
    const std::uint16_t port = port_;
    // `mutable` lets the block move the completion out of its own capture into the check.
    queue_->async([shared, queue, runner, host = *host, timeout, port, completion = std::move(completion)]() mutable {
        if (!shared->alive) {
            return;
        }
        if (shared->current) {
            ZK_CS_LOG(LogLevel::debug, kFile, kCheck, "checkConnectivity: cancelling previous in-flight check");
            shared->current->probe->cancel();  // the replaced check reports `cancelled` itself
        }
        auto check = std::make_shared<Check>();
        check->completion = std::move(completion);
        shared->current = check;
        // Progress is only logged and never alters the check. The handler holds its own check
        // rather than reading `current`, which may already be a newer one.
        auto progress = [shared, queue, check](os::ProbeProgress p) {
            queue->async([shared, check, p] {
                if (!shared->alive) {
                    return;
                }
                if (check->completed || check->cancelled) {
                    ZK_CS_LOG(LogLevel::verbose, kFile, kCheck,
                              std::string("checkConnectivity: ignoring state change ") + state_text(p.state) +
                                  " \u2014 already cancelled or completed");
                    return;
                }
                switch (p.state) {
                    case os::ProbeState::preparing:
                        ZK_CS_LOG(LogLevel::debug, kFile, kCheck, "checkConnectivity: Connection is preparing");
                        break;
                    case os::ProbeState::waiting:
                        // The probe tries again until the time limit ends the check.
                        ZK_CS_LOG(LogLevel::debug, kFile, kCheck,
                                  "checkConnectivity: Connection is waiting: " + p.error.message());
                        break;
                }
            });
        };
        // The probe's progress and completion come on the runner's thread; it is handled on the queue, and only
        // for this check. The queue outlives the runner, so the pointer stays valid.
        check->probe = runner->start(host, port, timeout, [shared, queue, check](os::ProbeResult r) {
            queue->async([shared, check, r] {
                if (!shared->alive) {
                    return;
                }
                if (check->completed || check->cancelled) {
                    // A time limit that arrives too late has its own debug line; other late
                    // outcomes are named at the verbose level.
                    if (r.outcome == os::ProbeOutcome::timed_out) {
                        ZK_CS_LOG(LogLevel::debug, kFile, kCheck, "checkConnectivity: already cancelled or completed");
                    } else {
                        ZK_CS_LOG(LogLevel::verbose, kFile, kCheck,
                                  std::string("checkConnectivity: ignoring state change ") + outcome_text(r.outcome) +
                                      " \u2014 already cancelled or completed");
                    }
                    return;
                }
                // Set before the completion is called, so this check can't report a second time.
                check->completed = true;
                // A default-constructed result means success, so the connected case below leaves
                // it as it is.
                ConnectivityResult result;
                switch (r.outcome) {
                    case os::ProbeOutcome::connected:
                        ZK_CS_LOG(LogLevel::verbose, kFile, kCheck, "checkConnectivity: connectivity established");
                        break;
                    case os::ProbeOutcome::failed:
                        ZK_CS_LOG(LogLevel::verbose, kFile, kCheck,
                                  "checkConnectivity: connectivity failed: " + r.error.message());
                        result = std::unexpected(ConnectivityError::connectionFailed(r.error));
                        break;
                    case os::ProbeOutcome::timed_out:
                        ZK_CS_LOG(LogLevel::warning, kFile, kCheck, "checkConnectivity: Timeout!");
                        result = std::unexpected(ConnectivityError::of(ConnectivityError::Kind::timeout));
                        break;
                    case os::ProbeOutcome::cancelled:
                        ZK_CS_LOG(LogLevel::debug, kFile, kCheck, "checkConnectivity: Connection cancelled");
                        result = std::unexpected(ConnectivityError::of(ConnectivityError::Kind::cancelled));
                        break;
                    // An outcome that no case names still reaches the caller, as an error.
                    default:
                        ZK_CS_LOG(LogLevel::debug, kFile, kCheck, "checkConnectivity: Connection result unknown");
                        result = std::unexpected(ConnectivityError::of(ConnectivityError::Kind::unknownError));
                        break;
                }
                // Moved out so that whatever the completion captured is released when this handler
                // ends, even though `current` may keep the check itself alive.
                auto done = std::move(check->completion);
                check->completion = nullptr;
                if (done) {
                    done(result);
                }
            });
        }, std::move(progress));
    });
}

// Works in queue order: it ends the check posted before it and leaves one posted later alone. The
// flag is what silences the check; the probe's cancelled outcome still arrives and is dropped by
// the result handler.
void ConnectivityChecker::cancelConnectivityCheck() {
    auto shared = shared_;
    queue_->async([shared] {
        if (!shared->alive) {
            ZK_CS_LOG(LogLevel::debug, kFile, kCancel, "cancelConnectivityCheck: self is nil, do nothing");
            return;
        }
        ZK_CS_LOG(LogLevel::debug, kFile, kCancel, "cancelConnectivityCheck: set isCancelled");
        if (shared->current) {
            shared->current->cancelled = true;
            shared->current->probe->cancel();
        }
    });
}

bool ConnectivityChecker::checkConnectivity(const std::string& url, double timeout_seconds, std::uint16_t port) {
    struct Outcome {
        os::Semaphore done;
        std::atomic<bool> ok{false};
    };
    // Shared with the completion, so the semaphore and flag live as long as either side uses them.
    auto outcome = std::make_shared<Outcome>();
    {
        // The inner scope destroys the checker before `ok` is read, so no completion can change
        // the answer afterwards.
        ConnectivityChecker checker(port);
        checker.checkConnectivity(url, timeout_seconds, [outcome](ConnectivityResult r) {
            outcome->ok.store(r.has_value());
            outcome->done.signal();
        });
        // The same limit as the check's own, so with a silent host either may expire first, and
        // `ok` stays false in both cases. A URL without a host has already signalled by now, so
        // the wait ends at once.
        if (!outcome->done.wait_for(to_duration(timeout_seconds))) {
            ZK_CS_LOG(LogLevel::warning, kFile, kBlocking, "checkConnectivity semaphore timed out");
        }
    }
    return outcome->ok.load();
}

}  // namespace zelk::cs
