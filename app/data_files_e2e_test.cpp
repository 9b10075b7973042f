// Every file and folder of the data directory's table (core/data_files.h), put in place as a link or a second
// name, stops the real daemon at start with 77 and one stderr line naming it, and nothing is written through it;
// a file or a dangling link in place of the data directory does the same.

#include "core/data_files.h"
#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;

using testing::kDaemonWaitLimit;

// The entry's path below the data directory, as a daemon that does not run as a service lays it out.
fs::path entry_path(const fs::path& data_dir, const DataFileEntry& entry) {
    return data_file_path(data_paths_of(data_dir, "prod", false), entry.file);
}

enum class Fault { link_to_copy, dangling_link, second_name };

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::link_to_copy:
            return "a link to a copy";
        case Fault::dangling_link:
            return "a dangling link";
        case Fault::second_name:
            return "a second hard link";
    }
    return "?";
}

struct Outcome {
    int exit_code = -1;
    std::string stderr_text;
};

Outcome start_daemon(const testing::TempRoot& root) {
    const fs::path stderr_file = root.path() / "stderr.txt";
    testing::DaemonProcess daemon(stderr_file, testing::DaemonProcess::Stderr::Truncate);
    EXPECT_TRUE(daemon.started());
    const auto status = daemon.wait_for_exit(kDaemonWaitLimit);
    if (!status || !WIFEXITED(*status)) {
        ADD_FAILURE() << "still running or killed";
        return {};
    }
    return {WEXITSTATUS(*status), read_file(stderr_file).value_or("")};
}

TEST(DataFilesTable, EachFileAsALinkOrASecondNameStopsTheStartNamingIt) {
    std::size_t tried = 0;
    for (const auto& entry : kDataFiles) {
        for (const Fault fault : {Fault::link_to_copy, Fault::dangling_link, Fault::second_name}) {
            if (fault == Fault::second_name && (entry.folder || !entry.private_file)) {
                continue;
            }
            const fs::path shown = fs::path(entry_path("<data>", entry));
            SCOPED_TRACE(shown.string() + " as " + fault_name(fault));
            testing::TempRoot root;
            const fs::path data_dir = root.data_dir();
            fs::create_directories(data_dir);
            const fs::path at = entry_path(data_dir, entry);
            fs::create_directories(at.parent_path());
            // The other name lies outside the data directory, where a local user could reach it.
            const fs::path other = root.path() / ("other-" + at.filename().string());
            const std::string content = "content of another name";
            switch (fault) {
                case Fault::link_to_copy:
                    if (entry.folder) {
                        fs::create_directory(other);
                        ASSERT_TRUE(write_file(other / "inside", content));
                        fs::create_directory_symlink(other, at);
                    } else {
                        ASSERT_TRUE(write_file(other, content));
                        fs::create_symlink(other, at);
                    }
                    break;
                case Fault::dangling_link:
                    fs::create_symlink(other, at);
                    break;
                case Fault::second_name:
                    ASSERT_TRUE(write_file(other, content));
                    fs::create_hard_link(other, at);
                    break;
            }
            const Outcome outcome = start_daemon(root);
            ++tried;
            EXPECT_EQ(outcome.exit_code, kExitUntrustedFile) << outcome.stderr_text;
            EXPECT_TRUE(outcome.stderr_text.starts_with("epp_daemon: error: ")) << outcome.stderr_text;
            EXPECT_EQ(std::count(outcome.stderr_text.begin(), outcome.stderr_text.end(), '\n'), 1)
                << outcome.stderr_text;
            EXPECT_NE(outcome.stderr_text.find("'" + (fs::canonical(at.parent_path()) / at.filename()).string() + "'"),
                      std::string::npos)
                << outcome.stderr_text;
            // Nothing read or written through the other name, nothing made where the dangling link points.
            if (fault == Fault::dangling_link) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
            } else {
                EXPECT_EQ(read_file(entry.folder ? other / "inside" : other).value_or("?"), content);
                if (entry.folder) {
                    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
                }
            }
        }
    }
    EXPECT_GE(tried, 2 * kDataFiles.size());
}

TEST(DataFilesTable, AFileOrADanglingLinkInPlaceOfTheDataDirectoryStopsTheStart) {
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a dangling link" : "a file");
        testing::TempRoot root;
        const fs::path data_dir = root.data_dir();
        fs::create_directories(data_dir.parent_path());
        if (dangling) {
            fs::create_symlink(root.path() / "nowhere", data_dir);
        } else {
            ASSERT_TRUE(write_file(data_dir, "not a folder"));
        }
        const Outcome outcome = start_daemon(root);
        EXPECT_EQ(outcome.exit_code, kExitUntrustedFile) << outcome.stderr_text;
        EXPECT_EQ(std::count(outcome.stderr_text.begin(), outcome.stderr_text.end(), '\n'), 1) << outcome.stderr_text;
        EXPECT_NE(outcome.stderr_text.find(data_dir.string()), std::string::npos) << outcome.stderr_text;
        if (dangling) {
            EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
        } else {
            EXPECT_EQ(read_file(data_dir).value_or("?"), "not a folder");
        }
    }
}

}  // namespace
}  // namespace zelk
