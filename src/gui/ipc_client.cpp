/*
 * Sends requests over one socket connection and matches the replies to them by id on a reader
 * thread. A send takes the live connection or makes one, registers its completion, writes the
 * frame and starts the reader if none runs yet. The reader runs completions and the push handler
 * until a read or write fails, and then invalidates the connection, so that the next send makes a
 * new one. The client's lock guards the shared state and is released before callbacks run, since
 * they may call back into the client; a separate lock for each connection keeps written frames
 * whole.
 */
#include "gui/ipc_client.h"

#include "core/logging.h"
#include "os/ipc_frame.h"

#include <spdlog/spdlog.h>

#include <sys/socket.h>

namespace zelk {

namespace {
// The client whose reader runs on this thread, if any.
thread_local const EppIpcClient* t_reader_of = nullptr;
}  // namespace

struct EppIpcClient::Connection {
    os::UniqueFd fd;
    std::thread reader;
    std::mutex write_mu;
    // Under the client's lock.
    std::unordered_map<std::uint64_t, ReplyCompletion> pending;
    // Set once, by invalidate, and never cleared: a lost connection is replaced, not revived.
    bool dead = false;
};

EppIpcClient& EppIpcClient::shared() {
    // Never deleted, so no destructor has to join a reader while the process exits.
    static EppIpcClient* instance = new EppIpcClient();
    return *instance;
}

EppIpcClient::EppIpcClient(std::filesystem::path socket_path, std::size_t max_frame_body)
    : socket_path_(socket_path.empty() ? ipc_service_socket_path() : std::move(socket_path)),
      max_frame_body_(max_frame_body) {}

EppIpcClient::~EppIpcClient() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mu_);
        // Taken out under the lock but joined without it, because a reader on its way out takes
        // the lock in invalidate.
        all.swap(retired_);
        if (connection_) all.push_back(std::exchange(connection_, nullptr));
    }
    // Shutting the sockets down wakes readers blocked in a read; without it the joins below could
    // wait for as long as the daemon stays silent.
    for (auto& connection : all) {
        ::shutdown(connection->fd.get(), SHUT_RDWR);
    }
    for (auto& connection : all) {
        if (connection->reader.joinable() && connection->reader.get_id() != std::this_thread::get_id()) {
            connection->reader.join();
        } else if (connection->reader.joinable()) {
            connection->reader.detach();
        }
    }
}

void EppIpcClient::set_message_handler(PushHandler handler) {
    std::lock_guard lock(mu_);
    push_handler_ = std::move(handler);
}

bool EppIpcClient::connection_is_valid() const {
    std::lock_guard lock(mu_);
    return connection_is_valid_;
}

Result<void> EppIpcClient::last_connect() const {
    std::lock_guard lock(mu_);
    return last_connect_;
}

void EppIpcClient::observe_connection_validity(ValidityObserver observer) {
    std::lock_guard lock(mu_);
    observers_.push_back(std::move(observer));
}

void EppIpcClient::set_connection_valid(bool valid) {
    std::vector<ValidityObserver> observers;
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        changed = connection_is_valid_ != valid;
        connection_is_valid_ = valid;
        // Copied so that observers run without the lock and may ask the client for its state.
        observers = observers_;
    }
    if (changed) {
        auto logger = get_logger("gui-comm");
        if (valid) {
            SPDLOG_LOGGER_INFO(logger, "XPC connection to EPP agent became valid");
        } else {
            SPDLOG_LOGGER_ERROR(logger, "XPC connection to EPP agent became invalid");
        }
    }
    for (const auto& observer : observers) {
        observer(valid);
    }
}

std::shared_ptr<EppIpcClient::Connection> EppIpcClient::get_or_create_connection() {
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard lock(mu_);
        if (connection_) {
            return connection_;
        }
        // Readers of earlier connections have ended or are ending; they are joined below, outside the lock that
        // an ending reader still takes. A reader thread (a completion or handler sending) joins none: two ending
        // readers must never wait for each other.
        if (t_reader_of != this) {
            finished.swap(retired_);
        }
    }
    for (auto& old : finished) {
        if (old->reader.joinable()) old->reader.join();
    }
    {
        std::lock_guard lock(mu_);
        if (connection_) {
            // Another sender connected meanwhile.
            return connection_;
        }
        std::string error;
        int error_number = 0;
        // Connecting under the lock keeps two senders from making a connection each: the second
        // waits and then finds the first one's.
        os::UniqueFd fd = os::connect_unix(socket_path_, &error, &error_number);
        if (fd) {
            last_connect_ = {};
            connection = std::make_shared<Connection>();
            connection->fd = std::move(fd);
            connection_ = connection;
            return connection;
        }
        last_connect_ = fail(error, std::error_code(error_number, std::generic_category()));
        // Still true only if a reply came earlier, so a daemon that was never reached is not
        // logged here on each attempt.
        if (connection_is_valid_) {
            SPDLOG_LOGGER_ERROR(get_logger("gui-comm"), "Failed to initialize remote object proxy, error: {}", error);
        }
    }
    set_connection_valid(false);
    return nullptr;
}

