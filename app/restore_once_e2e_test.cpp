// The daemon binary with the stand-in engine: a restore ordered by the service is done exactly once and stays done.
// The daemon is killed at each step of a restore (the engine stops the process at a named step) and started again;
// two restores of one path, a user's save while a restore runs, and a folder that forbids the restore's rename.

#include "app/testing/engine_recovery_root.h"
#include "core/testing/append_only_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the engine reads at a restore's steps (engine/standin/controls.h); set only around one daemon's start.
class StepEnvironment {
public:
    StepEnvironment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~StepEnvironment() { ::unsetenv(name_); }
    StepEnvironment(const StepEnvironment&) = delete;
    StepEnvironment& operator=(const StepEnvironment&) = delete;

private:
    const char* name_;
};

class RestoreOnceE2E : public testing::EngineRecoveryE2E {
protected:
    // Restore temporaries, backups and records left behind for `file`'s name, in its folder and in the quarantine.
    std::set<std::string> left_behind(const fs::path& file) const {
        std::set<std::string> left;
        const std::string name = file.filename().string();
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with(name + ".~") || n.find(".restore-") != std::string::npos) left.insert(n);
        }
        for (const auto& e : fs::directory_iterator(quarantine_dir())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with("restoring")) left.insert(n);
        }
        return left;
    }
    std::vector<std::string> stages(const std::string& action_id) {
        std::vector<std::string> out;
        for (const auto& report : sim.action_reports(action_id)) out.push_back(report.value("stage", ""));
        return out;
    }
    // Restored once and kept: in place with its content, its item gone, nothing left beside it, and no detection of
    // it but the first, by the third status report after a catch-up.
    void expect_restored_once(const fs::path& file, std::size_t detections = 1) {
        ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
        EXPECT_EQ(read_file(file).value_or(""), eicar_content()) << log();
        EXPECT_EQ(item_of(file), "") << "still listed, or quarantined anew";
        EXPECT_EQ(left_behind(file), std::set<std::string>{});
        EXPECT_EQ(detections_of(file), detections) << "detected again";
    }
};

