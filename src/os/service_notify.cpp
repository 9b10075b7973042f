#include "os/service_notify.h"

#include "os/unix_socket.h"

#include <sys/socket.h>

#include <cstdlib>

namespace zelk::os {

bool notify_service_manager(std::string_view state) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    // Only an absolute path or an abstract name: a relative one would depend on our working folder.
    const auto address = env == nullptr ? std::nullopt : unix_address(env);
    if (!address) {
        return false;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address->address), address->length);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace zelk::os
