/*
 * Decides whether a uid may use the GUI channel by comparing it with the console user's, which
 * comes from a replaceable source and is kept for kRefresh. The functions at the end build such a
 * source from a user name.
 */
#include "gui/gui_user_authoriser.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace zelk {

GuiUserAuthoriser::GuiUserAuthoriser(ConsoleUserSource source, std::shared_ptr<const IClock> clock)
    : source_(std::move(source)), clock_(clock ? std::move(clock) : SystemClock::instance()) {}

std::optional<uid_t> GuiUserAuthoriser::console_uid() {
    if (!source_) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    const auto now = clock_->steady_now();
    // Each connection and each push asks: a burst reads the console user once.
    if (!read_at_ || now - *read_at_ >= kRefresh) {
        // Read under the lock, so callers arriving together share one reading. An empty result is
        // kept for the same time as a uid.
        console_uid_ = source_();
        read_at_ = now;
    }
    return console_uid_;
}

bool GuiUserAuthoriser::authorised(uid_t uid) {
    if (uid == 0) {
        return true;
    }
    const auto console = console_uid();
    return console && *console == uid;
}

std::optional<uid_t> uid_of_user(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, hence both
    // checks.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

ConsoleUserSource console_user_by_name(std::function<std::optional<std::string>()> name_reader) {
    return [reader = std::move(name_reader)]() -> std::optional<uid_t> {
        const auto name = reader ? reader() : std::nullopt;
        return name ? uid_of_user(*name) : std::nullopt;
    };
}

}  // namespace zelk
