#pragma once

#include <cstdint>

namespace zelk {

// Sent to "security" before an upgrade.
struct DisableAntiTamperMessageData {
    // Steady-clock second until which anti-tamper stays off (the sending second plus kAntiTamperPauseSeconds).
    std::int64_t until = 0;

    static constexpr std::int64_t kAntiTamperPauseSeconds = 900;
};

}  // namespace zelk
