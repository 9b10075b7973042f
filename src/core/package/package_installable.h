#pragma once

// Installs a signed package: checks its signature with the one verifier, then runs the installer program
// on it (posix_spawn, no shell) with its output in the implementing class's log file.

#include "core/crypto/code_signature.h"

#include <filesystem>
#include <functional>

namespace zelk {

// The installer program: <root>/usr/libexec/zelk-epp/epp_pkg_installer, or the build's ZELK_PKG_INSTALLER_PATH.
std::filesystem::path package_installer_program();

class PackageInstallable {
public:
    virtual ~PackageInstallable() = default;

    // The file that receives the installer's output; truncated by every installation.
    virtual std::filesystem::path log_file_path() = 0;
    // The installer program and the folder it installs into.
    virtual std::filesystem::path installer_program() const = 0;
    virtual std::filesystem::path install_target() const = 0;

    // Runs on the calling thread and calls the completion exactly once before returning: true when the
    // package is signed as `signer` requires, the installer program and its folders pass check_root_owned_file
    // (core/trusted_file.h; owned by root or the daemon's own user) and it exited with status 0.
    void install_package(const std::filesystem::path& package, const CodeSigningTrust& signer,
                         const std::function<void(bool)>& completion);
};

}  // namespace zelk
