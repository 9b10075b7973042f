#pragma once

// The GUI program's conversation with the daemon: requests and their replies, the daemon's pushes (each shown
// once and then forgotten, so a GUI that runs for months holds no more of them than it waits for), and the answer
// to the daemon's request for the program's log archive.

#include "gui/gui_program_log.h"
#include "gui/ipc_client.h"

#include "ipc.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zelk {

enum class GuiCallFailure { not_running, refused, no_answer };

// A request of the GUI stamped with the current time, as the daemon expects.
proto::ipc::ClientToService make_gui_request(proto::ipc::ClientToService::Commands cmd);

class GuiSession {
public:
    using PushPrinter = std::function<void(const proto::ipc::ServiceToClient&)>;
    using StopFlag = std::function<bool()>;

    // At most this many pushes of an awaited command, and of requests for the log archive, are held at a time
    // (the daemon keeps two such requests open at most).
    static constexpr std::size_t kMaxHeldPushes = 8;
    static constexpr std::size_t kMaxHeldLogRequests = 4;

    struct Options {
        std::filesystem::path socket;  // empty: the daemon's socket
        std::chrono::milliseconds reply_timeout{10'000};
        PushPrinter printer;  // every push taken, as it arrives
        // A watch takes every push. Otherwise only the awaited pushes (expect_push) are taken, and the daemon's
        // requests for the log archive once something is awaited; the others stay unanswered, and the daemon hands
        // them to another GUI when this one closes.
        bool takes_every_push = false;
        StopFlag stopped;     // ends a wait early (an interrupt)
        GuiProgramLog* log = nullptr;
    };

    explicit GuiSession(Options options);
    ~GuiSession();
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;

    // The reply (none when the daemon answered without a body), or why there is none.
    std::expected<std::optional<proto::ipc::ServiceToClient>, GuiCallFailure> call(
        const proto::ipc::ClientToService& request);

    // From now on pushes with this command are held for wait_push; others are only printed.
    void expect_push(proto::ipc::ServiceToClient::Commands cmd);
    // Waits for a held push with the command, answering the daemon's requests for the logs meanwhile; nothing on
    // time-out, stop or a lost connection.
    std::optional<proto::ipc::ServiceToClient> wait_push(proto::ipc::ServiceToClient::Commands cmd,
                                                         std::chrono::milliseconds limit);

    bool connection_is_valid() const;
    // How the last attempt to reach the daemon's socket ended (EppIpcClient::last_connect).
    Result<void> last_connect() const;
    // Pushes and log requests held now (bounded whatever the daemon sends).
    std::size_t held() const;

private:
    // Whether the push was taken.
    bool on_push(const std::optional<std::string>& bytes);
    // Hands the daemon the path of a fresh archive of this program's log, or an empty path when there is none.
    void answer_log_request(bool from_gui);
    bool stopped() const { return options_.stopped && options_.stopped(); }

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<proto::ipc::ServiceToClient::Commands> awaited_;
    std::deque<proto::ipc::ServiceToClient> held_pushes_;
    std::deque<bool> log_requests_;  // from_gui of each request for the logs not answered yet
    bool failed_ = false;
    // Last: its threads, which call back into the members above, end first.
    std::unique_ptr<EppIpcClient> client_;
};

}  // namespace zelk
