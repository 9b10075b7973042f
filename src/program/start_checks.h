#pragma once

// What the process entry checks before anything of the program is created: a start that no restart can mend
// stops there, with its own exit code and nothing made in the data directory but the lock and the log.

#include "core/data_paths.h"

#include <filesystem>
#include <vector>

namespace zelk {

// The files and folders of an environment that the daemon trusts (see require_private_path): the environment and
// support folders, the secrets, the key pair and certificate, the pending enrolment, the stored units and the
// database with its log. The data directory and config.ini come before them.
std::vector<std::filesystem::path> trusted_start_files(const DataPaths& paths);

// True when the environment's database holds a certified enrolment. Opens only a database that exists.
bool holds_enrolment(const DataPaths& paths);

// Throws StartRefused (core/start_refusal.h) when a trusted path is a link or another user's
// (kExitUntrustedFile), when config.ini names an environment that cannot be a folder, when the environment it
// leads to holds no enrolment while another one does (enrolment_guard.h), or when the secrets are lost or
// unreadable (kExitBadConfiguration). Creates nothing; tightens the modes of our own files as init does.
void refuse_unmendable_start(const std::filesystem::path& data_dir);

}  // namespace zelk
