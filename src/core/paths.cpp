#include "core/paths.h"

#include "core/logging.h"
#include "core/start_refusal.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zelk {

std::filesystem::path epp_root() {
    const char* root = std::getenv("EPP_ROOT");
    if (root == nullptr || *root == '\0') {
        return "/";
    }
    return std::filesystem::path(root);
}

std::string get_platform_data_dir() {
    return (epp_root() / "var/lib/ZelkNetworks/EndpointProtection").string();
}

void create_private_directories(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto status = fs::symlink_status(dir, ec);
    if (fs::is_symlink(status)) {
        throw fs::filesystem_error("refusing a symbolic link in place of a folder", dir,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    if (fs::is_directory(status)) {
        return;
    }
    if (fs::exists(status)) {
        throw fs::filesystem_error("not a folder", dir, std::make_error_code(std::errc::not_a_directory));
    }
    // Create missing parents one by one so that each new folder gets 0700.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = dir.parent_path();
        if (!fs::exists(parent, ec)) {
            create_private_directories(parent);
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create folder", dir, std::error_code(errno, std::generic_category()));
    }
}

void require_private_path(const std::filesystem::path& path) {
    // One descriptor for the check and the change, so nothing can be swapped in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        if (errno == ENOENT) {
            return;
        }
        if (errno == ELOOP) {
            // Whoever made the link decides what it reaches; its readers refuse it too, but the start stops here
            // with the reason.
            throw StartRefused(kExitUntrustedFile,
                               fmt::format("'{}' is a symbolic link; refusing to trust it", path.string()));
        }
        // Cannot be opened (a socket, say): its owner still decides whether it can be trusted.
        if (::lstat(path.c_str(), &st) != 0) {
            return;
        }
    } else if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot check '" + path.string() + "'");
    }
    const uid_t own = ::geteuid();
    if (st.st_uid != own) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw StartRefused(kExitUntrustedFile,
                           fmt::format("'{}' is owned by uid {}, not by the daemon's user (uid {}); refusing to trust it",
                                       path.string(), st.st_uid, own));
    }
    if (fd >= 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if (::fchmod(fd, mode) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(),
                                    "'" + path.string() + "' is writable by group or others and cannot be tightened");
        }
        SPDLOG_LOGGER_WARN(get_logger("main"), "'{}' was writable by group or others; mode set to {:04o}",
                           path.string(), mode);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

std::filesystem::path get_data_dir() {
    namespace fs = std::filesystem;
    // Moving the data directory, or a folder above it, to another disk behind a link is the operator's choice: the
    // link is followed here, once, and the real path is what the daemon uses from then on, so that everything
    // inside it can be opened without following any link.
    const fs::path dir = get_platform_data_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        create_private_directories(dir);
    }
    return fs::canonical(dir);
}

std::filesystem::path get_logs_export_dir() {
    return std::filesystem::path(get_platform_data_dir()).parent_path() / "ZelkEndpointProtectionLogs";
}

std::filesystem::path get_resources_dir() {
    return epp_root() / "usr/share/zelk-epp";
}

std::filesystem::path get_ca_bundle_path() {
    std::string folder = get_resources_dir().string();
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder + "libcurl_ca_certs.pem";
}

std::filesystem::path get_run_dir() {
    return epp_root() / "run/zelknetworks";
}

std::filesystem::path get_engine_root() {
    return epp_root() / "var/lib/ZelkEndpointProtection";
}

}  // namespace zelk
