#include "gui/ipc_service.h"

#include "core/logging.h"
#include "core/paths.h"
#include "gui/gui_peer_validator.h"
#include "os/service_notify.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace zelk {

namespace {
constexpr const char* kLoggerName = "gui-comm";
// Threads of ended connections wait this long for the next one: a repeated epp_gui call starts none.
constexpr std::chrono::milliseconds kConnectionThreadIdleTime{30'000};
// A thread waiting for connections beyond the first one ends after this long without one.
constexpr std::chrono::milliseconds kAcceptorIdleTime = kConnectionThreadIdleTime;
// GUI processes run as the console user, the daemon as root: everyone may connect, the peer check decides.
constexpr mode_t kSocketMode = 0666;
constexpr std::filesystem::perms kSocketDirPerms =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

timeval to_timeval(std::chrono::milliseconds duration) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}
}  // namespace

std::filesystem::path ipc_service_socket_path() { return get_run_dir() / std::string(kIpcServiceName); }

struct EppIpcService::HandlerSlot {
    std::uint64_t token = 0;
    IpcMessageHandler handler;
};

struct EppIpcService::PendingPush {
    IpcBytes message;
    IpcPushCompletion completion;
};

struct EppIpcService::Connection {
    os::UniqueFd fd;
    IpcPeer peer;  // the pid and uid the kernel reported at accept
    // Set once the work on the connection has ended.
    std::atomic<bool> reader_done{false};
    bool validated = false;  // under the service's lock

    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    // The writer starts with the first push: a short command-line call never needs one.
    bool writer_started = false;
    std::uint64_t next_push_id = 1;
    // Pushes the GUI has not answered, written or not, oldest first: a GUI that closes without answering one
    // (a short command-line call that does not show it) leaves it to the next GUI.
    std::map<std::uint64_t, PendingPush> unanswered;
    std::deque<std::uint64_t> unwritten;

    // Replies (reader thread) and pushes (writer thread) go out whole, one at a time.
    std::mutex write_mu;
};

EppIpcService& EppIpcService::shared() {
    // Never destroyed: a warm reset builds new tasks, the service stays.
    static EppIpcService* instance = new EppIpcService();
    return *instance;
}

EppIpcService::EppIpcService(IpcServiceOptions options)
    : options_(std::move(options)),
      authoriser_(std::make_shared<GuiUserAuthoriser>(options_.console_user, options_.clock)),
      refusal_log_(options_.refusals_logged_per_minute, std::chrono::seconds(60), options_.clock),
      connection_threads_(std::make_unique<os::ConcurrentQueue>("gui_connection", kConnectionThreadIdleTime)) {}

EppIpcService::~EppIpcService() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    {
        std::lock_guard lock(start_mu_);
        if (listener_) {
            ::shutdown(listener_.get(), SHUT_RDWR);
        }
    }
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        close_connection(connection);
    }
    // Waits until the work on every connection has ended.
    connection_threads_.reset();
    std::lock_guard lock(start_mu_);
    if (listening_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

Result<void> EppIpcService::start() {
    std::lock_guard lock(start_mu_);
    if (listening_) {
        return {};
    }
    auto logger = get_logger(kLoggerName);
    try {
        path_ = options_.socket_path.empty() ? ipc_service_socket_path() : options_.socket_path;
        const auto dir = path_.parent_path();
        create_private_directories(dir);
        std::filesystem::permissions(dir, kSocketDirPerms);
    } catch (const std::exception& error) {
        auto failed = fail(fmt::format("Failed to prepare the IPC socket folder: {}", error.what()));
        SPDLOG_LOGGER_ERROR(logger, "{}", failed.error().message);
        return failed;
    }
    std::string error;
    listener_ = os::listen_unix(path_, kSocketMode, &error);
    if (!listener_) {
        auto failed = fail(fmt::format("Failed to listen on {}: {}", path_.string(), error));
        SPDLOG_LOGGER_ERROR(logger, "{}", failed.error().message);
        return failed;
    }
    // Waiting acceptors wake now and then, so that those beyond the first can end.
    const timeval accept_timeout = to_timeval(kAcceptorIdleTime);
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &accept_timeout, sizeof(accept_timeout));
    listening_ = true;
    {
        std::lock_guard service_lock(mu_);
        ++acceptors_;
    }
    const int listen_fd = listener_.get();
    connection_threads_->async([this, listen_fd] { accept_loop(listen_fd); });
    SPDLOG_LOGGER_INFO(logger, "IPC service listening on {}", path_.string());
    // The GUI can reach the daemon from now on: a service manager waiting for that (Type=notify) may go on.
    os::notify_service_manager("READY=1\nSTATUS=Listening on " + path_.string());
    return {};
}

