#pragma once

#include <cstdint>

namespace zelk {

// Sent to "security" when the GUI starts an upgrade or an uninstallation.
struct DisableAntiTamperWithPincodeMessageData {
    enum Kind : std::int32_t { Upgrade = 0, Uninstall = 1 };

    // Steady-clock second until which anti-tamper stays off (the sending second plus kAntiTamperPauseSeconds).
    std::int64_t until = 0;
    std::int32_t kind = Upgrade;
    // 0 when the GUI sent none.
    std::uint32_t pincode = 0;

    static constexpr std::int64_t kAntiTamperPauseSeconds = 900;
};

}  // namespace zelk
