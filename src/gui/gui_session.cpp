/*
 * Carries a GUI program's talk with the daemon over one IPC client. The program's thread sends
 * requests with call and waits in wait_push, while callbacks from the client store replies, pushes
 * and the loss of the channel under mu_ and wake it through cv_. Requests for the log archive are
 * only queued by the callback; wait_push answers them, so they are served just while it runs.
 * expect_push has to come before the awaited push can arrive, or on_push does not keep it.
 */
#include "gui/gui_session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace zelk {

using proto::ipc::ClientToService;
using proto::ipc::ServiceToClient;

namespace {
// How often a wait looks at the stop flag, which a signal handler sets without waking anyone.
constexpr std::chrono::milliseconds kStopCheck{200};

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}
}  // namespace

ClientToService make_gui_request(ClientToService::Commands cmd) {
    ClientToService request;
    request.set_timestamp(now_ms());
    request.set_cmd(cmd);
    return request;
}

GuiSession::GuiSession(Options options)
    : options_(std::move(options)), client_(std::make_unique<EppIpcClient>(options_.socket)) {
    client_->set_message_handler([this](const std::optional<std::string>& bytes) { return on_push(bytes); });
    // A refused or lost channel never answers: stop waiting at once.
    client_->observe_connection_validity([this](bool valid) {
        std::lock_guard lock(mu_);
        // Follows the latest report, so a channel that becomes valid again clears the failure.
        failed_ = !valid;
        cv_.notify_all();
    });
}

GuiSession::~GuiSession() {
    // Its reader thread calls back into this object: it ends before the members it uses.
    client_.reset();
}

// True takes the push, false declines it. Runs on the client's thread, so it stores what the
// waiting thread needs and never sends.
bool GuiSession::on_push(const std::optional<std::string>& bytes) {
    ServiceToClient push;
    // Unreadable: no other GUI would read it better.
    if (!bytes || !push.ParseFromString(*bytes)) return true;
    const bool log_request = push.cmd() == ServiceToClient::GetPlatformLogData;
    {
        std::lock_guard lock(mu_);
        const bool awaited = awaited_ && push.cmd() == *awaited_;
        // While some command is awaited, log archive requests are accepted as well. With nothing
        // awaited, only a session that takes every push accepts anything.
        if (!options_.takes_every_push && !awaited && !(log_request && awaited_)) return false;
    }
    if (options_.printer) options_.printer(push);
    if (options_.log) options_.log->logger().info("push {}", ServiceToClient::Commands_Name(push.cmd()));
    // The lock was released so that the printer and the log run without it. expect_push may have
    // run meanwhile, so awaited_ is read again below.
    std::lock_guard lock(mu_);
    if (log_request) {
        // Answered from the waiting thread: a request may not wait on the thread that reads its reply.
        if (log_requests_.size() >= kMaxHeldLogRequests) {
            if (options_.log) options_.log->logger().warn("a request for the log archive dropped: too many open");
            return true;
        }
        log_requests_.push_back(push.begin_upload_logs().from_gui());
    } else if (awaited_ && push.cmd() == *awaited_) {
        // When full, the oldest push makes room for the new one; for log requests above it is the
        // new one that is dropped.
        if (held_pushes_.size() >= kMaxHeldPushes) held_pushes_.pop_front();
        held_pushes_.push_back(std::move(push));
    } else {
        // Shown above and not needed again.
        return true;
    }
    cv_.notify_all();
    return true;
}

// One command at a time: a new call replaces the former one, but pushes already held stay.
void GuiSession::expect_push(ServiceToClient::Commands cmd) {
    std::lock_guard lock(mu_);
    awaited_ = cmd;
}

// An error means no reply came at all. A reply that is missing its bytes or cannot be parsed still
// counts as an answer and gives an empty optional, so callers must check both levels.
std::expected<std::optional<ServiceToClient>, GuiCallFailure> GuiSession::call(const ClientToService& request) {
    // Shared with the completion, which may still run after a time-out here.
    struct Pending {
        bool done = false;
        std::optional<std::string> reply;
    };
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(mu_);
        // Cleared before sending, so that an earlier loss does not end this call. Clearing it
        // afterwards could wipe out a failure reported by this very send.
        failed_ = false;
    }
    client_->send_message_to_agent(request.SerializeAsString(), [this, pending](std::optional<std::string> bytes) {
        std::lock_guard lock(mu_);
        pending->reply = std::move(bytes);
        pending->done = true;
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, options_.reply_timeout, [&] { return pending->done || failed_; })) {
        return std::unexpected(GuiCallFailure::no_answer);
    }
    // A reply that did arrive wins, even if the channel failed right after it.
    if (!pending->done) {
        // A connection that was never made means nobody listens; one that closed unanswered was refused.
        return std::unexpected(client_->last_connect() ? GuiCallFailure::refused : GuiCallFailure::not_running);
    }
    std::optional<ServiceToClient> message;
    if (pending->reply) {
        message.emplace();
        if (!message->ParseFromString(*pending->reply)) message.reset();
    }
    return message;
}

// Gives nullopt when the time is up, the session is stopped or the channel has failed.
std::optional<ServiceToClient> GuiSession::wait_push(ServiceToClient::Commands cmd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopped() && std::chrono::steady_clock::now() < deadline) {
        // Requests are moved here under the lock and answered after its release, because
        // answer_log_request ends in call, which locks mu_ itself.
        std::deque<bool> requests;
        {
            std::unique_lock lock(mu_);
            // The daemon's requests that came before the awaited push are answered first.
            requests.swap(log_requests_);
            if (requests.empty()) {
                for (auto it = held_pushes_.begin(); it != held_pushes_.end(); ++it) {
                    if (it->cmd() == cmd) {
                        ServiceToClient push = std::move(*it);
                        held_pushes_.erase(it);
                        return push;
                    }
                }
                // Looked at only after the held pushes, so a push that came before the loss is
                // still delivered.
                if (failed_) return std::nullopt;
                // Waits for the shorter of the two: with a limit of 500 ms and no events, about
                // 200, 200 and 100 ms. An early wake-up is harmless, as the loop looks at
                // everything again.
                cv_.wait_for(lock, std::min<std::chrono::nanoseconds>(
                                       kStopCheck, deadline - std::chrono::steady_clock::now()));
                continue;
            }
        }
        // Each answer may wait up to reply_timeout, so wait_push can return later than its limit.
        for (bool from_gui : requests) answer_log_request(from_gui);
    }
    return std::nullopt;
}

bool GuiSession::connection_is_valid() const { return client_->connection_is_valid(); }

Result<void> GuiSession::last_connect() const { return client_->last_connect(); }


std::size_t GuiSession::held() const {
    std::lock_guard lock(mu_);
    return held_pushes_.size() + log_requests_.size();
}

// The daemon gets an answer in any case: without a log, or when the archive cannot be made, the
// path sent is empty.
void GuiSession::answer_log_request(bool from_gui) {
    std::string path;
    GuiProgramLog* log = options_.log;
    if (log) {
        try {
            path = log->make_archive(now_ms()).string();
            log->logger().info("log archive for the daemon: {}", path);
        } catch (const std::exception& e) {
            log->logger().error("cannot make the log archive: {}", e.what());
            std::fprintf(stderr, "Cannot make the log archive: %s\n", e.what());
        }
    }
    auto request = make_gui_request(ClientToService::PlatformLogData);
    request.mutable_platformlogdata()->set_zipfilepath(path);
    request.mutable_platformlogdata()->set_fromgui(from_gui);
    if (!call(request) && log) {
        log->logger().error("the daemon did not take the log archive");
    }
}

}  // namespace zelk
