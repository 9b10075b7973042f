#pragma once

// What the security task uses of the engine driver; the security task is tested against fakes of it.

#include "core/error.h"
#include "core/settings/cfg.h"
#include "engine/epsdk_error.h"
#include "engine/epsdk_state.h"
#include "storage/status/module_status.h"
#include "storage/status/security_task_status.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// Outcome of an installation request: the driver's state when the completion runs (or kEPSDKStateRefused)
// and the error, if any. Runs on the main queue, except for a refusal, which runs on the caller's thread.
using InstallCompletion = std::function<void(std::uint64_t state, const std::optional<EPSDKError>& error)>;

class IEpsdkDriver {
public:
    virtual ~IEpsdkDriver() = default;

    virtual EPSDKState state() const = 0;
    virtual bool is_registered() const = 0;

    // Installs the engine when missing, then loads and registers it; reports once through the completion.
    virtual void install_and_register(InstallCompletion completion) = 0;

    // Returns at once; the attempts run on the command queue, which also runs the completion.
    virtual void enable_on_access(std::function<void(bool)> completion) = 0;
    // The engine commands below fail with the reason the driver logged.
    virtual Result<void> disable_on_access() = 0;
    virtual void enable_brightwall_ui(bool enabled) = 0;
    virtual Result<void> apply_configuration(const OnAccessCfg& on_access) = 0;
    virtual Result<void> update_exclusion_list(const Exclusions& exclusions) = 0;
    // Empty when the engine could not be asked.
    virtual std::vector<QuarantinedFile> list_quarantined_files() = 0;
    // At least the `limit` most recently quarantined entries (every entry when it cannot tell which those
    // are), in the engine's order; empty when the engine could not be asked.
    virtual std::vector<QuarantinedFile> list_newest_quarantined_files(std::size_t limit) {
        (void)limit;
        return list_quarantined_files();
    }
    virtual Result<void> restore_from_quarantine(const std::string& id, bool delete_entry, bool overwrite) = 0;
    // Why the last listing of the quarantine failed, until one succeeds: the engine cannot quarantine then.
    virtual std::optional<std::string> quarantine_failure() const { return std::nullopt; }
    // How many entries the quarantine held at the last listing that told it: a listing of the newest is cut.
    virtual std::optional<std::size_t> quarantine_total() const { return std::nullopt; }

    // A copy of the on-access status record, taken under the status lock.
    virtual OnAccessModuleStatus get_status() const = 0;
};

}  // namespace zelk
