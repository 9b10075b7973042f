/*
 * Probes a TCP endpoint by resolving the host, connecting, and closing the socket as soon as the
 * outcome is known. Each probe is one Op, kept alive by the handlers waiting on it, and those
 * handlers run on the runner's single thread, so Op needs no lock. A try goes from attempt through
 * resolve and connect; its failure either ends the probe or arms a retry timer that leads back to
 * attempt. Time limit, cancellation, success and failure meet in Op::finish, where the first to
 * arrive decides the outcome.
 */
#include "os/tcp_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <pthread.h>

namespace zelk::os {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpProbeRunner::Io {
    asio::io_context ctx;
    // Keeps run() from returning while no probe is pending; the destructor releases it to let the
    // thread end.
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

// Owned by the pending handlers of the attempt and touched only on the runner's thread, so it is gone
// once the runner's thread has drained.
struct TcpProbe::Op {
    Op(asio::io_context& c, std::function<void(ProbeResult)> done, std::function<void(ProbeProgress)> report)
        : ctx(c), resolver(c), socket(c), timer(c), retry(c), completion(std::move(done)), progress(std::move(report)) {}

    // Every path to an end calls this, and later calls return at once. That matters because
    // cancelling a timer cannot recall a handler that is already queued with success.
    void finish(ProbeResult r) {
        if (finished) {
            return;
        }
        finished = true;
        boost::system::error_code ignored;
        // Pending waits hold references to the Op, so they are all cancelled here. A one-hour
        // timer left armed would keep the Op alive and the runner's join blocked for that hour.
        timer.cancel();
        retry.cancel();
        resolver.cancel();
        socket.close(ignored);
        progress = nullptr;
        // Moved out before the call, so the Op no longer holds the callback or its captures when
        // the caller's code runs.
        auto done = std::move(completion);
        completion = nullptr;
        if (done) {
            done(r);
        }
    }

    void report(ProbeState state, std::error_code error = {}) {
        if (progress) {
            progress({state, error});
        }
    }

