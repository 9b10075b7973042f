/*
 * Adapts the plain installation record to the package-installer base class and turns its
 * completion callback into a return value.
 */
#include "selfupdate/update_installer.h"

#include "core/package/package_installable.h"

namespace zelk {
namespace {

class UpdatePackage final : public PackageInstallable {
public:
    explicit UpdatePackage(const UpdateInstallation& installation) : installation_(installation) {}

    std::filesystem::path log_file_path() override { return installation_.log_file; }
    std::filesystem::path installer_program() const override { return installation_.program; }
    std::filesystem::path install_target() const override { return installation_.target; }

private:
    // Held by reference, so the record must outlive the package object; both last for the whole of
    // install_update_package.
    const UpdateInstallation& installation_;
};

}  // namespace

bool install_update_package(const UpdateInstallation& installation) {
    UpdatePackage package(installation);
    // Starts as false, so a callback that never runs counts as failure. The callback writes to
    // this local and must not run after the function returns.
    bool installed = false;
    package.install_package(installation.package, installation.trust, [&installed](bool ok) { installed = ok; });
    return installed;
}

}  // namespace zelk
