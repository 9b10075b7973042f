#include "engine/epsdk_library.h"

#include "core/paths.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zelk {

std::filesystem::path epsdk_library_path() { return get_engine_root() / "AVP/product/lib/epsdk.so"; }

namespace {

bool trusted(uid_t owner, uid_t trusted_owner) { return owner == 0 || owner == trusted_owner; }

std::string describe(const std::filesystem::path& p, const char* what) { return p.string() + ": " + what; }

}  // namespace

std::variant<std::filesystem::path, LibraryRefusal> check_library_file(const std::filesystem::path& library,
                                                                       uid_t trusted_owner) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(library, ec);
    if (ec) return LibraryRefusal{describe(library, ec.message().c_str())};

    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) return LibraryRefusal{describe(resolved, std::strerror(errno))};
    if (!S_ISREG(st.st_mode)) return LibraryRefusal{describe(resolved, "not a regular file")};
    if (!trusted(st.st_uid, trusted_owner)) return LibraryRefusal{describe(resolved, "not owned by root")};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return LibraryRefusal{describe(resolved, "writable by group or others")};
    }

    for (auto dir = resolved.parent_path();; dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &st) != 0) return LibraryRefusal{describe(dir, std::strerror(errno))};
        if (!S_ISDIR(st.st_mode)) return LibraryRefusal{describe(dir, "not a folder")};
        if (!trusted(st.st_uid, trusted_owner)) return LibraryRefusal{describe(dir, "not owned by root")};
        const bool shared_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool root_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if (shared_writable && !root_sticky) return LibraryRefusal{describe(dir, "writable by group or others")};
        if (dir == dir.parent_path()) break;
    }
    return resolved;
}

void* open_engine_library(const std::filesystem::path& resolved, std::string& error) {
    void* handle = ::dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return handle;
}

}  // namespace zelk
