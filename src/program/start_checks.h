#pragma once

// What the process entry checks before anything of the program is created: a start that no restart can mend
// stops there, with its own exit code and nothing made in the data directory but the lock and the log.

#include "core/data_paths.h"

#include <filesystem>
#include <vector>

namespace zelk {

// Checks each file and folder of the data directory's table that the start trusts (core/data_files.h) with
// require_private_path: a link, another user's file, a file where a folder belongs or, for a private file, a second
// name throws StartRefused (kExitUntrustedFile). The data directory itself comes before them.
void require_trusted_data_files(const DataPaths& paths);

// What an environment's database says of the enrolment: a certified one, none (no database, or a readable one
// without), or nothing that can be told (locked by another program, busy, damaged, not a file).
enum class Enrolment { enrolled, not_enrolled, unknown };

// Opens only a database that exists, and waits at most a moment for another program's lock.
Enrolment enrolment_of(const DataPaths& paths);

// Throws StartRefused (core/start_refusal.h) when a trusted path is a link or another user's
// (kExitUntrustedFile), when config.ini names an environment that cannot be a folder, when the environment it
// leads to holds no enrolment while another one does (enrolment_guard.h), or when the secrets are lost or
// unreadable (kExitBadConfiguration). Creates nothing; tightens the modes of our own files as init does.
void refuse_unmendable_start(const std::filesystem::path& data_dir);

}  // namespace zelk
