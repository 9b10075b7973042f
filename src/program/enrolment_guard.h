#pragma once

// An enrolled endpoint never starts as a new, unenrolled and unprotected device because its settings file lost
// or misnames the environment: the start is refused instead, saying how to leave the enrolment on purpose.

#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/settings/epp_configuration.h"

#include <array>
#include <filesystem>
#include <string>

namespace zelk {

// What an environment's folder says of the enrolment.
struct EnrolmentFinding {
    enum class State {
        enrolled,      // its database says enrolled now or once: certified, or deleted, expired or wiped since
        not_enrolled,  // nothing of an enrolment: a readable database that was never enrolled, or no database
                       // and none of the files an enrolment leaves
        unknown,       // its database cannot be read now: locked by another program, busy, damaged, not a file
        untold,        // its database says nothing (missing, empty, without its table or its record) while the
                       // folder holds what an enrolment leaves
    };
    State state = State::not_enrolled;
    std::string why_unknown;  // with unknown and untold: what stopped the reading, or what the folder holds
};

// What an enrolment leaves in its environment's folder besides the database's record and the files the local
// secrets protect (kSecretHoldersInFolders, core/settings/secrets.h): the certificate, the identifiers and the
// configuration the service sent. The key pair lies in the data directory, shared by every environment, so it
// tells none of them apart. An agent id is made at the first start, enrolled or not: where the database records
// that start, it tells which.
inline constexpr std::array kEnrolmentLeftovers = {DataFile::certificate, DataFile::agent_id, DataFile::endpoint_id,
                                                   DataFile::account_id, DataFile::cfg_json};

// Opens only a database that exists, to read it as it lies (SqliteDb::open_to_look): nothing is made, written or
// replayed in its folder, and another program's lock is waited for a moment at most. Where the database says
// nothing, the folder's files decide between not_enrolled and untold.
EnrolmentFinding enrolment_of(const DataPaths& paths);

// Decides whether the daemon may start in `env`, the environment `base_config` (the reading of config.ini) gives
// it. Where `env` was ever enrolled (a deleted or expired endpoint too, which is enrolled again by token), or its
// database cannot be read now (the start reports that itself), it may. Otherwise the start would make a new
// device, which it may only where no other environment of the data directory is, or may be, enrolled. Only a
// folder with an environment's name (core/settings/environment_settings.h) counts: one renamed to anything else
// is left alone. Throws StartRefused with kExitBadConfiguration naming every enrolled environment, the file and
// what it says or lacks; with kExitTemporaryFailure where no other is known to be enrolled but one cannot be told:
// its database cannot be read now, or says nothing beside what an enrolment leaves. An `env` that cannot be a
// folder is left to the caller. Creates nothing.
void refuse_start_beside_lost_enrolment(const std::filesystem::path& data_dir, const BaseConfig& base_config,
                                        const std::string& env);

}  // namespace zelk
