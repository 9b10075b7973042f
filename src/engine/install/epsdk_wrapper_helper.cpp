/*
 * Prepares an engine package installation and hands it to the inherited install_package. The
 * constructor settles every option once, so the other methods read options_ without testing for
 * empty values. install_bwsdk_from puts the resource and the target folder in place before the
 * package is installed, and a missing or uncopyable resource ends in completion(false).
 */
#include "engine/install/epsdk_wrapper_helper.h"

#include "os/files/nofollow.h"

#include "core/logging.h"
#include "core/paths.h"
#include "engine/install/engine_trust.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace zelk {

EPSDKWrapperHelper::EPSDKWrapperHelper(EPSDKWrapperHelperOptions options) : options_(std::move(options)) {
    if (options_.resources_dir.empty()) options_.resources_dir = get_resources_dir();
    // Anchor and team are filled in separately: a caller who sets only a team identifier still
    // gets the vendor's anchor with it.
    if (options_.trust.anchor_pem.empty()) options_.trust.anchor_pem = engine_vendor_anchor_path();
    if (options_.trust.team_id.empty()) options_.trust.team_id = engine_vendor_team_id();
    if (options_.installer_program.empty()) options_.installer_program = package_installer_program();
    if (options_.target.empty()) options_.target = get_engine_root();
    if (options_.log_file.empty()) options_.log_file = epp_root() / "var/log/zelkbwinstall.log";
}

void EPSDKWrapperHelper::install_bwsdk_from(const std::filesystem::path& package,
                                            const std::function<void(bool)>& completion) {
    const auto target = package.parent_path() / kInstallerResource;
    const auto resource = options_.resources_dir / kInstallerResource;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(resource, ec)) {
        completion(false);
        return;
    }
    // copy_file without options refuses an existing target, so a copy left by an earlier run has
    // to go first. A failed removal then shows as a failed copy.
    std::filesystem::remove(target, ec);
    if (!std::filesystem::copy_file(resource, target, ec) || ec) {
        completion(false);
        return;
    }
    // Only the engine folder is prepared here; the installer makes what lies below it.
    std::filesystem::create_directories(options_.target, ec);
    install_package(package, options_.trust, completion);
}

std::string EPSDKWrapperHelper::hardware_type_for(std::string_view machine) {
    return machine == "x86_64" ? "intel" : "arm64";
}

std::string EPSDKWrapperHelper::get_machine_hardware_type() {
    struct utsname name {};
    // If uname fails, the empty name ends up as "arm64", like every machine other than "x86_64".
    if (::uname(&name) != 0) return hardware_type_for({});
    return hardware_type_for(std::string_view(name.machine, ::strnlen(name.machine, sizeof(name.machine))));
}

std::filesystem::path EPSDKWrapperHelper::log_file_path() {
    std::error_code ec;
    // An existing log is left untouched, so earlier entries survive this call.
    if (!std::filesystem::exists(options_.log_file, ec)) {
        std::filesystem::create_directories(options_.log_file.parent_path(), ec);
        // Made here when it can be; the installation reports a log it cannot open.
        (void)open_nofollow(options_.log_file, O_WRONLY | O_CREAT);
    }
    return options_.log_file;
}

}  // namespace zelk
