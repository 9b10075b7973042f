/*
 * Locates the engine library, checks its file and opens it; load_and_register takes these steps in
 * that order and opens only the resolved path that the check returned.
 */
#include "engine/epsdk_library.h"

#include "core/paths.h"
#include "core/trusted_file.h"

#include <dlfcn.h>

#include <utility>

namespace zelk {

std::filesystem::path epsdk_library_path() { return get_engine_root() / "AVP/product/lib/epsdk.so"; }

std::variant<std::filesystem::path, LibraryRefusal> check_library_file(const std::filesystem::path& library,
                                                                       uid_t trusted_owner) {
    auto checked = check_root_owned_file(library, trusted_owner);
    if (auto* refused = std::get_if<UntrustedFile>(&checked)) return LibraryRefusal{std::move(refused->reason)};
    return std::get<std::filesystem::path>(std::move(checked));
}

void* open_engine_library(const std::filesystem::path& resolved, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and RTLD_LOCAL
    // keeps the library's symbols out of the lookups of libraries loaded later.
    void* handle = ::dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return handle;
}

}  // namespace zelk
