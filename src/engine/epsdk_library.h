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

// The library file as check_root_owned_file (core/trusted_file.h) checks it: the resolved path, or the reason
// for refusing it.
struct LibraryRefusal {
    std::string reason;
};
std::variant<std::filesystem::path, LibraryRefusal> check_library_file(const std::filesystem::path& library,
                                                                       uid_t trusted_owner);

// Opens the library with immediate binding. It is never closed: engine threads may still run its code
// after the last instance was released.
void* open_engine_library(const std::filesystem::path& resolved, std::string& error);

}  // namespace zelk