void EppIpcClient::send_message_to_agent(IpcBytes request, ReplyCompletion completion) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        id = next_request_id_++;
    }
    // Ready before connecting: the request follows the connection at once, so the daemon finds it there.
    const std::string frame = os::encode_frame(os::Frame{os::FrameKind::Request, id, std::move(request)});
    auto connection = get_or_create_connection();
    if (!connection) {
        return;
    }
    {
        // The check and the registration share one hold of the lock. Either invalidate has already
        // marked the connection and the send gives up, or it comes later and clears this
        // completion with the others.
        std::lock_guard lock(mu_);
        if (connection->dead) {
            return;
        }
        // Registered before the frame is written: a reader already running could otherwise meet
        // the reply first and find no completion for it.
        connection->pending.emplace(id, std::move(completion));
    }
    bool written = false;
    {
        // Senders and the reader's answers to pushes write to the same socket; the lock keeps
        // their frames from mixing.
        std::lock_guard lock(connection->write_mu);
        written = os::write_all(connection->fd.get(), frame.data(), frame.size());
    }
    if (!written) {
        invalidate(connection);
        return;
    }
    // The reader starts after the first request is out; the reply waits in the socket until it reads.
    std::lock_guard lock(mu_);
    // Two first senders may both get here, and the lock lets one of them start the reader. A dead
    // connection gets none, since it may already have been taken from retired_ and nobody would
    // join the thread.
    if (!connection->dead && !connection->reader.joinable()) {
        connection->reader = std::thread([this, connection] { read_loop(connection); });
    }
}

void EppIpcClient::read_loop(const std::shared_ptr<Connection>& connection) {
    t_reader_of = this;
    for (;;) {
        auto read = os::read_frame(connection->fd.get(), max_frame_body_);
        if (read.status != os::FrameReadStatus::Ok) {
            break;
        }
        if (read.frame.kind == os::FrameKind::Reply) {
            ReplyCompletion completion;
            {
                std::lock_guard lock(mu_);
                auto it = connection->pending.find(read.frame.id);
                // A reply with an unknown id finds no completion and is dropped, but it still
                // proves that the connection works.
                if (it != connection->pending.end()) {
                    completion = std::move(it->second);
                    connection->pending.erase(it);
                }
            }
            // Before the completion, so that whoever it wakes already sees the connection as
            // valid.
            set_connection_valid(true);
            if (completion) completion(std::move(read.frame.body));
        } else if (read.frame.kind == os::FrameKind::Push) {
            PushHandler handler;
            {
                std::lock_guard lock(mu_);
                handler = push_handler_;
            }
            if (!handler || !handler(read.frame.body)) {
                continue;
            }
            bool written = false;
            {
                std::lock_guard lock(connection->write_mu);
                written = os::write_frame(connection->fd.get(),
                                          os::Frame{os::FrameKind::PushReply, read.frame.id, std::nullopt});
            }
            if (!written) break;
        } else {
            // The daemon has no other kind of frame to send here, so one ends the connection.
            break;
        }
    }
    invalidate(connection);
}

void EppIpcClient::invalidate(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard lock(mu_);
        // The writer and the reader can both notice the same loss; the first one does the work,
        // and the connection is retired once.
        if (connection->dead) {
            return;
        }
        connection->dead = true;
        // A failed channel never calls the completions of its requests.
        connection->pending.clear();
        if (connection_ == connection) {
            connection_.reset();
        }
        // Kept instead of joined, because the reader itself may be the caller and cannot join its
        // own thread. A later send or the destructor does it.
        retired_.push_back(connection);
    }
    ::shutdown(connection->fd.get(), SHUT_RDWR);
    set_connection_valid(false);
}

}  // namespace zelk
