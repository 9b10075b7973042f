#include "core/paths.h"

#include "core/testing/temp_root.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, EverythingHangsOffTheRoot) {
    testing::TempRoot root;
    EXPECT_EQ(get_platform_data_dir(), (root.path() / "var/lib/ZelkNetworks/EndpointProtection").string());
    EXPECT_EQ(get_logs_export_dir(), root.path() / "var/lib/ZelkNetworks/ZelkEndpointProtectionLogs");
    EXPECT_EQ(get_ca_bundle_path(), root.path() / "usr/share/zelk-epp/libcurl_ca_certs.pem");
    EXPECT_EQ(get_run_dir(), root.path() / "run/zelknetworks");
    EXPECT_FALSE(fs::exists(get_platform_data_dir()));
}

TEST(PathsTest, DataDirIsCreatedPrivate) {
    testing::TempRoot root;
    auto dir = get_data_dir();
    EXPECT_TRUE(fs::is_directory(dir));
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(get_data_dir(), dir);  // second call finds it
}

TEST(PathsTest, DataDirRefusesLinkOrFile) {
    {
        testing::TempRoot root;
        fs::create_directories(root.path() / "var/lib/ZelkNetworks");
        fs::create_directories(root.path() / "elsewhere");
        fs::create_directory_symlink(root.path() / "elsewhere", get_platform_data_dir());
        EXPECT_THROW(get_data_dir(), fs::filesystem_error);
    }
    {
        testing::TempRoot root;
        fs::create_directories(root.path() / "var/lib/ZelkNetworks");
        std::ofstream(get_platform_data_dir()) << "x";
        EXPECT_THROW(get_data_dir(), fs::filesystem_error);
    }
}

TEST(PathsTest, UnsetRootIsSlash) {
    testing::TempRoot root;
    ::unsetenv("EPP_ROOT");
    EXPECT_EQ(epp_root(), fs::path("/"));
    EXPECT_EQ(get_platform_data_dir(), "/var/lib/ZelkNetworks/EndpointProtection");
}

}  // namespace
}  // namespace zelk
