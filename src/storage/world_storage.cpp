#include "storage/world_storage.h"

#include "core/data_files.h"
#include "core/logging.h"

#include <string_view>
#include <utility>

namespace zelk {
namespace {

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS world_storage(id TEXT PRIMARY KEY, data TEXT);";

}  // namespace

void create_world_storage_table(SqliteDb& db) {
    db.exec(kCreateTable);
}

ContentCodec<Cfg> cfg_content_codec() {
    // A number out of its member's range is said where unreadable content is, on "main".
    return {&serialize_cfg, [](std::string_view text) { return deserialize_cfg(text, *get_logger("main")); }};
}

WorldStorage::WorldStorage(const std::filesystem::path& environment_dir, SqliteDb& db, std::string core_cfg_key,
                           std::string core_cfg_iv)
    // The table statement runs first, before any unit is built.
    : core_cfg_((create_world_storage_table(db), environment_dir / data_file_name(DataFile::core_cfg)),
                platform::at::core_cfg_codec(std::move(core_cfg_key), std::move(core_cfg_iv))),
      cfg_(environment_dir / data_file_name(DataFile::cfg_json), cfg_content_codec()),
      dus_(environment_dir / data_file_name(DataFile::dus)),
      security_status_(kWorldStorageTable, "security_status", db),
      server_communication_status_(kWorldStorageTable, "server_communication_status", db),
      self_update_status_(kWorldStorageTable, "self_update_status", db),
      service_urls_(kWorldStorageTable, "service_urls", db) {}

}  // namespace zelk