// A kill at each step of a restore, and one right after DONE reached the service: after the start that follows, the
// file is restored once, the item gone, DONE sent (and no ERROR), nothing quarantined anew and no temporary left.
TEST_F(RestoreOnceE2E, ARestoreKilledAtAnyStepIsDoneOnce) {
    const char* const steps[] = {"before-temporary", "after-temporary", "after-rename", "after-index-removal", "ended",
                                 "after the stage is sent"};
    int n = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        const fs::path file = watch / ("killed-" + std::to_string(n) + ".com");
        const std::string action_id = "restore-killed-" + std::to_string(n++);
        const bool in_engine = std::string(step).starts_with("after-") || std::string(step) == "before-temporary" ||
                               std::string(step) == "ended";
        std::optional<testing::DaemonProcess> daemon;
        {
            std::optional<StepEnvironment> kill_at;
            if (in_engine) kill_at.emplace("EPSDK_STANDIN_KILL_AT", step);
            ASSERT_NO_FATAL_FAILURE(start(daemon));
        }
        ASSERT_TRUE(write_file(file, eicar_content()));
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({file}));
        const std::string item = item_of(file);
        ASSERT_FALSE(item.empty());
        sim.queue_actions(json::array({action(action_id, "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
        if (in_engine) {
            const auto status = daemon->wait_for_exit(kLimit);
            ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << log();
            daemon.reset();
        } else {
            ASSERT_TRUE(reached(action_id, "DONE")) << sim.actions().dump() << log();
            daemon->kill(SIGKILL);
        }
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        ASSERT_TRUE(reached(action_id, "DONE")) << sim.actions().dump() << log();
        ASSERT_NO_FATAL_FAILURE(expect_restored_once(file));
        const auto seen = stages(action_id);
        for (const auto& stage : seen) EXPECT_TRUE(stage == "DELIVERED" || stage == "DONE") << stage;
        daemon->kill(SIGTERM);
    }
}

// Two items quarantined from one path, restored one after the other: the second restore moves the first restored
// file aside, and both stay restored; neither is caught again.
TEST_F(RestoreOnceE2E, TwoRestoresOfOnePathKeepBoth) {
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    const fs::path file = watch / "twice.com";
    std::vector<std::string> items;
    for (const int round : {1, 2}) {
        ASSERT_TRUE(write_file(file, eicar_content()));
        ASSERT_TRUE(testing::eventually([&] { return detections_of(file) == static_cast<std::size_t>(round); }, kLimit))
            << log();
        ASSERT_TRUE(testing::eventually([&] { return !fs::exists(file); }, kLimit));
    }
    for (const auto& [id, path] : testing::quarantined_items(quarantine_dir())) {
        if (path == file.string()) items.push_back(id);
    }
    ASSERT_EQ(items.size(), 2u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string action_id = "restore-twice-" + std::to_string(i);
        sim.queue_actions(json::array({action(action_id, "RESTORE_QUARANTINE", {{"quarantineId", items[i]}})}));
        ASSERT_TRUE(reached(action_id, "DONE")) << sim.actions().dump() << log();
    }
    const fs::path first = watch / "twice.com.~1~";
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    EXPECT_EQ(read_file(file).value_or(""), eicar_content());
    EXPECT_EQ(read_file(first).value_or(""), eicar_content()) << "the first restore undone";
    EXPECT_EQ(item_of(file), "");
    EXPECT_EQ(item_of(first), "") << "the first restored file quarantined anew";
    EXPECT_EQ(detections_of(file), 2u);
    EXPECT_EQ(detections_of(first), 0u);
    // Through a restart too.
    daemon->kill(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    EXPECT_EQ(read_file(first).value_or(""), eicar_content());
    EXPECT_EQ(detections_of(first), 0u);
}

// The user saves at the path while the restore runs (the engine holds the restore after writing its temporary): the
// user's save is scanned as any file is, and kept under its backup name; the restored file stays restored.
TEST_F(RestoreOnceE2E, AUsersSaveDuringARestoreCostsTheRestoreNothing) {
    const fs::path hold = root.path() / "hold";
    std::optional<testing::DaemonProcess> daemon;
    {
        StepEnvironment at("EPSDK_STANDIN_HOLD_AT", "after-temporary");
        StepEnvironment file_env("EPSDK_STANDIN_HOLD_FILE", hold.string());
        ASSERT_NO_FATAL_FAILURE(start(daemon));
    }
    const fs::path file = watch / "saved.com";
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({file}));
    sim.queue_actions(json::array({action("restore-saved", "RESTORE_QUARANTINE", {{"quarantineId", item_of(file)}})}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(hold); }, kLimit)) << log();
    ASSERT_TRUE(write_file(file, "the user's save"));
    // Scanned once the engine's mark (the moment before which it handled every change) has passed it.
    const double saved = changed_at(file);
    ASSERT_TRUE(testing::eventually([&] { return mark() > saved + 1; }, kLimit)) << mark() << " " << saved;
    fs::remove(hold);
    ASSERT_TRUE(reached("restore-saved", "DONE")) << sim.actions().dump() << log();
    const fs::path kept = watch / "saved.com.~1~";
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    EXPECT_EQ(read_file(file).value_or(""), eicar_content()) << "the restore undone";
    EXPECT_EQ(read_file(kept).value_or(""), "the user's save");
    EXPECT_EQ(item_of(file), "");
    EXPECT_EQ(detections_of(file), 1u);
}

// A folder whose attribute forbids the restore's rename (append-only): the restore is refused before anything is
// written, saying why, and leaves nothing; once the attribute is lifted and the daemon started again, the restore
// ordered again brings the file back, and it stays.
TEST_F(RestoreOnceE2E, ARestoreIntoAnAppendOnlyFolderLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a folder's attributes needs root";
    const fs::path folder = watch / "locked";
    fs::create_directories(folder);
    const testing::AppendOnlyFolder locked(folder);
    if (!locked.supported()) GTEST_SKIP() << "the file system keeps no attributes";

    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    const fs::path file = folder / "a.com";
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({file}));
    const std::string item = item_of(file);
    ASSERT_TRUE(locked.set(true));
    sim.queue_actions(json::array({action("restore-locked", "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
    ASSERT_TRUE(reached("restore-locked", "ERROR")) << sim.actions().dump() << log();
    EXPECT_TRUE(wait_for_log("is append-only or immutable: nothing is restored into it")) << log();
    EXPECT_TRUE(fs::is_empty(folder)) << "written into it";
    EXPECT_EQ(item_of(file), item);

    ASSERT_TRUE(locked.set(false));
    daemon->kill(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    sim.queue_actions(json::array({action("restore-unlocked", "RESTORE_QUARANTINE", {{"quarantineId", item}})}));
    ASSERT_TRUE(reached("restore-unlocked", "DONE")) << sim.actions().dump() << log();
    ASSERT_NO_FATAL_FAILURE(expect_restored_once(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zelk
