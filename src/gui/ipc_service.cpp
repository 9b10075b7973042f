#include "gui/ipc_service.h"

#include "core/logging.h"
#include "core/paths.h"
#include "gui/gui_peer_validator.h"
#include "os/service_notify.h"

#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <deque>
#include <exception>
#include <utility>
#include <vector>

namespace zelk {

namespace {
constexpr const char* kLoggerName = "gui-comm";
// GUI processes run as the console user, the daemon as root: everyone may connect, the peer check decides.
constexpr mode_t kSocketMode = 0666;
constexpr std::filesystem::perms kSocketDirPerms =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
}  // namespace

std::filesystem::path ipc_service_socket_path() { return get_run_dir() / std::string(kIpcServiceName); }

struct EppIpcService::HandlerSlot {
    std::uint64_t token = 0;
    IpcMessageHandler handler;
};

struct EppIpcService::Connection {
    os::UniqueFd fd;
    IpcPeer peer;
    std::thread reader;
    std::thread writer;
    std::atomic<bool> reader_done{false};
    bool validated = false;  // under the service's lock

    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::uint64_t next_push_id = 1;
    std::deque<os::Frame> pushes;
    std::unordered_map<std::uint64_t, IpcPushCompletion> completions;

    // Replies (reader thread) and pushes (writer thread) go out whole, one at a time.
    std::mutex write_mu;
};

EppIpcService& EppIpcService::shared() {
    // Never destroyed: a warm reset builds new tasks, the service stays.
    static EppIpcService* instance = new EppIpcService();
    return *instance;
}

EppIpcService::EppIpcService(IpcServiceOptions options) : options_(std::move(options)) {}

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
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
        current_.reset();
    }
    for (auto& connection : connections) {
        close_connection(connection);
    }
    for (auto& connection : connections) {
        if (connection->reader.joinable()) {
            connection->reader.join();
        }
    }
    std::lock_guard lock(start_mu_);
    if (listening_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

bool EppIpcService::start() {
    std::lock_guard lock(start_mu_);
    if (listening_) {
        return true;
    }
    auto logger = get_logger(kLoggerName);
    try {
        path_ = options_.socket_path.empty() ? ipc_service_socket_path() : options_.socket_path;
        const auto dir = path_.parent_path();
        create_private_directories(dir);
        std::filesystem::permissions(dir, kSocketDirPerms);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to prepare the IPC socket folder: {}", error.what());
        return false;
    }
    std::string error;
    listener_ = os::listen_unix(path_, kSocketMode, &error);
    if (!listener_) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to listen on {}: {}", path_.string(), error);
        return false;
    }
    listening_ = true;
    accept_thread_ = std::thread([this] { accept_loop(); });
    SPDLOG_LOGGER_INFO(logger, "IPC service listening on {}", path_.string());
    // The GUI can reach the daemon from now on: a service manager waiting for that (Type=notify) may go on.
    os::notify_service_manager("READY=1\nSTATUS=Listening on " + path_.string());
    return true;
}

bool EppIpcService::is_listening() const {
    std::lock_guard lock(start_mu_);
    return listening_;
}

std::filesystem::path EppIpcService::socket_path() const {
    std::lock_guard lock(start_mu_);
    return path_;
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
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mu_);
        connection = current_;
    }
    bool queued = false;
    if (connection) {
        std::lock_guard lock(connection->mu);
        if (!connection->closed && connection->pushes.size() < options_.push_queue_capacity) {
            const std::uint64_t id = connection->next_push_id++;
            connection->pushes.push_back(os::Frame{os::FrameKind::Push, id, std::move(message)});
            connection->completions.emplace(id, std::move(completion));
            queued = true;
        }
    }
    if (!queued) {
        if (completion) completion(std::nullopt);
        return false;
    }
    connection->cv.notify_all();
    return true;
}

void EppIpcService::accept_loop() {
    const int listen_fd = listener_.get();
    for (;;) {
        os::UniqueFd fd = os::accept_unix(listen_fd);
        std::lock_guard lock(mu_);
        if (stopping_ || !fd) {
            return;
        }
        reap_finished();
        auto connection = std::make_shared<Connection>();
        connection->fd = std::move(fd);
        connections_.push_back(connection);
        // The peer check and the requests run on the connection's own thread, so a slow peer holds up no other.
        connection->reader = std::thread([this, connection] { serve(connection); });
    }
}

void EppIpcService::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->reader_done.load()) {
            (*it)->reader.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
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
    const auto peer = os::peer_credentials(fd);
    if (!peer || !validate(fd, peer->pid)) {
        if (!peer) {
            SPDLOG_LOGGER_ERROR(logger, "Failed validation: the peer's credentials are unavailable");
        }
        close_connection(connection);
        connection->reader_done = true;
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
        // The newest accepted connection receives the pushes; older ones are still answered.
        connection->peer = IpcPeer{peer->pid, peer->uid};
        current_ = connection;
        connection->writer = std::thread([this, connection] { write_loop(connection); });
    }
    SPDLOG_LOGGER_INFO(logger, "Accepted GUI connection from pid {}", peer->pid);

    for (;;) {
        auto read = os::read_frame(fd, options_.max_frame_body);
        if (read.status == os::FrameReadStatus::TooLarge) {
            SPDLOG_LOGGER_WARN(logger, "Closing GUI connection: frame over {} bytes", options_.max_frame_body);
            break;
        }
        if (read.status == os::FrameReadStatus::Malformed) {
            SPDLOG_LOGGER_WARN(logger, "Closing GUI connection: malformed frame");
            break;
        }
        if (read.status != os::FrameReadStatus::Ok) {
            break;
        }
        if (read.frame.kind == os::FrameKind::Request) {
            answer(connection, std::move(read.frame));
        } else if (read.frame.kind == os::FrameKind::PushReply) {
            IpcPushCompletion completion;
            {
                std::lock_guard lock(connection->mu);
                auto it = connection->completions.find(read.frame.id);
                if (it != connection->completions.end()) {
                    completion = std::move(it->second);
                    connection->completions.erase(it);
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
    if (connection->writer.joinable()) {
        connection->writer.join();
    }
    connection->reader_done = true;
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
            connection->cv.wait(lock, [&] { return connection->closed || !connection->pushes.empty(); });
            if (connection->closed) {
                return;
            }
            frame = std::move(connection->pushes.front());
            connection->pushes.pop_front();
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

void EppIpcService::close_connection(const std::shared_ptr<Connection>& connection) {
    std::unordered_map<std::uint64_t, IpcPushCompletion> completions;
    {
        std::lock_guard lock(connection->mu);
        if (connection->closed) {
            return;
        }
        connection->closed = true;
        completions.swap(connection->completions);
        connection->pushes.clear();
    }
    connection->cv.notify_all();
    // Wakes the reader and a blocked writer; the descriptor itself closes with the connection object.
    ::shutdown(connection->fd.get(), SHUT_RDWR);
    {
        std::lock_guard lock(mu_);
        // Only this connection's own end stops the pushes: a newer GUI stays the target.
        if (current_ == connection) {
            current_.reset();
        }
    }
    for (auto& [id, completion] : completions) {
        if (completion) completion(std::nullopt);
    }
}

}  // namespace zelk
