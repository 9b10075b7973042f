#pragma once

// Installs the payload of a signed package into a target folder. Used by the installer program, which runs
// as root: nothing of the package runs, and nothing is written outside the target.

#include "core/crypto/code_signature.h"

#include <filesystem>
#include <ostream>

namespace zelk {

// Verifies the package's signature (the one verifier), reads the signed manifest, checks that the zip holds
// exactly the listed payload files (no other, repeated or link entries), then writes every file to a
// temporary name in its folder, checking its size and SHA-256, and only when all are right renames them
// into place. Refuses an existing symbolic link or non-folder on the way to a file. Folders it creates get
// 0755, files the manifest's mode. Progress and the reason of a refusal go to `log`. True on success.
bool install_package_payload(const std::filesystem::path& package, const std::filesystem::path& target,
                             const CodeSigningTrust& trust, std::ostream& log);

}  // namespace zelk
