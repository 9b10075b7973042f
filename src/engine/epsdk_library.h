#pragma once

#include "engine/epsdk_api.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <variant>

namespace zelk {

// Where the engine library lives: <root>/var/lib/ZelkEndpointProtection/AVP/product/lib/epsdk.so. A build
// constant below the one root folder, never a setting.
std::filesystem::path epsdk_library_path();

// Resolves the library path and checks that the file and every folder above it are owned by root (or by
// `trusted_owner`) and writable by nobody else: a regular file without group or other write permission,
// folders likewise, except a root-owned folder with the sticky bit (such as /tmp), where nobody else can
// rename or remove our entries. Answers the resolved path, or the reason for refusing it.
struct LibraryRefusal {
    std::string reason;
};
std::variant<std::filesystem::path, LibraryRefusal> check_library_file(const std::filesystem::path& library,
                                                                       uid_t trusted_owner);

// Opens the library with immediate binding. It is never closed: engine threads may still run its code
// after the last instance was released.
void* open_engine_library(const std::filesystem::path& resolved, std::string& error);

}  // namespace zelk
