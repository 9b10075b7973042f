/*
 * Opens Unix domain stream sockets for both ends and moves whole buffers across them. A server
 * passes the descriptor from listen_unix to accept_unix for each connection, and a client uses
 * connect_unix. Either side can then call write_all and read_exact, which hide the stream's
 * partial transfers. Failures come back as empty results or false.
 */
#include "os/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zelk::os {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The length check leaves room for the zero that memset puts after the text: 107 bytes plus one
// fill sun_path's 108.
bool fill_address(const std::filesystem::path& path, sockaddr_un& address, std::string* error) {
    const std::string& text = path.native();
    if (text.empty() || text.size() > kMaxUnixSocketPath) {
        if (error) *error = "socket path empty or longer than 107 bytes: " + text;
        return false;
    }
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

}  // namespace

std::optional<UnixAddress> unix_address(std::string_view name) {
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') || name.size() > kMaxUnixSocketPath) {
        return std::nullopt;
    }
    UnixAddress result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, name.data(), name.size());
    // An abstract name's length must be exact, since trailing zeros would count as part of it.
    // With sun_path at offset 2, "@ab" gives 5 and "/ab" gives 6.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        result.address.sun_path[0] = '\0';
    } else {
        ++result.length;  // the terminating zero
    }
    return result;
}

UniqueFd listen_unix(const std::filesystem::path& path, mode_t mode, std::string* error) {
    sockaddr_un address{};
    if (!fill_address(path, address, error)) {
        return {};
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused even when it leads to
    // a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (error) *error = "something other than a socket is in the socket's place: " + path.string();
            return {};
        }
        if (::unlink(path.c_str()) != 0) {
            if (error) *error = errno_text("unlink of the stale socket failed");
            return {};
        }
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (error) *error = errno_text("socket failed");
        return {};
    }
    // The socket appears with the mode asked for, never wider in between.
    const mode_t old_mask = ::umask(static_cast<mode_t>(~mode & 0777));
    // For mode 0600 the mask is 0177, so bind creates the file as 0600. The umask belongs to the
    // whole process, hence its restoration right after.
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
        errno = bind_errno;
        if (error) *error = errno_text("bind failed");
        return {};
    }
    // Connections are refused until listen succeeds, so the exact mode is in place before the
    // first client gets in.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        if (error) *error = errno_text("listen failed");
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

UniqueFd connect_unix(const std::filesystem::path& path, std::string* error, int* error_number) {
    // Stays 0 when the path does not fit or socket itself fails; only a failed connect sets it.
    if (error_number) *error_number = 0;
    sockaddr_un address{};
    if (!fill_address(path, address, error)) {
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (error) *error = errno_text("socket failed");
        return {};
    }
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (error_number) *error_number = errno;
        if (error) *error = errno_text("connect failed");
        return {};
    }
    return fd;
}

UniqueFd accept_unix(int listen_fd) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        // A peer that gave up before we accepted it is no reason to stop listening.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        return {};
    }
}

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    // A socket without a peer can report pid 0, which counts as no credentials.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred) || cred.pid <= 0) {
        return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// If send takes 4 of 10 bytes, the next call starts at byte 4 with 6 left. MSG_NOSIGNAL makes a
// closed peer an error here instead of a SIGPIPE, which by default ends the process.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// After false, the bytes received so far are gone from the stream, so calling again does not
// restart the same message.
bool read_exact(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zelk::os
