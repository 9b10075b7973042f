/*
 * Checks the helper's processor naming, its default log path and its early exit when the resource
 * is missing, all without installing a package.
 */
#include "engine/install/epsdk_wrapper_helper.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace zelk {
namespace {

using testing::TempDir;

TEST(EPSDKWrapperHelperTest, HardwareTypeAndLogFile) {
    EXPECT_EQ(EPSDKWrapperHelper::hardware_type_for("x86_64"), "intel");
    EXPECT_EQ(EPSDKWrapperHelper::hardware_type_for("aarch64"), "arm64");
    EXPECT_EQ(EPSDKWrapperHelper::hardware_type_for(""), "arm64");

    // The root has to exist before the helper, because the constructor works out the default log
    // path there and then.
    testing::TempRoot root;
    EPSDKWrapperHelper helper;
    const auto log = helper.log_file_path();
    EXPECT_EQ(log, root.path() / "var/log/zelkbwinstall.log");
    EXPECT_TRUE(std::filesystem::is_regular_file(log));
}

TEST(EPSDKWrapperHelperTest, MissingInstallerResourceFailsWithoutRunningTheInstaller) {
    testing::TempRoot root;
    TempDir work;
    EPSDKWrapperHelperOptions options;
    options.resources_dir = work.path() / "no-resources";
    options.log_file = work.path() / "install.log";
    EPSDKWrapperHelper helper(options);
    const auto package = work.path() / "installer.pkg";
    write_file(package.string(), "whatever");
    // An empty optional tells a completion that never ran from one that reported false.
    std::optional<bool> result;
    helper.install_bwsdk_from(package, [&](bool ok) { result = ok; });
    EXPECT_EQ(result, std::optional<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(work.path() / "installer.xml"));
    // log_file_path would create this file, so its absence shows that the call ended before asking
    // for the log.
    EXPECT_FALSE(std::filesystem::exists(options.log_file));
}

}  // namespace
}  // namespace zelk
