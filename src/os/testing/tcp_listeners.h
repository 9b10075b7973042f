#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zelk::os::testing {

// A socket bound to 127.0.0.1 on a free port.
inline int bind_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("bind to loopback failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts the kernel's handshake (nobody calls accept): a probe connects.
class LoopbackListener {
public:
    LoopbackListener() : fd_(bind_loopback(port_)) { ::listen(fd_, 16); }
    ~LoopbackListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int fd_;
};

// A port on which nothing listens: a connection is refused.
inline std::uint16_t refused_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port));
    return port;
}

// A listener whose accept queue is full, so the kernel drops further handshakes and a connection
// attempt hangs until its caller gives up.
class SilentListener {
public:
    SilentListener() : fd_(bind_loopback(port_)) {
        ::listen(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        for (int i = 0; i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~SilentListener() {
        for (int c : fillers_) {
            ::close(c);
        }
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int fd_;
    std::vector<int> fillers_;
};

}  // namespace zelk::os::testing