bool EppIpcService::is_listening() const {
    std::lock_guard lock(start_mu_);
    return listening_;
}

std::filesystem::path EppIpcService::socket_path() const {
    std::lock_guard lock(start_mu_);
    return path_;
}

void EppIpcService::set_console_user_source(ConsoleUserSource source) {
    auto authoriser = std::make_shared<GuiUserAuthoriser>(std::move(source), options_.clock);
    std::lock_guard lock(mu_);
    authoriser_ = std::move(authoriser);
}

std::uint64_t EppIpcService::set_message_handler(IpcMessageHandler handler) {
    auto slot = std::make_shared<HandlerSlot>();
    slot->handler = std::move(handler);
    std::lock_guard lock(mu_);
    slot->token = next_handler_token_++;
    handler_ = std::move(slot);
    return handler_->token;
}

void EppIpcService::remove_message_handler(std::uint64_t token) {
    std::unique_lock lock(mu_);
    if (handler_ && handler_->token == token) {
        handler_.reset();
    }
    handler_idle_.wait(lock, [&] {
        auto it = handler_in_flight_.find(token);
        return it == handler_in_flight_.end() || it->second == 0;
    });
    handler_in_flight_.erase(token);
}

bool EppIpcService::has_message_handler() const {
    std::lock_guard lock(mu_);
    return handler_ != nullptr;
}

std::size_t EppIpcService::connection_count() const {
    std::lock_guard lock(mu_);
    std::size_t count = 0;
    for (const auto& connection : connections_) {
        std::lock_guard connection_lock(connection->mu);
        if (connection->validated && !connection->closed) {
            ++count;
        }
    }
    return count;
}

bool EppIpcService::send_message_to_client(IpcBytes message, IpcPushCompletion completion) {
    return push_to_client(std::move(message), std::move(completion)) == IpcPushOutcome::Queued;
}

std::vector<std::shared_ptr<EppIpcService::Connection>> EppIpcService::open_connections_newest_first(
    std::shared_ptr<GuiUserAuthoriser>* authoriser) const {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(mu_);
    if (authoriser) *authoriser = authoriser_;
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        std::lock_guard connection_lock((*it)->mu);
        if ((*it)->validated && !(*it)->closed) open.push_back(*it);
    }
    return open;
}

bool EppIpcService::close_for_lost_authorisation(const std::shared_ptr<Connection>& connection) {
    // Whoever closes it logs it: a sweep and a push that meet here give one line.
    if (!close_connection(connection)) {
        return false;
    }
    SPDLOG_LOGGER_WARN(get_logger(kLoggerName),
                       "Closing GUI connection of uid {} (pid {}): the user is no longer at the console",
                       connection->peer.uid, connection->peer.pid);
    return true;
}

std::vector<std::shared_ptr<EppIpcService::Connection>> EppIpcService::push_targets() {
    std::shared_ptr<GuiUserAuthoriser> authoriser;
    std::vector<std::shared_ptr<Connection>> targets;
    for (auto& connection : open_connections_newest_first(&authoriser)) {
        // A GUI left from a session that is no longer at the console gets nothing more of the machine's events.
        if (authoriser->authorised(connection->peer.uid)) {
            targets.push_back(std::move(connection));
        } else {
            close_for_lost_authorisation(connection);
        }
    }
    return targets;
}

std::size_t EppIpcService::close_unauthorised_connections() {
    std::shared_ptr<GuiUserAuthoriser> authoriser;
    std::size_t closed = 0;
    for (auto& connection : open_connections_newest_first(&authoriser)) {
        if (!authoriser->authorised(connection->peer.uid) && close_for_lost_authorisation(connection)) {
            ++closed;
        }
    }
    return closed;
}

