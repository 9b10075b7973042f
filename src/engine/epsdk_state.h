#pragma once

#include <cstdint>

namespace zelk {

// The engine driver's state; read by the security task, changed by the installation and the load step.
enum class EPSDKState : std::uint64_t {
    Idle = 0,              // nothing under way; installation may be requested
    Downloading = 1,       // the installer address is being requested or the installer downloaded
    DownloadFailed = 2,    // the last download attempt failed; the next one follows
    InstallRequested = 3,  // installation and registration were requested
    Registered = 4,        // the library is loaded and the driver is registered
    Failed = 5,            // installation, loading or registration failed
};

// The state as an installation completion reports it.
constexpr std::uint64_t state_value(EPSDKState state) { return static_cast<std::uint64_t>(state); }

// The state reported to an installation completion when the request was refused (not one of the six).
inline constexpr std::uint64_t kEPSDKStateRefused = 65535;

}  // namespace zelk
