/*
 * Tests notify_service_manager() against real datagram sockets. Each case points NOTIFY_SOCKET at
 * an address through NotifySocketVariable, calls the function, and checks its result; the delivery
 * test also reads the datagram back from a socket bound beforehand.
 */
#include "os/service_notify.h"

#include "os/testing/temp_dir.h"
#include "os/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zelk::os {
namespace {

// Sets NOTIFY_SOCKET (or unsets it for nullopt) and puts the old value back afterwards.
class NotifySocketVariable {
public:
    explicit NotifySocketVariable(const std::optional<std::string>& value) {
        // Copied into a string, because the pointer from getenv may not survive the setenv below.
        if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
        if (value) {
            ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
    }
    ~NotifySocketVariable() {
        if (old_) {
            ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
    }

private:
    std::optional<std::string> old_;
};

// The service manager's end: a datagram socket bound to a path, or to an abstract name given as "@name".
UniqueFd bind_receiver(const std::string& name) {
    const auto address = unix_address(name);
    // Non-blocking, so received() returns at once when no datagram came and the test fails without
    // hanging.
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!address || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return {};
    }
    return fd;
}

// What arrived, or nothing; the datagram is in the receiver's queue by the time sendto returns.
std::optional<std::string> received(const UniqueFd& fd) {
    char buffer[256];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // An empty datagram gives n == 0 and so an empty string, distinct from nothing received.
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(NotifyServiceManager, DeliversTheStateToAPathOrAnAbstractName) {
    testing::TempDir dir;
    // The pid keeps test processes running at the same time from claiming the same abstract name,
    // which has no folder of its own to separate them.
    const std::string abstract = "@zk-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {(dir.path() / "notify").string(), abstract}) {
        SCOPED_TRACE(name);
        // Bound before the call, since a datagram sent to an address without a receiver fails.
        const UniqueFd receiver = bind_receiver(name);
        ASSERT_TRUE(receiver);
        NotifySocketVariable variable(name);
        EXPECT_TRUE(notify_service_manager("READY=1\nSTATUS=listening"));
        EXPECT_EQ(received(receiver), std::optional<std::string>("READY=1\nSTATUS=listening"));
    }
}

TEST(NotifyServiceManager, SendsNothingWithoutAUsableSocket) {
    testing::TempDir dir;
    // Nothing is created at this path, so the address is well formed and it is the send that
    // fails.
    const std::string stale = (dir.path() / "nobody-listens").string();
    // The values cover rejection before any send as well as a failed send. The long path is a
    // slash plus kMaxUnixSocketPath letters, one character more than that constant.
    const struct {
        const char* what;
        std::optional<std::string> value;
    } cases[] = {
        {"unset", std::nullopt},
        {"empty", std::string()},
        {"a relative path", std::string("notify")},
        {"a lone '@'", std::string("@")},
        {"longer than a socket address holds", "/" + std::string(kMaxUnixSocketPath, 'x')},
        {"a path where nothing listens", stale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass of the loop, so the former value is back before the next case starts.
        NotifySocketVariable variable(c.value);
        EXPECT_FALSE(notify_service_manager("READY=1"));
    }
}

}  // namespace
}  // namespace zelk::os