IpcPushOutcome EppIpcService::push_to_client(IpcBytes message, IpcPushCompletion completion) {
    // The newest GUI still open that has room: a short command-line call that has ended leaves the long-lived GUI
    // the target, and one that does not answer its pushes holds up none beyond its queue.
    std::shared_ptr<Connection> connection;
    IpcPushOutcome outcome = IpcPushOutcome::NoClient;
    bool start_writer = false;
    for (auto& candidate : push_targets()) {
        std::lock_guard lock(candidate->mu);
        if (candidate->closed) {
            continue;
        }
        if (candidate->unanswered.size() >= options_.push_queue_capacity) {
            outcome = IpcPushOutcome::QueueFull;
            continue;
        }
        const std::uint64_t id = candidate->next_push_id++;
        candidate->unanswered.emplace(id, PendingPush{std::move(message), std::move(completion)});
        candidate->unwritten.push_back(id);
        outcome = IpcPushOutcome::Queued;
        start_writer = !std::exchange(candidate->writer_started, true);
        connection = candidate;
        break;
    }
    if (outcome != IpcPushOutcome::Queued) {
        if (completion) completion(std::nullopt);
        return outcome;
    }
    if (start_writer) {
        std::lock_guard lock(mu_);
        // While stopping, the connection is about to be closed: its pushes complete with none then.
        if (!stopping_) {
            connection_threads_->async([this, connection] { write_loop(connection); });
        }
    }
    connection->cv.notify_all();
    return outcome;
}

