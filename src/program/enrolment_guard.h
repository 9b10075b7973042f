#pragma once

// An enrolled endpoint never starts as a new, unenrolled and unprotected device because its settings file lost
// or misnames the environment: the start is refused instead, saying how to leave the enrolment on purpose.

#include "core/settings/epp_configuration.h"

#include <filesystem>
#include <string>

namespace zelk {

// Throws StartRefused (kExitBadConfiguration) when `env`, the environment the daemon would use as `base_config`
// (the reading of config.ini) gives it, holds no enrolment while exactly one other environment folder of the data
// directory does, whatever made it so: config.ini missing, empty, unreadable, a section or name misspelt, a value
// naming no folder. The line names the file, the reason and the enrolled environment. Where nothing is enrolled,
// or `env` is, nothing happens; an `env` that cannot be a folder is left to the caller. Creates nothing.
void refuse_start_beside_lost_enrolment(const std::filesystem::path& data_dir, const BaseConfig& base_config,
                                        const std::string& env);

}  // namespace zelk
