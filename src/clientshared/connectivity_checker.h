#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace zelk::os {
class SerialQueue;
class TcpProbeRunner;
}  // namespace zelk::os

namespace zelk::cs {

class ConnectivityError {
public:
    enum class Kind { connectionFailed, invalidURL, timeout, cancelled, unknownError };

    static ConnectivityError connectionFailed(std::error_code error) { return {Kind::connectionFailed, error}; }
    static ConnectivityError of(Kind kind) { return {kind, {}}; }

    Kind kind() const { return kind_; }
    // The platform error carried by connectionFailed.
    std::error_code error() const { return error_; }
    std::string localizedDescription() const;

private:
    ConnectivityError(Kind k, std::error_code e) : kind_(k), error_(e) {}
    Kind kind_;
    std::error_code error_;
};

using ConnectivityResult = std::expected<void, ConnectivityError>;

// Tells whether a TCP connection can be opened to the host of a URL within a time limit. One check at
// a time: a newer check replaces the one in flight, which then reports `cancelled`. Every handler of a
// checker runs on its serial queue, and each check keeps its own state, so a replaced check's late
// handlers never touch the newer one.
class ConnectivityChecker {
public:
    static constexpr std::uint16_t kHttpPort = 80;
    static constexpr std::chrono::milliseconds kRetryDelay{1000};

    // `port` is the port probed on the URL's host, whatever the URL names. While the network is unreachable or
    // down, or the resolver asks to be asked again, a check waits and tries again every `retry_delay` until its
    // time limit.
    explicit ConnectivityChecker(std::uint16_t port = kHttpPort, std::chrono::nanoseconds retry_delay = kRetryDelay);
    // A check still running ends without calling its completion.
    ~ConnectivityChecker();
    ConnectivityChecker(const ConnectivityChecker&) = delete;
    ConnectivityChecker& operator=(const ConnectivityChecker&) = delete;

    // Returns at once. The completion runs once on the checker's queue, or before the call returns for
    // a URL without a host; never after cancelConnectivityCheck() or after the checker is gone.
    void checkConnectivity(const std::string& url, double timeout_seconds,
                           std::function<void(ConnectivityResult)> completion);

    // Ends the check in flight without reporting it.
    void cancelConnectivityCheck();

    // Blocks for at most about the time limit; true only when the check succeeded.
    static bool checkConnectivity(const std::string& url, double timeout_seconds, std::uint16_t port = kHttpPort);

private:
    struct Shared;
    struct Check;
    const std::uint16_t port_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<os::SerialQueue> queue_;
    std::unique_ptr<os::TcpProbeRunner> runner_;
};

}  // namespace zelk::cs
