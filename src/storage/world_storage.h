#pragma once

#include "core/settings/cfg.h"
#include "storage/core_cfg.h"
#include "storage/db_unit_storage.h"
#include "storage/persistent_unit_storage.h"
#include "storage/service_urls.h"
#include "storage/sqlite_db.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/self_update_task_status.h"
#include "storage/status/server_communicator_status.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kWorldStorageTable = "world_storage";

// Creates the table of the row units when missing.
void create_world_storage_table(SqliteDb& db);

// The codec of "cfg.json": its stored form.
ContentCodec<Cfg> cfg_content_codec();

// The state that tasks share and that survives restarts: three files in the environment folder and four rows of
// `world_storage` on the program's connection, which outlives this object. Built on the program thread before any
// task exists; never modified afterwards, so handing out references needs no lock.
class WorldStorage {
public:
    // The "core_cfg" key (32 bytes) and vector (16 bytes) come from the secrets file.
    WorldStorage(const std::filesystem::path& environment_dir, SqliteDb& db, std::string core_cfg_key,
                 std::string core_cfg_iv);

    WorldStorage(const WorldStorage&) = delete;
    WorldStorage& operator=(const WorldStorage&) = delete;
    WorldStorage(WorldStorage&&) = delete;
    WorldStorage& operator=(WorldStorage&&) = delete;

    PersistentAtomicUnitStorage<platform::at::CfgObject>& core_cfg() noexcept { return core_cfg_; }
    PersistentAtomicUnitStorage<Cfg>& cfg() noexcept { return cfg_; }
    PersistentAtomicUnitStorage<DbUpdaterStatus>& dus() noexcept { return dus_; }
    DbAtomicUnitStorage<SecurityTaskStatus>& security_status() noexcept { return security_status_; }
    DbAtomicUnitStorage<ServerCommunicatorStatus>& server_communication_status() noexcept {
        return server_communication_status_;
    }
    DbAtomicUnitStorage<SelfUpdateTaskStatus>& self_update_status() noexcept { return self_update_status_; }
    DbAtomicUnitStorage<EppServiceUrls>& service_urls() noexcept { return service_urls_; }

private:
    // Built in this order, destroyed in reverse.
    PersistentAtomicUnitStorage<platform::at::CfgObject> core_cfg_;
    PersistentAtomicUnitStorage<Cfg> cfg_;
    PersistentAtomicUnitStorage<DbUpdaterStatus> dus_;
    DbAtomicUnitStorage<SecurityTaskStatus> security_status_;
    DbAtomicUnitStorage<ServerCommunicatorStatus> server_communication_status_;
    DbAtomicUnitStorage<SelfUpdateTaskStatus> self_update_status_;
    DbAtomicUnitStorage<EppServiceUrls> service_urls_;
};

}  // namespace zelk