    asio::io_context& ctx;
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    asio::steady_timer retry;
    std::function<void(ProbeResult)> completion;
    std::function<void(ProbeProgress)> progress;
    bool finished = false;
};

namespace {

// Errors that a later try may not meet: no usable network yet, or a resolver that asks to be asked again.
bool worth_waiting(const boost::system::error_code& ec) {
    // A refused connection is not listed, so it ends the probe on the first try.
    return ec == asio::error::host_not_found_try_again || ec == asio::error::network_unreachable ||
           ec == asio::error::network_down;
}

// Declared ahead because attempt, fail_or_wait and wait_then_retry form a cycle. It passes through
// a timer handler, so repeated tries do not deepen the stack.
void attempt(std::shared_ptr<TcpProbe::Op> op, std::string host, std::uint16_t port, std::chrono::nanoseconds retry_delay);

void wait_then_retry(std::shared_ptr<TcpProbe::Op> op, const boost::system::error_code& ec, std::string host,
                     std::uint16_t port, std::chrono::nanoseconds retry_delay) {
    boost::system::error_code ignored;
    op->socket.close(ignored);
    op->report(ProbeState::waiting, ec);
    op->retry.expires_after(retry_delay);
    op->retry.async_wait([op, host = std::move(host), port, retry_delay](const boost::system::error_code& wec) mutable {
        // The flag covers a wait that expired just before finish ran and so carries no error.
        if (!wec && !op->finished) {
            attempt(std::move(op), std::move(host), port, retry_delay);
        }
    });
}

// A failed resolve or connect: waits and tries again where a later try may succeed, else ends the probe.
void fail_or_wait(std::shared_ptr<TcpProbe::Op> op, const boost::system::error_code& ec, std::string host,
                  std::uint16_t port, std::chrono::nanoseconds retry_delay) {
    if (worth_waiting(ec)) {
        wait_then_retry(std::move(op), ec, std::move(host), port, retry_delay);
    } else {
        op->finish({ProbeOutcome::failed, ec});
    }
}

void attempt(std::shared_ptr<TcpProbe::Op> op, std::string host, std::uint16_t port, std::chrono::nanoseconds retry_delay) {
    op->report(ProbeState::preparing);
    op->resolver.async_resolve(
        host, std::to_string(port),
        [op, host, port, retry_delay](const boost::system::error_code& ec, tcp::resolver::results_type results) mutable {
            // Without this check, a resolve that succeeded just before the end would open the
            // closed socket again.
            if (op->finished) {
                return;
            }
            if (ec) {
                fail_or_wait(std::move(op), ec, std::move(host), port, retry_delay);
                return;
            }
            // Tries the resolved endpoints in turn; cec is an error only when none of them
            // connected.
            asio::async_connect(op->socket, results,
                                [op, host = std::move(host), port, retry_delay](const boost::system::error_code& cec,
                                                                                const tcp::endpoint&) mutable {
                                    if (op->finished) {
                                        return;
                                    }
                                    if (!cec) {
                                        op->finish({ProbeOutcome::connected, {}});
                                    } else {
                                        fail_or_wait(std::move(op), cec, std::move(host), port, retry_delay);
                                    }
                                });
        });
}

void begin(std::shared_ptr<TcpProbe::Op> op, std::string host, std::uint16_t port, std::chrono::nanoseconds timeout,
           std::chrono::nanoseconds retry_delay) {
    asio::post(op->ctx, [op, host = std::move(host), port, timeout, retry_delay]() mutable {
        if (op->finished) {
            return;
        }
        // Armed once for the whole probe, not per try: with a limit of 300 ms and a delay of 20
        // ms, all tries share the 300 ms. A negative limit becomes zero and expires at once.
        op->timer.expires_after(std::max(timeout, std::chrono::nanoseconds::zero()));
        op->timer.async_wait([op](const boost::system::error_code& ec) {
            if (!ec) {
                op->finish({ProbeOutcome::timed_out, {}});
            }
        });
        attempt(std::move(op), std::move(host), port, std::max(retry_delay, std::chrono::nanoseconds::zero()));
    });
}

}  // namespace

void TcpProbe::cancel() {
    if (auto op = op_.lock()) {
        // Posted rather than called, so finish runs on the runner's thread and cannot clear a
        // progress handler that is still executing.
        asio::post(op->ctx, [op] { op->finish({ProbeOutcome::cancelled, {}}); });
    }
}

TcpProbeRunner::TcpProbeRunner(std::chrono::nanoseconds retry_delay)
    : retry_delay_(retry_delay), io_(std::make_unique<Io>()) {
    // Started in the body, when all members have been constructed.
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tcp-probe");
        io_->ctx.run();
    });
}

// The posted cancels end the open probes, and dropping the guard lets run() return once their
// handlers have drained. Without that reset the join would not return.
TcpProbeRunner::~TcpProbeRunner() {
    {
        std::lock_guard lk(mu_);
        for (auto& w : ops_) {
            TcpProbe(w).cancel();
        }
        ops_.clear();
    }
    io_->guard.reset();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::shared_ptr<TcpProbe> TcpProbeRunner::start(const std::string& host, std::uint16_t port,
                                                std::chrono::nanoseconds timeout,
                                                std::function<void(ProbeResult)> completion,
                                                std::function<void(ProbeProgress)> progress) {
    auto op = std::make_shared<TcpProbe::Op>(io_->ctx, std::move(completion), std::move(progress));
    {
        std::lock_guard lk(mu_);
        // Drops the entries of ended probes, so the list does not grow with each start.
        std::erase_if(ops_, [](const auto& w) { return w.expired(); });
        ops_.push_back(op);
    }
    // The handle holds only a weak reference, so discarding it does not end the probe.
    auto probe = std::make_shared<TcpProbe>(op);
    begin(std::move(op), host, port, timeout, retry_delay_);
    return probe;
}

}  // namespace zelk::os