void EppIpcService::accept_loop(int listen_fd) {
    for (;;) {
        os::UniqueFd fd = os::accept_unix(listen_fd);
        const int accept_errno = errno;
        std::optional<os::PeerCredentials> credentials;
        bool authorised = false;
        if (fd) {
            // Fixed for the life of the socket: what the peer later runs or loads does not change it.
            credentials = os::peer_credentials(fd.get());
            std::shared_ptr<GuiUserAuthoriser> authoriser;
            {
                std::lock_guard lock(mu_);
                authoriser = authoriser_;
            }
            authorised = credentials && authoriser->authorised(credentials->uid);
        }
        std::shared_ptr<Connection> connection;
        {
            std::unique_lock lock(mu_);
            if (stopping_) {
                --acceptors_;
                return;
            }
            if (!fd) {
                if (accept_errno == EBADF || accept_errno == EINVAL || accept_errno == ENOTSOCK) {
                    --acceptors_;
                    return;
                }
                if (accept_errno == EAGAIN || accept_errno == EWOULDBLOCK) {
                    // Nobody came for a while: one acceptor is enough.
                    if (acceptors_ > 1) {
                        --acceptors_;
                        return;
                    }
                    continue;
                }
                // Out of descriptors or memory for a moment: listening goes on.
                log_refusal(fmt::format("Failed to accept a GUI connection, errno {}", accept_errno));
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            reap_finished();
            connection = admit(std::move(fd), credentials, authorised);
            if (!connection) {
                continue;
            }
            // This thread serves the connection itself (no hand-off to wake another one up); another thread
            // waits for the next connection, so a slow peer holds up no other.
            if (--acceptors_ == 0) {
                ++acceptors_;
                try {
                    connection_threads_->async([this, listen_fd] { accept_loop(listen_fd); });
                } catch (const std::exception& error) {
                    // No thread to spare: the next connection waits until this one has ended.
                    --acceptors_;
                    log_refusal(fmt::format("Cannot start a thread for the next GUI connection: {}", error.what()));
                }
            }
        }
        serve(connection);
        connection.reset();
        std::lock_guard lock(mu_);
        if (stopping_) {
            return;
        }
        ++acceptors_;
    }
}

std::shared_ptr<EppIpcService::Connection> EppIpcService::admit(os::UniqueFd fd,
                                                                const std::optional<os::PeerCredentials>& credentials,
                                                                bool authorised) {
    // A refused connection is closed here, before a byte of it is read.
    if (!credentials) {
        log_refusal("Refused GUI connection: the peer's credentials are unavailable");
        return nullptr;
    }
    const uid_t uid = credentials->uid;
    if (!authorised) {
        log_refusal(fmt::format("Refused GUI connection from uid {} (pid {}): only root and the user at the console "
                                "may connect",
                                uid, credentials->pid));
        return nullptr;
    }
    if (open_total_ >= options_.max_connections) {
        log_refusal(fmt::format("Refused GUI connection from uid {}: {} GUI connections are open, the limit",
                                uid, open_total_));
        return nullptr;
    }
    std::size_t& of_user = open_by_uid_[uid];
    if (of_user >= options_.max_connections_per_user) {
        log_refusal(fmt::format("Refused GUI connection from uid {}: {} connections of this user are open, the limit",
                                uid, of_user));
        return nullptr;
    }
    ++of_user;
    ++open_total_;
    // A reply or push that cannot be written within the frame time-out fails and ends the connection.
    const timeval send_timeout = to_timeval(options_.frame_timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    auto connection = std::make_shared<Connection>();
    connection->fd = std::move(fd);
    connection->peer = IpcPeer{credentials->pid, uid};
    connections_.push_back(connection);
    return connection;
}

void EppIpcService::log_refusal(const std::string& line) {
    std::uint64_t held_back = 0;
    if (!refusal_log_.allow(&held_back)) {
        return;
    }
    auto logger = get_logger(kLoggerName);
    if (held_back > 0) {
        SPDLOG_LOGGER_WARN(logger, "{} more refused GUI connections were not logged", held_back);
    }
    SPDLOG_LOGGER_WARN(logger, "{}", line);
}

void EppIpcService::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->reader_done.load()) {
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<GuiUserAuthoriser> EppIpcService::current_authoriser() const {
    std::lock_guard lock(mu_);
    return authoriser_;
}

bool EppIpcService::validate(int fd, pid_t pid) const {
    if (options_.validator) {
        return options_.validator(fd, pid);
    }
    static const IpcPeerValidator gui_validator = make_gui_peer_validator(GuiPeerCheckOptions{});
    return gui_validator(fd, pid);
}

void EppIpcService::serve(const std::shared_ptr<Connection>& connection) {
    auto logger = get_logger(kLoggerName);
    const int fd = connection->fd.get();
    const IpcPeer peer = connection->peer;
    const auto finish = [&] {
        {
            std::lock_guard lock(mu_);
            --open_total_;
            if (auto it = open_by_uid_.find(peer.uid); it != open_by_uid_.end() && --it->second == 0) {
                open_by_uid_.erase(it);
            }
        }
        connection->reader_done = true;
    };
    if (!validate(fd, peer.pid)) {
        close_connection(connection);
        finish();
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            connection->reader_done = true;
            return;
        }
        {
            std::lock_guard connection_lock(connection->mu);
            connection->validated = true;
        }
        // From now on the newest open connection receives the pushes; older ones are still answered.
    }
    SPDLOG_LOGGER_INFO(logger, "Accepted GUI connection from pid {} (uid {})", peer.pid, peer.uid);

    for (;;) {
        auto read = os::read_frame(fd, options_.max_frame_body, options_.frame_timeout);
        if (read.status == os::FrameReadStatus::TooLarge) {
            SPDLOG_LOGGER_WARN(logger, "Closing GUI connection: frame over {} bytes", options_.max_frame_body);
            break;
        }
        if (read.status == os::FrameReadStatus::Malformed) {
            SPDLOG_LOGGER_WARN(logger, "Closing GUI connection: malformed frame");
            break;
        }
        if (read.status == os::FrameReadStatus::TimedOut) {
            SPDLOG_LOGGER_WARN(logger, "Closing GUI connection: a frame did not complete within {} ms",
                               options_.frame_timeout.count());
            break;
        }
        if (read.status != os::FrameReadStatus::Ok) {
            break;
        }
        if (read.frame.kind == os::FrameKind::Request) {
            // Trusted at accept for the user it came from, and only for as long as that user may use the GUI.
            if (!current_authoriser()->authorised(peer.uid)) {
                if (close_connection(connection)) {
                    SPDLOG_LOGGER_WARN(logger,
                                       "Refused a GUI request from uid {} (pid {}) and closed its connection: the "
                                       "user is no longer at the console",
                                       peer.uid, peer.pid);
                }
                break;
            }
            answer(connection, std::move(read.frame));
        } else if (read.frame.kind == os::FrameKind::PushReply) {
            IpcPushCompletion completion;
            {
                std::lock_guard lock(connection->mu);
                auto it = connection->unanswered.find(read.frame.id);
                if (it != connection->unanswered.end()) {
                    completion = std::move(it->second.completion);
                    connection->unanswered.erase(it);
                }
            }
            if (completion) completion(std::move(read.frame.body));
        } else {
            SPDLOG_LOGGER_WARN(logger, "Closing GUI connection: a client may not send frame kind {}",
                               static_cast<int>(read.frame.kind));
            break;
        }
    }
    close_connection(connection);
    SPDLOG_LOGGER_INFO(logger, "listener: invalidationHandler");
    // A writer ends by itself now that the connection is closed.
    finish();
}

void EppIpcService::answer(const std::shared_ptr<Connection>& connection, os::Frame request) {
    std::shared_ptr<HandlerSlot> slot;
    {
        std::lock_guard lock(mu_);
        slot = handler_;
        if (slot) ++handler_in_flight_[slot->token];
    }
    std::optional<IpcBytes> reply;
    if (slot) {
        try {
            reply = slot->handler(request.body, connection->peer);
        } catch (const std::exception& error) {
            reply.reset();
            SPDLOG_LOGGER_ERROR(get_logger(kLoggerName), "GUI request handler failed: {}", error.what());
        } catch (...) {
            reply.reset();
            SPDLOG_LOGGER_ERROR(get_logger(kLoggerName), "GUI request handler failed");
        }
        const std::uint64_t token = slot->token;
        // The handler may hold its task's state: release it before a waiting remove_message_handler goes on.
        slot.reset();
        {
            std::lock_guard lock(mu_);
            --handler_in_flight_[token];
        }
        handler_idle_.notify_all();
    }
    bool written = false;
    {
        std::lock_guard lock(connection->write_mu);
        written = os::write_frame(connection->fd.get(), os::Frame{os::FrameKind::Reply, request.id, std::move(reply)});
    }
    if (!written) {
        close_connection(connection);
    }
}

void EppIpcService::write_loop(const std::shared_ptr<Connection>& connection) {
    for (;;) {
        os::Frame frame;
        {
            std::unique_lock lock(connection->mu);
            connection->cv.wait(lock, [&] { return connection->closed || !connection->unwritten.empty(); });
            if (connection->closed) {
                return;
            }
            const std::uint64_t id = connection->unwritten.front();
            connection->unwritten.pop_front();
            // Kept until answered: a copy goes out.
            frame = os::Frame{os::FrameKind::Push, id, connection->unanswered.at(id).message};
        }
        bool written = false;
        {
            std::lock_guard lock(connection->write_mu);
            written = os::write_frame(connection->fd.get(), frame);
        }
        if (!written) {
            close_connection(connection);
            return;
        }
    }
}

bool EppIpcService::close_connection(const std::shared_ptr<Connection>& connection) {
    std::map<std::uint64_t, PendingPush> unanswered;
    {
        std::lock_guard lock(connection->mu);
        if (connection->closed) {
            return false;
        }
        connection->closed = true;
        unanswered.swap(connection->unanswered);
        connection->unwritten.clear();
    }
    connection->cv.notify_all();
    // Wakes the reader and a blocked writer; the descriptor itself closes with the connection object.
    ::shutdown(connection->fd.get(), SHUT_RDWR);
    bool stopping = false;
    {
        std::lock_guard lock(mu_);
        stopping = stopping_;
    }
    if (stopping || unanswered.empty()) {
        for (auto& [id, push] : unanswered) {
            if (push.completion) push.completion(std::nullopt);
        }
        return true;
    }
    // The next GUI gets what this one left unanswered, in order; none left: each completes with none.
    std::size_t handed_on = 0;
    for (auto& [id, push] : unanswered) {
        if (push_to_client(std::move(push.message), std::move(push.completion)) == IpcPushOutcome::Queued) {
            ++handed_on;
        }
    }
    SPDLOG_LOGGER_INFO(get_logger(kLoggerName),
                       "A GUI connection of uid {} (pid {}) closed with {} push(es) unanswered; {} handed to the "
                       "next GUI",
                       connection->peer.uid, connection->peer.pid, unanswered.size(), handed_on);
    return true;
}

}  // namespace zelk
