#pragma once

// The GUI's end of the GUI channel: connects to the daemon's socket on the first send, sends requests and
// hands the replies back, takes the daemon's pushes, and publishes whether the connection works.

#include "core/error.h"
#include "gui/ipc_service.h"
#include "os/unix_socket.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zelk {

class EppIpcClient {
public:
    using ReplyCompletion = std::function<void(std::optional<IpcBytes> reply)>;
    // True when the push was taken (shown, or kept to be answered): only those are answered. The daemon hands a
    // push left unanswered to another GUI once this connection closes.
    using PushHandler = std::function<bool(const std::optional<IpcBytes>& message)>;
    using ValidityObserver = std::function<void(bool valid)>;

    static EppIpcClient& shared();

    // Empty path: ipc_service_socket_path().
    explicit EppIpcClient(std::filesystem::path socket_path = {},
                          std::size_t max_frame_body = os::kDefaultMaxFrameBody);
    ~EppIpcClient();
    EppIpcClient(const EppIpcClient&) = delete;
    EppIpcClient& operator=(const EppIpcClient&) = delete;

    // Connects when needed and sends. The completion runs on the client's reader thread with the reply, or
    // never when the channel fails (no daemon, peer refused, connection lost).
    void send_message_to_agent(IpcBytes request, ReplyCompletion completion);

    // Pushes run the handler on the reader thread; those it takes are then answered with nil.
    void set_message_handler(PushHandler handler);

    bool connection_is_valid() const;
    // How the last attempt to connect ended: failed with the system's reason and its errno as the code (ENOENT:
    // no socket, ECONNREFUSED: nothing listens, EACCES: not allowed to reach it) until a connection is made, fine
    // before any attempt. Tells "not running" apart from a connection that was closed unanswered.
    Result<void> last_connect() const;
    // Every value set is published, also an unchanged one; only changes are logged.
    void observe_connection_validity(ValidityObserver observer);

private:
    struct Connection;

    // The live connection, made when missing; none when the daemon cannot be reached.
    std::shared_ptr<Connection> get_or_create_connection();
    void read_loop(const std::shared_ptr<Connection>& connection);
    void invalidate(const std::shared_ptr<Connection>& connection);
    void set_connection_valid(bool valid);

    const std::filesystem::path socket_path_;
    const std::size_t max_frame_body_;

    mutable std::mutex mu_;
    std::shared_ptr<Connection> connection_;
    std::vector<std::shared_ptr<Connection>> retired_;
    PushHandler push_handler_;
    std::vector<ValidityObserver> observers_;
    bool connection_is_valid_ = false;
    Result<void> last_connect_;
    std::uint64_t next_request_id_ = 1;
};

}  // namespace zelk
