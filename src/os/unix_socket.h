#pragma once

// Unix domain stream sockets: a listening socket at a path, a client connection, the peer's credentials.

#include "os/files/unique_fd.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::os {

// A sun_path holds at most this many bytes before its terminating zero.
inline constexpr std::size_t kMaxUnixSocketPath = 107;

struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address of a socket named by an absolute path, or by "@name" in the abstract namespace (no terminating
// zero there); nothing for an empty or relative name or one longer than an address holds.
std::optional<UnixAddress> unix_address(std::string_view name);

// Binds and listens at `path` with the given file mode. A stale socket left at the path is replaced; any other
// kind of file there is refused. Answers an invalid descriptor and fills `error` on failure.
UniqueFd listen_unix(const std::filesystem::path& path, mode_t mode, std::string* error);

// Connects to the socket at `path`; an invalid descriptor and `error` on failure.
// `error_number` (if given) gets the errno of a failed connect (0 for a path that is no socket address).
UniqueFd connect_unix(const std::filesystem::path& path, std::string* error, int* error_number = nullptr);

// Accepts one connection (close-on-exec); an invalid descriptor when the listener was shut down or failed.
UniqueFd accept_unix(int listen_fd);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials the kernel recorded when the peer connected (SO_PEERCRED).
std::optional<PeerCredentials> peer_credentials(int fd);

// Writes all bytes, retrying on interruption; false when the socket failed or was shut down.
bool write_all(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes; false on end of stream, failure or shutdown.
bool read_exact(int fd, void* data, std::size_t size);

}  // namespace zelk::os
