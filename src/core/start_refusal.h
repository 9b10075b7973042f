#pragma once

// A start that no restart can mend: the daemon ends with a code of its own (sysexits.h), so that the service
// manager does not start it again and again, and says on stderr which file stopped it and why. A start that must
// wait for what another program holds ends with a code the service manager restarts on.

#include <sysexits.h>

#include <stdexcept>
#include <string>

namespace zelk {

// The exit codes of a refused start. 64 (EX_USAGE) is a command line the daemon does not take.
inline constexpr int kExitUntrustedFile = EX_NOPERM;  // 77: a link or another user's file where ours belongs
inline constexpr int kExitBadConfiguration = EX_CONFIG;  // 78: secrets lost or unreadable, an unusable environment
// 75: what the start must know cannot be read now (another program holds it): a later start may; the unit retries.
inline constexpr int kExitTemporaryFailure = EX_TEMPFAIL;

class StartRefused : public std::runtime_error {
public:
    // `text` names the file and the reason.
    StartRefused(int exit_code, const std::string& text) : std::runtime_error(text), exit_code_(exit_code) {}
    int exit_code() const { return exit_code_; }

private:
    int exit_code_;
};

}  // namespace zelk
