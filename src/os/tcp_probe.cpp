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
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

// Owned by the pending handlers of the attempt and touched only on the runner's thread, so it is gone
// once the runner's thread has drained.
struct TcpProbe::Op {
    Op(asio::io_context& c, std::function<void(ProbeResult)> done)
        : ctx(c), resolver(c), socket(c), timer(c), completion(std::move(done)) {}

    void finish(ProbeResult r) {
        if (finished) {
            return;
        }
        finished = true;
        boost::system::error_code ignored;
        timer.cancel();
        resolver.cancel();
        socket.close(ignored);
        auto done = std::move(completion);
        completion = nullptr;
        if (done) {
            done(r);
        }
    }

    asio::io_context& ctx;
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    std::function<void(ProbeResult)> completion;
    bool finished = false;
};

namespace {

void begin(std::shared_ptr<TcpProbe::Op> op, std::string host, std::uint16_t port, std::chrono::nanoseconds timeout) {
    asio::post(op->ctx, [op, host = std::move(host), port, timeout] {
        if (op->finished) {
            return;
        }
        op->timer.expires_after(std::max(timeout, std::chrono::nanoseconds::zero()));
        op->timer.async_wait([op](const boost::system::error_code& ec) {
            if (!ec) {
                op->finish({ProbeOutcome::timed_out, {}});
            }
        });
        op->resolver.async_resolve(
            host, std::to_string(port), [op](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                if (op->finished) {
                    return;
                }
                if (ec) {
                    op->finish({ProbeOutcome::failed, ec});
                    return;
                }
                asio::async_connect(op->socket, results, [op](const boost::system::error_code& cec, const tcp::endpoint&) {
                    if (!op->finished) {
                        op->finish(cec ? ProbeResult{ProbeOutcome::failed, cec} : ProbeResult{ProbeOutcome::connected, {}});
                    }
                });
            });
    });
}

}  // namespace

void TcpProbe::cancel() {
    if (auto op = op_.lock()) {
        asio::post(op->ctx, [op] { op->finish({ProbeOutcome::cancelled, {}}); });
    }
}

TcpProbeRunner::TcpProbeRunner() : io_(std::make_unique<Io>()) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tcp-probe");
        io_->ctx.run();
    });
}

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
                                                std::function<void(ProbeResult)> completion) {
    auto op = std::make_shared<TcpProbe::Op>(io_->ctx, std::move(completion));
    {
        std::lock_guard lk(mu_);
        std::erase_if(ops_, [](const auto& w) { return w.expired(); });
        ops_.push_back(op);
    }
    auto probe = std::make_shared<TcpProbe>(op);
    begin(std::move(op), host, port, timeout);
    return probe;
}

}  // namespace zelk::os
