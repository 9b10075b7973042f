#pragma once

#include "core/clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelk {

class IConfiguration;

// Test values that replace facts; the settings fill the first four, nothing fills mac_address.
struct MachineInfoMocks {
    std::optional<std::string> machine_name;
    std::optional<std::string> machine_os_name;
    std::optional<std::string> machine_os_version;
    std::optional<std::string> logged_in_user;
    std::optional<std::string> mac_address;
};

// The "mockers." settings; a setting is engaged only when its value is not empty.
MachineInfoMocks machine_info_mocks_from(const IConfiguration& config);

// Facts about the computer reported to the management service. User and MAC address are read again on the
// first request once 20 minutes have passed; the other facts are read once at construction.
// Copies are deep; each holder reads its copy from one thread.
class MachineInfo {
public:
    static constexpr std::int64_t kRefreshMinutes = 20;

    // Reads the facts under `root` ("/" in production). Throws std::runtime_error when the device name, the
    // operating-system version or the boot time cannot be read.
    explicit MachineInfo(const MachineInfoMocks& mocks, std::filesystem::path root = "/",
                         std::shared_ptr<IClock> clock = SystemClock::instance());
    MachineInfo(const MachineInfo& other);
    MachineInfo& operator=(const MachineInfo& other);
    MachineInfo(MachineInfo&&) noexcept;
    MachineInfo& operator=(MachineInfo&&) noexcept;
    ~MachineInfo();

    std::string machine_name() const;
    std::string machine_os_name() const;  // "Linux" unless mocked
    std::string machine_os_version() const;
    std::int64_t boot_time() const;  // seconds since the Unix epoch

    // The mock when set, else the cached console user (nobody while the login screen shows). Not thread-safe.
    std::optional<std::string> logged_in_user() const;
    // The same answer as logged_in_user() without the cache: each call reads the console user afresh (the mock
    // when set). The reader holds no reference to this object and may be called from any thread.
    std::function<std::optional<std::string>()> console_user_reader() const;
    // The mock when set, else the cached MAC address. Not thread-safe.
    std::optional<std::string> mac_address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk
