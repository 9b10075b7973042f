#pragma once

// The daemon's end of the GUI channel: a Unix domain socket that accepts validated GUI processes, hands every
// request to one installed handler and answers in request order per connection, and pushes messages to the newest
// connection still open. The bytes are opaque here (serialized protocol messages).
//
// Who may connect: root and the user at the console (GuiUserAuthoriser), by the uid the kernel reports at accept;
// any other connection is closed before a frame is read. The peer check (the code signature) comes on top. A
// connection whose user leaves the console is closed: at its next request, at the next push, or by the sweep.
// What a connection may cost: a bounded number of connections overall and per user, a frame that has begun must
// complete within the frame time-out, and a body is read as it arrives.

#include "core/clock.h"
#include "core/error.h"
#include "gui/gui_user_authoriser.h"
#include "gui/log_rate_limit.h"
#include "os/concurrent_queue.h"
#include "os/ipc_frame.h"
#include "os/unix_socket.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk {

// The service's name; its socket is this name in the run-time socket folder.
inline constexpr std::string_view kIpcServiceName = "com.zelknetworks.mac.client.epp.daemon";

// The socket of the service: <run dir>/<service name>.
std::filesystem::path ipc_service_socket_path();

using IpcBytes = std::string;
// The validated process at the other end of a connection.
struct IpcPeer {
    pid_t pid = 0;
    uid_t uid = 0;
};
// Request bytes (none for a nil request) to reply bytes (none for a nil reply).
using IpcMessageHandler =
    std::function<std::optional<IpcBytes>(const std::optional<IpcBytes>& request, const IpcPeer& peer)>;
// The GUI's answer to a push; none when the GUI sent nil, the push failed or the connection went away.
using IpcPushCompletion = std::function<void(std::optional<IpcBytes> reply)>;
// Decides on a new connection from its socket and the peer's pid; refusals are the validator's to log.
using IpcPeerValidator = std::function<bool(int fd, pid_t pid)>;

enum class IpcPushOutcome { Queued, NoClient, QueueFull };

