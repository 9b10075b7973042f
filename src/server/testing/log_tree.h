#pragma once

#include "core/utils.h"
#include "server/log_bundle.h"
#include "storage/sqlite_db.h"

#include <filesystem>
#include <stdexcept>

// A data folder laid out as the daemon leaves it, for tests of the log bundle.
namespace zelk::testing {

inline void put_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    if (!write_file(path, content)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// <root>/data with config.ini, secrets.ini, privkey.pem, prod/ (certificate, cfg.json, core_cfg with a
// temporary copy, the database with two rows), logs/ with a sub-folder, support/, zipped_logs/; the log folder
// <root>/ZelkEndpointProtectionLogs beside it; core_dumps/ empty.
inline LogBundleSources make_log_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const auto data = root / "data";
    LogBundleSources s;
    s.data_folder = data;
    s.env_folder = data / "prod";
    s.support_folder = data / "support";
    s.log_folder = root / "ZelkEndpointProtectionLogs";
    s.core_dumps_folder = data / "core_dumps";
    s.zipped_logs_folder = data / "zipped_logs";
    s.database_file = s.env_folder / "db-non-service.dat";
    s.excluded_files = {s.env_folder / "core_cfg", data / "secrets.ini", data / "privkey.pem"};
    put_file(data / "config.ini", "[general]\nenv=prod\n");
    put_file(data / "secrets.ini", "[secrets]\nkey_passphrase=SECRET-PASSPHRASE\n");
    put_file(data / "privkey.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
    put_file(s.env_folder / "certificate.txt", "-----BEGIN CERTIFICATE-----\n");
    put_file(s.env_folder / "cfg.json", "{\"profile\":1}");
    put_file(s.env_folder / "core_cfg", "ENCRYPTED-CORE-CFG");
    put_file(s.env_folder / ".core_cfg.tmp-1a2b3c", "ENCRYPTED-CORE-CFG-LEFTOVER");
    put_file(s.env_folder / "nested" / "not-in-flat-walk.txt", "n");
    {
        SqliteDb db(s.database_file);
        db.exec("CREATE TABLE world_storage (id TEXT, data TEXT); INSERT INTO world_storage VALUES ('a', '1'), "
                "('b', '2');");
    }
    put_file(data / "logs" / "epp.log", "[info] started\n");
    put_file(data / "logs" / "old" / "epp.1.log", "[info] older\n");
    put_file(s.support_folder / "support.txt", "support data\n");
    put_file(s.log_folder / "installer.log", "installed\n");
    fs::create_directories(s.core_dumps_folder);
    fs::create_directories(s.zipped_logs_folder);
    return s;
}

}  // namespace zelk::testing
