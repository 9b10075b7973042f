#pragma once

// The files and folders the daemon keeps in its data directory, named once: where each lies, whether it is
// private to the daemon (one name only: a second hard link is refused), whether it is a secret (nobody else may
// read it) and whether the log bundle leaves it out. The start checks every entry before anything is made
// (require_private_path); the path joins, the bundle and the refusals listed by --help read this table.

#include "core/data_paths.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace zelk {

enum class DataFile {
    daemon_lock,
    log_folder,
    log_file,
    config,
    secrets,
    private_key,
    public_key,
    support,
    zipped_logs,
    engine_download,
    core_dumps,
    cached_events,
    new_version_tag,
    failed_upgrade_version,
    environment,
    certificate,
    old_certificates,
    pending_enrolment,
    core_cfg,
    cfg_json,
    dus,
    service_database,
    non_service_database,
    database,
    database_wal,
    database_shm,
    unjournaled_events,
    agent_id,
    endpoint_id,
    account_id,
};

struct DataFileEntry {
    enum class Place {
        data_dir,     // joined to the data directory
        environment,  // joined to the environment folder
        database,     // appended to the database file's name ("" for the file itself)
    };
    DataFile file;
    std::string_view name;
    Place place;
    bool folder;
    bool private_file;  // the daemon's alone: its user's, with no second name
    bool secret;        // read by nobody else either: a mode that lets group or others read it is tightened
    bool left_out_of_bundle;
};

inline constexpr std::array kDataFiles = {
    //           file                              name                          place                              folder private secret left out
    DataFileEntry{DataFile::daemon_lock,            "daemon.lock",                DataFileEntry::Place::data_dir,    false, true,  false, false},
    DataFileEntry{DataFile::log_folder,             "logs",                       DataFileEntry::Place::data_dir,    true,  true,  false, false},
    DataFileEntry{DataFile::log_file,               "logs/epp.log",               DataFileEntry::Place::data_dir,    false, true,  false, false},
    // The operator's to edit: another name may reach it.
    DataFileEntry{DataFile::config,                 "config.ini",                 DataFileEntry::Place::data_dir,    false, false, false, false},
    DataFileEntry{DataFile::secrets,                "secrets.ini",                DataFileEntry::Place::data_dir,    false, true,  true,  true},
    DataFileEntry{DataFile::private_key,            "privkey.pem",                DataFileEntry::Place::data_dir,    false, true,  true,  true},
    DataFileEntry{DataFile::public_key,             "pubkey.pem",                 DataFileEntry::Place::data_dir,    false, true,  false, false},
    DataFileEntry{DataFile::support,                "support",                    DataFileEntry::Place::data_dir,    true,  true,  false, false},
    DataFileEntry{DataFile::zipped_logs,            "zipped_logs",                DataFileEntry::Place::data_dir,    true,  true,  false, false},
    DataFileEntry{DataFile::engine_download,        "engine-download",            DataFileEntry::Place::data_dir,    true,  true,  false, false},
    // Where a crash leaves its dump for the next event upload and log bundle.
    DataFileEntry{DataFile::core_dumps,             "core_dumps",                 DataFileEntry::Place::data_dir,    true,  true,  false, false},
    // Events an older version kept; moved into the database once.
    DataFileEntry{DataFile::cached_events,          "cached_events.json",         DataFileEntry::Place::data_dir,    false, true,  false, false},
    DataFileEntry{DataFile::new_version_tag,        "new_version_tag",            DataFileEntry::Place::data_dir,    false, true,  false, false},
    DataFileEntry{DataFile::failed_upgrade_version, "failed_upgrade_version",     DataFileEntry::Place::data_dir,    false, true,  false, false},
    DataFileEntry{DataFile::environment,            "",                           DataFileEntry::Place::environment, true,  true,  false, false},
    DataFileEntry{DataFile::certificate,            "certificate.txt",            DataFileEntry::Place::environment, false, true,  false, false},
    DataFileEntry{DataFile::old_certificates,       "old_certificates",           DataFileEntry::Place::environment, true,  true,  false, false},
    // Holds the new private key as the service sent it.
    DataFileEntry{DataFile::pending_enrolment,      "pending_enrolment.json",     DataFileEntry::Place::environment, false, true,  true,  true},
    DataFileEntry{DataFile::core_cfg,               "core_cfg",                   DataFileEntry::Place::environment, false, true,  false, true},
    DataFileEntry{DataFile::cfg_json,               "cfg.json",                   DataFileEntry::Place::environment, false, true,  false, false},
    DataFileEntry{DataFile::dus,                    "dus",                        DataFileEntry::Place::environment, false, true,  false, false},
    // The database of a daemon run as a service, and of one that is not (as this one runs).
    DataFileEntry{DataFile::service_database,       "db.dat",                     DataFileEntry::Place::environment, false, true,  false, false},
    DataFileEntry{DataFile::non_service_database,   "db-non-service.dat",         DataFileEntry::Place::environment, false, true,  false, false},
    // The database in use and its companions.
    DataFileEntry{DataFile::database,               "",                           DataFileEntry::Place::database,    false, true,  false, false},
    DataFileEntry{DataFile::database_wal,           "-wal",                       DataFileEntry::Place::database,    false, true,  false, false},
    DataFileEntry{DataFile::database_shm,           "-shm",                       DataFileEntry::Place::database,    false, true,  false, false},
    // Mostly the room kept for a full disk; its events are in no log.
    DataFileEntry{DataFile::unjournaled_events,     "unjournaled_events.reserve", DataFileEntry::Place::environment, false, true,  false, true},
    DataFileEntry{DataFile::agent_id,               "agent_id.txt",               DataFileEntry::Place::environment, false, true,  false, false},
    DataFileEntry{DataFile::endpoint_id,            "endpoint_id.txt",            DataFileEntry::Place::environment, false, true,  false, false},
    DataFileEntry{DataFile::account_id,             "account_id.dat",             DataFileEntry::Place::environment, false, true,  false, false},
};

// The entry of one file.
const DataFileEntry& data_file_entry(DataFile file);

// Its name in its folder ("logs/epp.log" below the data directory; a suffix for the database's own files).
inline std::string_view data_file_name(DataFile file) { return data_file_entry(file).name; }

// Where the file lies for these paths.
std::filesystem::path data_file_path(const DataPaths& paths, DataFile file);
// The same for the files of the data directory itself (no environment needed).
std::filesystem::path data_file_path(const std::filesystem::path& data_dir, DataFile file);

// The paths the log bundle never takes.
std::vector<std::filesystem::path> bundle_left_out_files(const DataPaths& paths);

}  // namespace zelk
