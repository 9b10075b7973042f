/*
 * Checks where the program's paths land below the root, how get_data_dir creates or resolves its
 * folder, and what require_private_path lets through. The tests of derived paths need their
 * TempRoot before they ask for a path, since the expected values hang off its folder. Links are
 * judged in two ways: get_data_dir follows one at or above the data directory, while
 * require_private_path refuses one that stands at the path it is given.
 */
#include "core/paths.h"

#include "core/testing/temp_root.h"

#include <fstream>
#include <stdexcept>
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
    // Asking for the paths must not create them; of the functions used here only get_data_dir does
    // that.
    EXPECT_FALSE(fs::exists(get_platform_data_dir()));
}

TEST(PathsTest, DataDirIsCreatedPrivate) {
    testing::TempRoot root;
    auto dir = get_data_dir();
    EXPECT_TRUE(fs::is_directory(dir));
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(get_data_dir(), dir);  // second call finds it
}

// A link at or above the data directory is the operator's: followed once, the real path answered.
TEST(PathsTest, DataDirFollowsALinkAtOrAboveIt) {
    {
        testing::TempRoot root;
        fs::create_directories(root.path() / "var/lib/ZelkNetworks");
        fs::create_directories(root.path() / "elsewhere");
        fs::create_directory_symlink(root.path() / "elsewhere", get_platform_data_dir());
        // The expected side is made canonical too, because the temporary folder may itself be
        // reached through a link.
        EXPECT_EQ(get_data_dir(), fs::canonical(root.path() / "elsewhere"));
    }
    {
        testing::TempRoot root;
        fs::create_directories(root.path() / "var");
        fs::create_directories(root.path() / "disk/lib");
        // Here the link stands above the data directory and the two folders below it are missing,
        // so they have to be created through the link before the path can be resolved.
        fs::create_directory_symlink(root.path() / "disk/lib", root.path() / "var/lib");
        const auto dir = get_data_dir();
        EXPECT_EQ(dir, fs::canonical(root.path() / "disk/lib/ZelkNetworks/EndpointProtection"));
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

TEST(PathsTest, DataDirRefusesAFileOrADanglingLink) {
    {
        testing::TempRoot root;
        fs::create_directories(root.path() / "var/lib/ZelkNetworks");
        // is_directory answers false for a link to nothing, so get_data_dir goes on to create the
        // folder and meets the link in its place.
        fs::create_directory_symlink(root.path() / "nowhere", get_platform_data_dir());
        EXPECT_THROW(get_data_dir(), fs::filesystem_error);
    }
    {
        testing::TempRoot root;
        fs::create_directories(root.path() / "var/lib/ZelkNetworks");
        // fs::canonical would resolve a plain file without complaint, so the refusal has to come
        // from create_private_directories.
        std::ofstream(get_platform_data_dir()) << "x";
        EXPECT_THROW(get_data_dir(), fs::filesystem_error);
    }
}

// A link in place of trusted data is refused, whatever it points at: whoever made it decides what it reaches.
TEST(PathsTest, PrivatePathRefusesALink) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "real.ini") << "[general]\n";
    ::chmod((dir.path() / "real.ini").c_str(), 0600);
    fs::create_directories(dir.path() / "folder");
    ::chmod((dir.path() / "folder").c_str(), 0700);
    struct Case {
        const char* name;
        fs::path path;
    };
    fs::create_symlink(dir.path() / "real.ini", dir.path() / "file-link");
    fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    const Case refused[] = {{"link to a file", dir.path() / "file-link"},
                            {"link to a folder", dir.path() / "folder-link"},
                            {"dangling link", dir.path() / "dangling"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A try block instead of EXPECT_THROW, so that the message can be compared as well: it has
        // to name the link itself, not its target.
        try {
            require_private_path(c.path);
            ADD_FAILURE() << "the link was trusted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "'" + c.path.string() + "' is a symbolic link; refusing to trust it");
        }
    }
    // What links point at, and what is missing, pass.
    EXPECT_NO_THROW(require_private_path(dir.path() / "real.ini"));
    EXPECT_NO_THROW(require_private_path(dir.path() / "folder"));
    EXPECT_NO_THROW(require_private_path(dir.path() / "missing"));
}

TEST(PathsTest, UnsetRootIsSlash) {
    // With the variable unset the paths are those of the real system, so only their text is
    // compared; calling get_data_dir here could create the real folder.
    testing::TempRoot root;
    ::unsetenv("EPP_ROOT");
    EXPECT_EQ(epp_root(), fs::path("/"));
    EXPECT_EQ(get_platform_data_dir(), "/var/lib/ZelkNetworks/EndpointProtection");
}

}  // namespace
}  // namespace zelk
