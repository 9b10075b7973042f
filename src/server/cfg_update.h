#pragma once

#include "core/scheduler/task_operations.h"
#include "core/settings/cfg.h"
#include "server/registration.h"
#include "server/server_communicator_shared.h"
#include "storage/core_cfg.h"
#include "storage/unit_storage.h"

#include <optional>

namespace zelk {

// The configuration in force and the unit "cfg.json" that keeps it.
struct CfgState {
    AtomicUnitStorage<Cfg>& unit;
    Cfg current;
};

// Fetches the configuration ("getCfg"); a new one (other profile id or version) has its file and folder exclusions
// that are not absolute paths removed and becomes the current one. Answers the configuration in force before, when
// a new one was adopted. Network and parse failures throw.
std::optional<Cfg> update_cfg(CfgState& cfg, const CommunicatorShared& shared, HttpClient& config_client);
// Fetches the configuration; a new one is stored, then adopted and announced to "security". When its global part
// changed, asks for a warm reset so that the settings take it up. A configuration that cannot be stored is not
// adopted: the next fetch tries it again.
void update_cfg_and_restart(CfgState& cfg, const CommunicatorShared& shared, HttpClient& config_client,
                            ITaskOperations& ops);
// Clears "cfg.json", then resets the current configuration.
void clear_cfg(CfgState& cfg);
// The current configuration becomes the empty one (profile -1, version -1), so the next one counts as new.
void reset_cfg(CfgState& cfg);
// When `store`, writes the current configuration to "cfg.json"; then tells "security" that one was adopted.
void apply_cfg(CfgState& cfg, ITaskOperations& ops, bool store);
// Fetches the anti-tamper core configuration and stores it; a failure is logged.
void update_core_cfg(Registration& registration, AtomicUnitStorage<platform::at::CfgObject>& core_cfg,
                     const CommunicatorShared& shared);

}  // namespace zelk
