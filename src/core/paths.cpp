#include "core/paths.h"

#include "core/logging.h"
#include "core/start_refusal.h"

#include <fmt/format.h>

#include <cstdlib>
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
    if (auto made = make_private_folder(dir); !made) {
        throw FileError(made.error(), dir);
    }
}

void require_private_path(const std::filesystem::path& path, Sharing sharing, Kind kind, Readers readers) {
    const auto checked = check_private_path(path, sharing, kind, readers);
    if (!checked) {
        // Whoever made the link or the second name decides what it reaches; its readers refuse it too, but the
        // start stops here with the reason.
        if (is_untrusted(checked.error())) {
            throw StartRefused(kExitUntrustedFile, checked.error().message);
        }
        throw std::system_error(checked.error().code, "cannot check " + checked.error().message);
    }
    if (*checked == PrivateState::tightened || *checked == PrivateState::tightened_readable) {
        SPDLOG_LOGGER_WARN(get_logger("main"), "'{}' was {} by group or others; mode set to {}", path.string(),
                           *checked == PrivateState::tightened ? "writable" : "readable",
                           std::filesystem::is_directory(path) ? "0700" : "0600");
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
