/*
 * Exercises the GUI's log against real files in temporary folders: which folder is chosen, what an
 * archive holds and who may read it, and how links are refused. The folder test changes the
 * environment of the whole process, so it must not run beside threads that read it.
 */
#include "gui/gui_program_log.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the pointer from getenv may no longer be valid after
        // setenv. An empty optional means the variable was unset, which differs from an empty
        // value.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Not copied, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(GuiProgramLog, DefaultFolderTable) {
    struct Row {
        // A nullptr here leaves the variable unset for that row.
        const char* state;
        const char* home;
        const char* folder;
    };
    const Row rows[] = {
        {"/s", "/h", "/s/zelknetworks/epp_gui"},
        {nullptr, "/h", "/h/.local/state/zelknetworks/epp_gui"},
        {"relative", "/h", "/h/.local/state/zelknetworks/epp_gui"},  // only absolute values count
        {nullptr, nullptr, ""},
    };
    for (const auto& row : rows) {
        // Both variables are restored at the end of each pass, so no row sees the values of the
        // one before.
        ScopedEnv state("XDG_STATE_HOME", row.state);
        ScopedEnv home("HOME", row.home);
        EXPECT_EQ(GuiProgramLog::default_folder(), fs::path(row.folder))
            << (row.state ? row.state : "-") << " " << (row.home ? row.home : "-");
    }
}

TEST(GuiProgramLog, ArchiveHoldsTheLogAndOnlyTheLatestArchiveStays) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "state" / "epp_gui";
    GuiProgramLog log(folder);
    struct stat info{};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    log.logger().info("first line of the GUI");
    // Lies beside the log to show that the archive leaves other files out: one entry is expected
    // below.
    ASSERT_TRUE(write_file(folder / "unrelated.txt", "not a log"));

    const fs::path first = log.make_archive(1000);
    EXPECT_EQ(first, folder / "archives" / "epp_gui_logs_1000.zip");
    ASSERT_EQ(::lstat(first.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    // No right of any kind for group or others, whatever umask the test runs under.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    auto entries = testing::read_zip(first);
    ASSERT_EQ(entries.size(), 1u);
    // Entries carry the name of the log's folder in front.
    EXPECT_EQ(entries[0].name, "epp_gui/epp_gui.log");
    EXPECT_NE(entries[0].content.find("first line of the GUI"), std::string::npos);

    log.logger().info("second line");
    const fs::path second = log.make_archive(2000);
    // Making the archive for 2000 removed the one for 1000.
    EXPECT_FALSE(fs::exists(first));
    entries = testing::read_zip(second);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].content.find("second line"), std::string::npos);
}

TEST(GuiProgramLog, LinksAreRefused) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_symlink(dir.path() / "real", dir.path() / "linked");
    EXPECT_THROW(GuiProgramLog(dir.path() / "linked"), fs::filesystem_error);

    fs::create_directories(dir.path() / "folder");
    // The link's target does not exist. Opening the log through it would create that file, so its
    // absence at the end shows the refusal came before the opening.
    fs::create_symlink(dir.path() / "elsewhere.log", dir.path() / "folder" / "epp_gui.log");
    EXPECT_THROW(GuiProgramLog(dir.path() / "folder"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.log"));
}

}  // namespace
}  // namespace zelk
