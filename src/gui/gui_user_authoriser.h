#pragma once

// Who may use the GUI channel: root and the user at the machine's console. On Linux a process can be taken over by
// code of the same user (a preloaded library, ptrace, an exec after connecting), so a code signature proves little
// about who holds a socket: a command counts as coming from the user the kernel reports for the connection,
// whatever program sent it. The signature check stays on top of this rule.

#include "core/clock.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelk {

// The uid of the user at the console now; nothing when nobody is logged in there.
using ConsoleUserSource = std::function<std::optional<uid_t>()>;

class GuiUserAuthoriser {
public:
    // The console user is read again when this much time has passed since the last reading.
    static constexpr std::chrono::seconds kRefresh{1};

    // An empty source: nobody is at the console (only root is authorised).
    explicit GuiUserAuthoriser(ConsoleUserSource source = {},
                               std::shared_ptr<const IClock> clock = SystemClock::instance());

    // Root, or the console user. Thread-safe.
    bool authorised(uid_t uid);
    std::optional<uid_t> console_uid();

private:
    const ConsoleUserSource source_;
    const std::shared_ptr<const IClock> clock_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
    std::optional<uid_t> console_uid_;
};

// The uid of a user name from the user database; nothing for an unknown name.
std::optional<uid_t> uid_of_user(const std::string& name);

// A source over a reader of the console user's name (the daemon's own reading of it, or a test's).
ConsoleUserSource console_user_by_name(std::function<std::optional<std::string>()> name_reader);

}  // namespace zelk
