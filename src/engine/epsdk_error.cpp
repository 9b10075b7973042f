/*
 * Builds the errors the driver hands out: its own failures carry code 0 and one description,
 * engine result codes carry fixed user-facing texts as well.
 */
#include "engine/epsdk_error.h"

namespace zelk {

namespace {
constexpr const char* kWrapperText = "EPSDK wrapper encountered an error:";
constexpr const char* kInternalText = "EPSDK internal error.";
constexpr const char* kRecoveryText = "Did you run as root? If error persists, try restarting your Mac.";
}  // namespace

EPSDKError EPSDKError::driver_failure(std::string description) {
    EPSDKError e;
    e.localized_description = std::move(description);
    return e;
}

EPSDKError EPSDKError::engine_failure(int code) {
    EPSDKError e;
    e.code = code;
    e.localized_description = std::string(kWrapperText) + " " + kInternalText;
    e.failure_reason = kInternalText;
    e.recovery_suggestion = kRecoveryText;
    return e;
}

bool fill_error(std::optional<EPSDKError>* out, int code) {
    // load_and_register relies on the false answer to substitute a driver failure when the engine
    // returned 0 but gave no instance.
    if (out == nullptr || code == 0) return false;
    *out = EPSDKError::engine_failure(code);
    return true;
}

}  // namespace zelk
