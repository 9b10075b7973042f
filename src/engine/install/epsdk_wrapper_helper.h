#pragma once

// The engine driver's installation helper: installs the engine package (with the resource "installer.xml"
// placed beside it), names the processor type for the installer request and owns the installation log.

#include "core/crypto/code_signature.h"
#include "core/package/package_installable.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zelk {

struct EPSDKWrapperHelperOptions {
    std::filesystem::path resources_dir;      // empty: get_resources_dir()
    CodeSigningTrust trust;                   // empty anchor and team: engine_vendor_trust()
    std::filesystem::path installer_program;  // empty: package_installer_program()
    std::filesystem::path target;             // empty: get_engine_root()
    std::filesystem::path log_file;           // empty: <root>/var/log/zelkbwinstall.log
};

class EPSDKWrapperHelper final : public PackageInstallable {
public:
    static constexpr const char* kInstallerResource = "installer.xml";

    explicit EPSDKWrapperHelper(EPSDKWrapperHelperOptions options = {});

    // Copies "installer.xml" from the resources folder beside the package, then installs the package with
    // the vendor's trust; false when the resource is missing or cannot be copied.
    void install_bwsdk_from(const std::filesystem::path& package, const std::function<void(bool)>& completion);

    // "intel" for an x86_64 machine, "arm64" otherwise (from uname).
    static std::string get_machine_hardware_type();
    static std::string hardware_type_for(std::string_view machine);

    // Creates the log file (empty, 0600) when it is missing.
    std::filesystem::path log_file_path() override;
    std::filesystem::path installer_program() const override { return options_.installer_program; }
    std::filesystem::path install_target() const override { return options_.target; }
    const CodeSigningTrust& trust() const { return options_.trust; }

private:
    EPSDKWrapperHelperOptions options_;
};

}  // namespace zelk
