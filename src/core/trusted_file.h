#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <variant>

namespace zelk {

// A program or library that the root daemon runs or loads must be changeable by root alone. Resolves the path and
// checks that the file and every folder above it are owned by root (or by `trusted_owner`) and writable by nobody
// else: a regular file without group or other write permission, folders likewise, except a root-owned folder
// with the sticky bit (such as /tmp), where nobody else can rename or remove our entries. Answers the resolved
// path, or the reason for refusing it (naming the path at fault).
struct UntrustedFile {
    std::string reason;
};
std::variant<std::filesystem::path, UntrustedFile> check_root_owned_file(const std::filesystem::path& file,
                                                                         uid_t trusted_owner);

}  // namespace zelk
