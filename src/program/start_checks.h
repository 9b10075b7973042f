#pragma once

// What the process entry checks before anything of the program is created: a start that no restart can mend
// stops there, with its own exit code and nothing made in the data directory but the lock and the log.

#include "core/data_paths.h"

#include <filesystem>

namespace zelk {

// Checks each file and folder of the data directory's table (core/data_files.h) with require_private_path: a
// link, another user's file, a file where a folder belongs or, for a private file, a second name throws
// StartRefused (kExitUntrustedFile); a secret readable by group or others is tightened like one they can write.
void require_trusted_data_files(const DataPaths& paths);

// The start's checks, each once and in this order (the program's init trusts what they passed):
//   1. the data directory and config.ini are the daemon's (require_private_path);
//   2. config.ini is read; the environment it leads to (general.env, else "prod") must be able to be a folder;
//   3. every file and folder of the data-file table is the daemon's (require_trusted_data_files);
//   4. the enrolment guard (enrolment_guard.h): no new device beside an enrolment;
//   5. the secrets: lost or unreadable beside stored data that needs them is refused (check_secrets).
// Throws StartRefused (core/start_refusal.h) with the step's exit code and one line naming the file and the reason.
// Creates nothing; tightens the modes of our own files.
void refuse_unmendable_start(const std::filesystem::path& data_dir);

}  // namespace zelk
