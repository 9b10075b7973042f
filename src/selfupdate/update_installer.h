#pragma once

// Runs a downloaded update package through the package installer program.

#include "core/crypto/code_signature.h"

#include <filesystem>

namespace zelk {

struct UpdateInstallation {
    std::filesystem::path package;
    CodeSigningTrust trust;             // who must have signed the package
    std::filesystem::path program;      // the package installer program
    std::filesystem::path target;       // the folder it installs into
    std::filesystem::path log_file;     // receives the installer's output
};

// True when the package's signature holds and the installer exited with status 0.
bool install_update_package(const UpdateInstallation& installation);

}  // namespace zelk
