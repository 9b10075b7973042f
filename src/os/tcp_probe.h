#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zelk::os {

enum class ProbeOutcome { connected, failed, timed_out, cancelled };

struct ProbeResult {
    ProbeOutcome outcome;
    std::error_code error;  // set with `failed`
};

// What an attempt is doing before it ends. `preparing`: resolving the host and connecting, at the start and
// at each retry. `waiting`: the resolver said try again, or the network is unreachable or down; the attempt
// tries again after the runner's retry delay until its time limit ends it.
enum class ProbeState { preparing, waiting };

struct ProbeProgress {
    ProbeState state;
    std::error_code error;  // set with `waiting`
};

class TcpProbeRunner;

// Handle of one TCP connection attempt. Its completion runs exactly once, on the runner's thread:
// connected (the connection is closed again at once), failed, timed out, or cancelled. Its progress
// handler, when given, runs on the same thread before that, for each state the attempt enters. The handle may
// outlive the runner; the attempt's sockets and timers live only while it runs.
class TcpProbe {
public:
    struct Op;
    explicit TcpProbe(std::weak_ptr<Op> op) : op_(std::move(op)) {}
    // Ends the attempt with `cancelled` unless it has already ended; any thread, but not while the
    // runner is being destroyed.
    void cancel();

private:
    std::weak_ptr<Op> op_;
};

// Owns the I/O thread on which probes run. Destruction cancels the probes still running (each still
// completes once) and joins the thread; it must not happen on that thread.
class TcpProbeRunner {
public:
    static constexpr std::chrono::milliseconds kRetryDelay{1000};

    // `retry_delay`: the pause between a waiting attempt and its next try.
    explicit TcpProbeRunner(std::chrono::nanoseconds retry_delay = kRetryDelay);
    ~TcpProbeRunner();
    TcpProbeRunner(const TcpProbeRunner&) = delete;
    TcpProbeRunner& operator=(const TcpProbeRunner&) = delete;

    std::shared_ptr<TcpProbe> start(const std::string& host, std::uint16_t port, std::chrono::nanoseconds timeout,
                                    std::function<void(ProbeResult)> completion,
                                    std::function<void(ProbeProgress)> progress = {});

private:
    struct Io;
    const std::chrono::nanoseconds retry_delay_;
    std::unique_ptr<Io> io_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::weak_ptr<TcpProbe::Op>> ops_;
};

}  // namespace zelk::os