inline constexpr std::size_t kDefaultMaxGuiConnections = 32;
inline constexpr std::size_t kDefaultMaxGuiConnectionsPerUser = 8;
inline constexpr std::chrono::milliseconds kDefaultGuiFrameTimeout{10'000};

struct IpcServiceOptions {
    // Empty: ipc_service_socket_path() at start.
    std::filesystem::path socket_path;
    // Empty: the GUI peer check with the GUI's code-signing trust.
    IpcPeerValidator validator;
    std::size_t max_frame_body = os::kDefaultMaxFrameBody;
    // Pushes a connection has not answered yet, written or waiting to be; a push beyond this goes to an older
    // connection, or is refused at once.
    std::size_t push_queue_capacity = 64;
    // Empty: nobody is at the console, only root may connect (set_console_user_source installs the daemon's).
    ConsoleUserSource console_user;
    // Open connections, those still being checked included. Real use is one GUI per session plus short
    // command-line calls: a few per user.
    std::size_t max_connections = kDefaultMaxGuiConnections;
    std::size_t max_connections_per_user = kDefaultMaxGuiConnectionsPerUser;
    // How long a frame that has begun may take to complete, and a reply or push to be written.
    std::chrono::milliseconds frame_timeout = kDefaultGuiFrameTimeout;
    // Refusals logged per minute; the rest are counted.
    std::size_t refusals_logged_per_minute = 10;
    std::shared_ptr<const IClock> clock = SystemClock::instance();
};

class EppIpcService {
public:
    // The process-wide instance, created on first use and kept until the process ends, across warm resets.
    static EppIpcService& shared();

    explicit EppIpcService(IpcServiceOptions options = {});
    // Closes the listener and every connection; pending pushes complete with none.
    ~EppIpcService();
    EppIpcService(const EppIpcService&) = delete;
    EppIpcService& operator=(const EppIpcService&) = delete;

    // Listens on the socket. Once listening, later calls do nothing (one socket for the life of the service);
    // after a failure the next call tries again. A failure is logged here too, since the GUI channel's task
    // goes on without the socket.
    Result<void> start();
    bool is_listening() const;
    std::filesystem::path socket_path() const;

    // Replaces the reading of the console user; root stays authorised whatever it answers.
    void set_console_user_source(ConsoleUserSource source);

    // Installs the one request handler (replacing any other) and answers a token for removing it.
    std::uint64_t set_message_handler(IpcMessageHandler handler);
    // Removes the handler installed under `token`, if it is still the installed one, and waits until the
    // requests that are running it have finished. Must not be called from inside a handler.
    void remove_message_handler(std::uint64_t token);
    bool has_message_handler() const;

    // Queues the bytes for the newest open connection whose user is authorised now and whose queue has room,
    // without waiting; connections passed over because their user left the console are closed. False (and the
    // completion called with none) when no such GUI is connected or every queue is full. True means queued, not
    // delivered: the completion runs later with the GUI's reply. A connection that closes without answering hands
    // the push to the next such GUI, and the completion runs with none when there is none (or the service stops).
    // Each completion runs exactly once.
    bool send_message_to_client(IpcBytes message, IpcPushCompletion completion);
    // The same, telling why a push was not queued: a GUI whose queue is full may take it a little later.
    IpcPushOutcome push_to_client(IpcBytes message, IpcPushCompletion completion);

    // Validated connections still open.
    std::size_t connection_count() const;

    // Closes every open connection whose user is no longer authorised (each logged); how many. The periodic sweep
    // that ends idle connections of a user who left the console.
    std::size_t close_unauthorised_connections();

private:
    struct Connection;
    struct HandlerSlot;
    struct PendingPush;

    // Waits for connections and serves each one it admits on this thread; run by one thread or more.
    void accept_loop(int listen_fd);
    void serve(const std::shared_ptr<Connection>& connection);
    void write_loop(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection, os::Frame request);
    // Whether this call closed it (false: it was closed already).
    bool close_connection(const std::shared_ptr<Connection>& connection);
    void reap_finished();
    // Validated, open connections, the newest first; `authoriser` (if given) gets the authoriser of that moment.
    std::vector<std::shared_ptr<Connection>> open_connections_newest_first(
        std::shared_ptr<GuiUserAuthoriser>* authoriser) const;
    // Open connections whose user is authorised now, the newest first; the others are closed on the way.
    std::vector<std::shared_ptr<Connection>> push_targets();
    bool close_for_lost_authorisation(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<GuiUserAuthoriser> current_authoriser() const;
    bool validate(int fd, pid_t pid) const;
    // Admits an accepted connection or closes it with a (rate-limited) log line (and answers none); under mu_.
    std::shared_ptr<Connection> admit(os::UniqueFd fd, const std::optional<os::PeerCredentials>& credentials,
                                      bool authorised);
    void log_refusal(const std::string& line);

    IpcServiceOptions options_;

    mutable std::mutex start_mu_;
    bool listening_ = false;
    os::UniqueFd listener_;
    std::filesystem::path path_;

    // Guards the handler and the connection list (in accept order).
    mutable std::mutex mu_;
    std::condition_variable handler_idle_;
    std::shared_ptr<HandlerSlot> handler_;
    std::uint64_t next_handler_token_ = 1;
    std::unordered_map<std::uint64_t, int> handler_in_flight_;
    std::list<std::shared_ptr<Connection>> connections_;
    bool stopping_ = false;
    std::shared_ptr<GuiUserAuthoriser> authoriser_;
    // Connections admitted and not yet ended, overall and by uid.
    std::size_t open_total_ = 0;
    std::unordered_map<uid_t, std::size_t> open_by_uid_;
    // Threads waiting for a connection (or about to); at least one while listening.
    std::size_t acceptors_ = 0;

    LogRateLimit refusal_log_;
    // Runs the acceptors, each serving the connections it accepts, and the writers of pushes; reset first on
    // destruction, which waits for them.
    std::unique_ptr<os::ConcurrentQueue> connection_threads_;
};

}  // namespace zelk
