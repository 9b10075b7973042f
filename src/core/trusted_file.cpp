/*
 * Resolves a file's path, then tests the file and each folder from its parent up to the root,
 * stopping at the first check that fails. The caller gets the resolved path or an UntrustedFile
 * whose reason begins with the failing path. Callers should go on with the resolved path, because
 * that is the one the checks were made on, not the path passed in.
 */
#include "core/trusted_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zelk {
namespace {

bool trusted(uid_t owner, uid_t trusted_owner) { return owner == 0 || owner == trusted_owner; }

std::string describe(const std::filesystem::path& p, const char* what) { return p.string() + ": " + what; }

}  // namespace

std::variant<std::filesystem::path, UntrustedFile> check_root_owned_file(const std::filesystem::path& file,
                                                                         uid_t trusted_owner) {
    std::error_code ec;
    // Links are resolved before any check, so the folders walked below are the real ones. A
    // missing file already fails here.
    const auto resolved = std::filesystem::canonical(file, ec);
    if (ec) return UntrustedFile{describe(file, ec.message().c_str())};

    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) return UntrustedFile{describe(resolved, std::strerror(errno))};
    if (!S_ISREG(st.st_mode)) return UntrustedFile{describe(resolved, "not a regular file")};
    if (!trusted(st.st_uid, trusted_owner)) return UntrustedFile{describe(resolved, "not owned by root")};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return UntrustedFile{describe(resolved, "writable by group or others")};
    }

    // The root folder is its own parent, so it is checked like the others before the loop ends:
    // for /a/b/f the order is /a/b, /a, /.
    for (auto dir = resolved.parent_path();; dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &st) != 0) return UntrustedFile{describe(dir, std::strerror(errno))};
        if (!S_ISDIR(st.st_mode)) return UntrustedFile{describe(dir, "not a folder")};
        if (!trusted(st.st_uid, trusted_owner)) return UntrustedFile{describe(dir, "not owned by root")};
        const bool shared_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool root_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if (shared_writable && !root_sticky) return UntrustedFile{describe(dir, "writable by group or others")};
        if (dir == dir.parent_path()) break;
    }
    return resolved;
}

}  // namespace zelk
