#include "os/service_notify.h"

#include "os/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelk::os {

bool notify_service_manager(std::string_view state) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr) {
        return false;
    }
    const std::string name(env);
    // Only an absolute path or an abstract name: a relative one would depend on our working folder.
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') || name.size() > kMaxUnixSocketPath) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        // An abstract name starts with a zero byte and is not terminated.
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace zelk::os
