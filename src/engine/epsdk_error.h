#pragma once

#include <optional>
#include <string>

namespace zelk {

// An error handed to the driver's callers: domain "EPSDKError", the engine's non-zero result code or 0 for
// the driver's own failures, and the user-facing texts.
struct EPSDKError {
    static constexpr const char* kDomain = "EPSDKError";

    std::string domain = kDomain;
    long code = 0;
    std::string localized_description;
    std::optional<std::string> failure_reason;
    std::optional<std::string> recovery_suggestion;

    // A failure of the driver itself (code 0, description only).
    static EPSDKError driver_failure(std::string description);
    // An engine result code with the engine texts.
    static EPSDKError engine_failure(int code);

    bool operator==(const EPSDKError&) const = default;
};

// Stores the engine error for `code` in `*out`. With no place to store it, or with code 0, nothing is stored
// and the answer is false.
bool fill_error(std::optional<EPSDKError>* out, int code);

}  // namespace zelk
