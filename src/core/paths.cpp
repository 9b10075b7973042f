#include "core/paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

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

std::filesystem::path get_data_dir() {
    std::filesystem::path dir = get_platform_data_dir();
    create_private_directories(dir);
    return dir;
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
