// The daemon binary with the stand-in engine: the quarantine keeps what it holds. A damaged index (its head, its
// generation, a file missing) costs no item file and no detection, nor does any file the engine keeps there damaged
// in any way; a restore stays restored through a warm reset, a
// stop and a kill; a restore writes exactly the original name's bytes; a folder moved in while the daemon was down
// is caught up.

#include "app/testing/engine_recovery_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCatchUp = "Name=FileScan.OnAccess.CatchUp";
constexpr const char* kRepaired = "Name=FileScan.Quarantine.Repaired";

using QuarantineKeepsE2E = testing::EngineRecoveryE2E;

// A restore ordered by the service stays: the file is spared by the catch-up after a warm reset, after a stop and
// a start, and after a kill and a start, and no detection of it follows. Once its content changes, it is scanned
// like any other file.
TEST_F(QuarantineKeepsE2E, ARestoredFileStaysThroughAWarmResetAStopAndAKill) {
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    const fs::path file = watch / "restored.com";
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({file}));
    ASSERT_TRUE(restore("restore-stays", file)) << sim.actions().dump() << log();
    ASSERT_EQ(read_file(file).value_or(""), eicar_content());

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    int resets = 0;
    const Step steps[] = {
        {"a warm reset",
         [&] {
             const std::size_t before = count_in_log("quick warm reset");
             sim.queue_actions(json::array({action("reset-" + std::to_string(++resets), "RESET_PROGRAM")}));
             ASSERT_TRUE(wait_for_log("quick warm reset", before + 1)) << log();
         }},
        {"a stop and a start",
         [&] {
             daemon->kill(SIGTERM);
             ASSERT_NO_FATAL_FAILURE(start(daemon));
         }},
        {"a kill and a start",
         [&] {
             daemon->kill(SIGKILL);
             ASSERT_NO_FATAL_FAILURE(start(daemon));
         }},
    };
    const std::size_t reported = detections_of(file);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t caught_up = count_in_log(kCatchUp);
        ASSERT_NO_FATAL_FAILURE(step.run());
        ASSERT_TRUE(wait_for_log(kCatchUp, caught_up + 1)) << log();
        // Anything the catch-up found has reached the service by the third status report.
        ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
        EXPECT_EQ(read_file(file).value_or(""), eicar_content()) << "the restore was undone";
        EXPECT_EQ(detections_of(file), reported) << "detected again";
    }
    // Other content at the same path: the exemption is over.
    ASSERT_TRUE(write_file(file, eicar_content() + "  \n"));
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(file); }, kLimit)) << log();
}

// File names are bytes. In a shared 1777 folder, another user's test file whose name holds the byte 0xFF lies beside
// root's file named with U+FFFD (the name the first is shown under): its restore brings back exactly its own name
// and owner, and root's file is left as it was. A Latin-1 name comes back under itself.
TEST_F(QuarantineKeepsE2E, ARestoreWritesExactlyTheOriginalName) {
    const fs::path shared = watch / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path mine = shared / "t6victim\xEF\xBF\xBD.txt";
    const fs::path theirs = shared / "t6victim\xFF.txt";
    const fs::path latin1 = watch / "caf\xE9.com";
    ASSERT_TRUE(write_file(mine, "root's own file"));
    constexpr uid_t kNobody = 65534;

    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    // Another user's file: written elsewhere, given to that user, moved in.
    const fs::path staged = root.path() / "staged.txt";
    ASSERT_TRUE(write_file(staged, eicar_content()));
    ASSERT_EQ(::chown(staged.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::rename(staged.c_str(), theirs.c_str()), 0);
    ASSERT_TRUE(write_file(latin1, eicar_content()));
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(theirs) && !fs::exists(latin1); }, kLimit)) << log();

    ASSERT_TRUE(restore("restore-raw", theirs)) << sim.actions().dump() << log();
    ASSERT_TRUE(restore("restore-latin1", latin1)) << sim.actions().dump() << log();
    EXPECT_EQ(read_file(theirs).value_or(""), eicar_content());
    EXPECT_EQ(read_file(latin1).value_or(""), eicar_content());
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << "its owner comes back with it";
    EXPECT_EQ(read_file(mine).value_or(""), "root's own file") << "the other file was written over";
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared)) ++names;
    EXPECT_EQ(names, 2u);
}

// A folder of test files written before a stop, and moved into a watched folder while the daemon was down: its
// files keep their older times, yet the catch-up scans them (the folder changed), and those of its sub-folders.
TEST_F(QuarantineKeepsE2E, AFolderMovedInWhileTheDaemonWasDownIsQuarantinedAfterTheStart) {
    std::optional<testing::DaemonProcess> daemon;
    int round = 0;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
        const std::string tag = std::to_string(round++);
        const fs::path outside = root.path() / ("pack" + tag);
        fs::create_directories(outside / "inner");
        std::vector<fs::path> names;
        for (int i = 0; i < 5; ++i) names.push_back(fs::path("file" + std::to_string(i) + ".com"));
        names.push_back(fs::path("inner") / "deep0.com");
        names.push_back(fs::path("inner") / "deep1.com");
        double newest = 0;
        for (const auto& name : names) {
            ASSERT_TRUE(write_file(outside / name, eicar_content()));
            newest = std::max(newest, changed_at(outside / name));
        }
        if (!daemon) {
            ASSERT_NO_FATAL_FAILURE(start(daemon));
        }
        // The engine's mark passes the files' times by more than its slack: by their own times they are old.
        int pokes = 0;
        auto last_poke = std::chrono::steady_clock::time_point{};
        ASSERT_TRUE(testing::eventually(
            [&] {
                if (mark() > newest + 3) return true;
                // A change now and then, after which the watcher falls quiet (2 s) and moves the mark.
                if (std::chrono::steady_clock::now() - last_poke > std::chrono::seconds(4)) {
                    write_file(watch / ("poke" + tag + "-" + std::to_string(pokes++) + ".txt"), "clean");
                    last_poke = std::chrono::steady_clock::now();
                }
                return false;
            },
            kLimit))
            << log();
        daemon->kill(signal);
        const fs::path inside = watch / ("pack" + tag);
        ASSERT_EQ(::rename(outside.c_str(), inside.c_str()), 0);
        std::vector<fs::path> files;
        for (const auto& name : names) files.push_back(inside / name);
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(files));
    }
}

// A record too long for the file system's attribute space (a path near 4 KB) keeps its copy beside the item: one
// flipped byte in its log line and a restart, and the item is still listed, its file kept, and it comes back where
// it was when the service orders its restore.
TEST_F(QuarantineKeepsE2E, AnItemWithA4KBPathSurvivesADamagedRecord) {
    fs::path dir = watch;
    while (dir.string().size() < 3800) dir /= std::string(200, 'd');
    fs::create_directories(dir);
    const fs::path file = dir / std::string(3990 - dir.string().size(), 'f');
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({file}));
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    daemon->kill(SIGTERM);

    const fs::path log_file = quarantine_dir() / "index.log";
    std::string text = read_file(log_file).value_or("");
    const auto record = text.find(" A {");
    ASSERT_NE(record, std::string::npos);
    text[record + 40] ^= 0x01;
    ASSERT_TRUE(write_file(log_file, text));
    const std::size_t repaired = count_in_log(kRepaired);
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(wait_for_log(kRepaired, repaired + 1)) << log();
    const std::string item = item_of(file);
    ASSERT_FALSE(item.empty()) << "no longer listed";
    EXPECT_TRUE(fs::exists(quarantine_dir() / item));
    ASSERT_TRUE(restore("restore-long", file)) << sim.actions().dump() << log();
    EXPECT_EQ(read_file(file).value_or(""), eicar_content());
}

// Damage to the index's head or generation, a file of it missing, a link or a folder in its place, after a clean stop
// and after a kill in the middle of a burst: every detection reaches the service once (twice only where the kill came between the
// service's answer and the daemon's note of it), none is both quarantined and in place, and no item file is
// deleted whose original is gone.
TEST_F(QuarantineKeepsE2E, HeadOrGenerationDamageLosesNoItemAndNoDetection) {
    const auto first_line_of = [](const fs::path& file) {
        const std::string text = read_file(file).value_or("");
        return std::pair{text.substr(0, text.find('\n')), text.substr(std::min(text.size(), text.find('\n')))};
    };
    const auto replace_head = [&](const fs::path& file, const std::function<std::string(std::string)>& change) {
        auto [head, rest] = first_line_of(file);
        ASSERT_TRUE(write_file(file, change(head) + rest));
    };
    const auto bump_generation = [](int by) {
        return [by](std::string head) {
            const auto at = head.find(':') + 1;
            const auto end = head.find(',', at);
            return head.substr(0, at) + std::to_string(std::stoll(head.substr(at, end - at)) + by) + head.substr(end);
        };
    };
    // What a link points at (a sound copy of the file it stands for) is never read: the file is damage.
    int links = 0;
    const auto link_in_place = [&](const fs::path& file) {
        const fs::path target = root.path() / ("elsewhere-" + std::to_string(links++));
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
        fs::remove(file);
        fs::create_symlink(target, file);
    };
    const auto folder_in_place = [](const fs::path& file) {
        fs::remove(file);
        fs::create_directory(file);
    };
    struct Damage {
        const char* name;
        std::function<void(const fs::path& dir)> apply;
    };
    const Damage damages[] = {
        {"index.json a link", [&](const fs::path& dir) { link_in_place(dir / "index.json"); }},
        {"index.log a link", [&](const fs::path& dir) { link_in_place(dir / "index.log"); }},
        {"index.log a folder", [&](const fs::path& dir) { folder_in_place(dir / "index.log"); }},
        {"the head's key changed by one bit",
         [&](const fs::path& dir) {
             replace_head(dir / "index.json", [](std::string head) { return head.replace(2, 1, "G"); });
         }},
        {"the generation one higher", [&](const fs::path& dir) { replace_head(dir / "index.json", bump_generation(1)); }},
        {"the generation one lower", [&](const fs::path& dir) { replace_head(dir / "index.json", bump_generation(-1)); }},
        {"a head of the earlier form",
         [&](const fs::path& dir) { replace_head(dir / "index.json", [](std::string) { return "{\"items\":["; }); }},
        {"index.json deleted", [](const fs::path& dir) { fs::remove(dir / "index.json"); }},
        {"both damaged",
         [&](const fs::path& dir) {
             replace_head(dir / "index.json", [](std::string head) { return head.replace(2, 1, "G"); });
             replace_head(dir / "index.log", [](std::string head) { return head.replace(0, 1, head[0] == '0' ? "1" : "0"); });
         }},
    };
    constexpr int kFiles = 40;
    std::size_t lost = 0, deleted = 0, repeated = 0, in_place = 0;
    int runs = 0;
    int round = 0;
    for (const auto& damage : damages) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string(damage.name) + (killed ? ", after a kill in a burst" : ", after a clean stop"));
            const std::string tag = std::to_string(round++);
            std::optional<testing::DaemonProcess> daemon;
            ASSERT_NO_FATAL_FAILURE(start(daemon));
            ++runs;
            const auto files = write_eicars("g" + tag + "-", kFiles);
            std::optional<std::size_t> last_upload;
            std::size_t kill_at = 0;
            if (killed) {
                ASSERT_TRUE(testing::eventually(
                    [&] {
                        return std::count_if(files.begin(), files.end(),
                                             [](const fs::path& f) { return !fs::exists(f); }) >= kFiles / 2;
                    },
                    kLimit))
                    << log();
                daemon->kill(SIGKILL);
                kill_at = sim.journal().size();
                last_upload = last_upload_before(kill_at);
            } else {
                ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(files));
                ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
                daemon->kill(SIGTERM);
            }
            damage.apply(quarantine_dir());

            const std::size_t repaired = count_in_log(kRepaired);
            ASSERT_NO_FATAL_FAILURE(start(daemon));
            ++runs;
            EXPECT_TRUE(wait_for_log(kRepaired, repaired + 1)) << log();
            auto all = files;
            all.push_back(write_eicars("after" + tag + "-", 1)[0]);
            ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(all));
            ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
            const auto found = accepted();
            const auto items = testing::quarantined_items(quarantine_dir());
            for (const auto& file : all) {
                SCOPED_TRACE(file.string());
                const auto it = found.find(file.string());
                const std::size_t copies = it == found.end() ? 0 : it->second.size();
                lost += copies == 0 ? 1 : 0;
                EXPECT_GE(copies, 1u) << "lost";
                if (copies > 1) {
                    repeated += copies - 1;
                    const bool in_the_killed_upload =
                        killed && last_upload && it->second[0] == *last_upload && it->second[1] > kill_at;
                    EXPECT_TRUE(copies == 2 && in_the_killed_upload) << "sent twice";
                }
                if (fs::exists(file)) ++in_place;
                EXPECT_FALSE(fs::exists(file)) << "both quarantined and in place";
                const auto item = std::find_if(items.begin(), items.end(),
                                               [&](const auto& entry) { return entry.second == file.string(); });
                const bool kept = item != items.end() && fs::exists(quarantine_dir() / item->first);
                deleted += kept ? 0 : 1;
                EXPECT_TRUE(kept) << "its item file is gone, and its original too";
            }
            daemon->kill(SIGTERM);
            fs::remove_all(quarantine_dir());
        }
    }
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("deleted", static_cast<int>(deleted));
    RecordProperty("repeated", static_cast<int>(repeated));
    std::printf("index head, generation and kind damage: %zu cases, %d runs, %zu detections lost, %zu item files deleted, "
                "%zu sent again, %zu in place\n",
                std::size(damages) * 2, runs, lost, deleted, repeated, in_place);
}

// The user's own notes0.txt; EICAR written to notes1.txt and s.com, both quarantined, and enough after them that the
// log is folded into the snapshot. While the daemon is down, one bit of the first record's path makes "notes1"
// "notes0", and one digit of the second's SHA-256 changes. Both records fail their check: the damage is named, both
// items come back from their record copies, and the service's restores put each where it was, the user's file
// untouched; neither is caught again. Then one record of restored.json is damaged: its copy gives it back, and
// neither restored file is caught again.
TEST_F(QuarantineKeepsE2E, ADamagedSnapshotRecordRestoresNowhereElseAndIsNotCaughtAgain) {
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    const fs::path notes0 = watch / "notes0.txt";
    const fs::path notes1 = watch / "notes1.txt";
    const fs::path com = watch / "s.com";
    ASSERT_TRUE(write_file(notes0, "the user's own notes"));
    ASSERT_TRUE(write_file(notes1, eicar_content()));
    ASSERT_TRUE(write_file(com, eicar_content()));
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({notes1, com}));
    const std::string first = item_of(notes1);
    const std::string second = item_of(com);
    // Each quarantined file leaves two changes in the log (its addition, and the note that its detection was handed
    // over): past 1,024 changes the log is folded into the snapshot.
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(write_eicars("fill", 520)));
    const fs::path snapshot = quarantine_dir() / "index.json";
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::string text = read_file(snapshot).value_or("");
            return text.find(first) != std::string::npos && text.find(second) != std::string::npos;
        },
        kLimit))
        << log();
    daemon->kill(SIGTERM);

    std::string text = read_file(snapshot).value_or("");
    const auto record_of = [&](const std::string& id) { return text.rfind('\n', text.find(id)) + 1; };
    const auto path_at = text.find("notes1", record_of(first));
    const auto sha_at = text.find("\"sha256\":\"", record_of(second));
    ASSERT_LT(path_at, text.find('\n', record_of(first)));
    ASSERT_LT(sha_at, text.find('\n', record_of(second)));
    text[path_at + 5] ^= 0x01;  // notes1 -> notes0
    text[sha_at + 10] = text[sha_at + 10] == '0' ? '1' : '0';
    ASSERT_TRUE(write_file(snapshot, text));

    std::size_t repaired = count_in_log(kRepaired);
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(wait_for_log(kRepaired, repaired + 1)) << log();
    EXPECT_TRUE(wait_for_log("\"skipped\":2", 1)) << log();
    for (const auto& [action_id, id] : {std::pair{"restore-first", first}, std::pair{"restore-second", second}}) {
        sim.queue_actions(json::array({action(action_id, "RESTORE_QUARANTINE", {{"quarantineId", id}})}));
        ASSERT_TRUE(reached(action_id, "DONE")) << sim.actions().dump() << log();
    }
    EXPECT_EQ(read_file(notes0).value_or(""), "the user's own notes") << "a restore landed on the user's file";
    EXPECT_EQ(read_file(notes1).value_or(""), eicar_content());
    EXPECT_EQ(read_file(com).value_or(""), eicar_content());
    // Changes are handled in order: once a later test file is quarantined, the restored ones were seen.
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(write_eicars("later", 1)));
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    for (const auto& file : {notes1, com}) {
        EXPECT_TRUE(fs::exists(file)) << file << " caught again";
        EXPECT_EQ(detections_of(file), 1u) << file;
    }
    EXPECT_FALSE(fs::exists(watch / "notes0.txt.~1~"));
    daemon->kill(SIGTERM);

    // One byte of notes1.txt's exemption. Both files changed status while the daemon was down, so the catch-up
    // scans them.
    const fs::path restored = quarantine_dir() / "restored.json";
    std::string exemptions = read_file(restored).value_or("");
    const auto line = exemptions.find('\n') + 1;
    std::string notes1_hex;
    for (const unsigned char c : notes1.string()) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        notes1_hex += digits;
    }
    ASSERT_LT(exemptions.find(notes1_hex, line), exemptions.find('\n', line)) << exemptions;
    exemptions[line + 60] ^= 0x01;
    ASSERT_TRUE(write_file(restored, exemptions));
    ASSERT_EQ(::chmod(notes1.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(com.c_str(), 0640), 0);
    repaired = count_in_log(kRepaired);
    const std::size_t caught_up = count_in_log(kCatchUp);
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(wait_for_log(kCatchUp, caught_up + 1)) << log();
    ASSERT_TRUE(wait_for_log(kRepaired, repaired + 1)) << log();
    EXPECT_TRUE(wait_for_log("\"restoredRecovered\":1,\"restoredSkipped\":1", 1)) << log();
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    for (const auto& file : {notes1, com}) {
        EXPECT_EQ(read_file(file).value_or(""), eicar_content()) << file << ": its restore was undone";
        EXPECT_EQ(detections_of(file), 1u) << file;
    }
    EXPECT_EQ(read_file(notes0).value_or(""), "the user's own notes");
}

// A user writes new work where a quarantined file was, and the service orders the item restored: the restored file
// takes its path, and the user's file is kept beside it under its backup name with its owner and mode, the log
// saying where. A second restore keeps the next one.
TEST_F(QuarantineKeepsE2E, ARestoreOverAUsersNewerFileKeepsIt) {
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    const fs::path file = watch / "notes.com";
    constexpr uid_t kNobody = 65534;
    const bool root_user = ::geteuid() == 0;
    for (const int round : {1, 2}) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(write_file(file, eicar_content()));
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported({file}));
        const std::string users_work = "my newer work, round " + std::to_string(round);
        ASSERT_TRUE(write_file(file, users_work));
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        if (root_user) {
            ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        }
        const fs::path kept = watch / ("notes.com.~" + std::to_string(round) + "~");
        ASSERT_TRUE(restore("restore-over-" + std::to_string(round), file)) << sim.actions().dump() << log();
        EXPECT_EQ(read_file(file).value_or(""), eicar_content());
        EXPECT_EQ(read_file(kept).value_or(""), users_work) << "the user's file is lost";
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root_user) {
            EXPECT_EQ(st.st_uid, kNobody);
        }
        EXPECT_TRUE(wait_for_log("what stood at " + file.string() + " is kept as " + kept.string())) << log();
        // The restored file stays, and the kept one is the user's: neither is taken again.
        ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
        EXPECT_EQ(read_file(file).value_or(""), eicar_content());
        EXPECT_EQ(read_file(kept).value_or(""), users_work);
        // The next round quarantines the restored file again: its content changes, and the engine sees the change
        // before the test file is written back (one write over the other unseen would be the restored content).
        ASSERT_TRUE(write_file(file, "x"));
        struct stat changed {};
        ASSERT_EQ(::stat(file.c_str(), &changed), 0);
        const double changed_time = static_cast<double>(changed.st_ctim.tv_sec) + changed.st_ctim.tv_nsec / 1e9;
        ASSERT_TRUE(testing::eventually([&] { return mark() > changed_time; }, kLimit)) << mark() << " " << changed_time;
    }
}

// Many changed files, spread over many folders, written while the daemon was down, with the engine's bound for one
// catch-up lowered: the catch-up goes on past it in slices, a warning says how many wait, every test file is
// quarantined, and the next start scans none of them again.
TEST_F(QuarantineKeepsE2E, ABigCatchUpGoesOnPastItsBoundAndIsNotRepeated) {
    constexpr int kBound = 400;
    constexpr int kFolders = 40;
    constexpr int kCleanPerFolder = 50;
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    // A mark to catch up from: the watcher falls quiet after a change.
    ASSERT_TRUE(write_file(watch / "first.txt", "clean"));
    ASSERT_TRUE(testing::eventually([&] { return mark() > 0; }, kLimit)) << log();
    daemon->kill(SIGTERM);

    const fs::path config = root.path() / "var/lib/ZelkEndpointProtection/AVP/product/lib/standin.json";
    json engine_config = json::parse(read_file(config).value_or("{}"));
    engine_config["catch_up_limit"] = kBound;
    ASSERT_TRUE(write_file(config, engine_config.dump()));
    std::vector<fs::path> infected;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = watch / ("big" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kCleanPerFolder; ++i) {
            ASSERT_TRUE(write_file(folder / ("clean" + std::to_string(i) + ".txt"), "clean " + std::to_string(i)));
        }
        infected.push_back(folder / ("test" + std::to_string(f) + ".com"));
        ASSERT_TRUE(write_file(infected.back(), eicar_content()));
    }
    // Every file below the watched folder changed since the mark: those above, and the first one with the folder.
    int changed = 0;
    for (const auto& e : fs::recursive_directory_iterator(watch)) changed += e.is_regular_file() ? 1 : 0;
    ASSERT_GT(changed, kFolders * kCleanPerFolder);

    const std::size_t warned = count_in_log("Product event FileScan.OnAccess.CatchUp warns: ");
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(infected));
    EXPECT_TRUE(wait_for_log("Product event FileScan.OnAccess.CatchUp warns: " + std::to_string(changed - kBound) +
                             " changed file(s) wait"))
        << log();
    EXPECT_GE(count_in_log("Product event FileScan.OnAccess.CatchUp warns: "),
              warned + static_cast<std::size_t>(changed - 1) / kBound);
    // The last catch-up event: all scanned, none waiting. The log shows the event's line breaks escaped.
    const auto last_catch_up = [&] {
        const std::string text = log();
        const std::string head = std::string(kCatchUp) + "\\nData=";
        const auto at = text.rfind(head);
        if (at == std::string::npos) return json();
        const auto begin = at + head.size();
        return json::parse(text.substr(begin, text.find('\n', begin) - begin), nullptr, false);
    };
    ASSERT_TRUE(testing::eventually([&] { return last_catch_up().contains("notScanned"); }, kLimit)) << log();
    EXPECT_EQ(last_catch_up()["scanned"], changed);
    EXPECT_EQ(last_catch_up()["found"], kFolders);

    // Once the mark has passed the folders the catch-up changed itself, a new start scans none of them again.
    double newest = 0;
    for (const auto& e : fs::directory_iterator(watch)) {
        struct stat st {};
        if (!e.is_directory() || ::lstat(e.path().c_str(), &st) != 0) continue;
        newest = std::max(newest, static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9);
    }
    ASSERT_TRUE(testing::eventually([&] { return mark() > newest + 2; }, kLimit)) << mark() << " " << newest;
    daemon->kill(SIGTERM);
    const std::size_t caught_up = count_in_log(kCatchUp);
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(wait_for_log(kCatchUp, caught_up + 1)) << log();
    EXPECT_EQ(last_catch_up()["scanned"], 0) << "scanned again";
    EXPECT_TRUE(none_in_place(infected));
}

// Every file that a busy run leaves in the quarantine folder beside the items (found by listing the folder, so that
// a file added later is covered too), damaged in each way in turn while the daemon is down, with test files written
// meanwhile: after the start no item is lost, no item file is gone, every test file is found and reported, the
// restored file and the user's own file are as they were, and a line names the damaged file.
TEST_F(QuarantineKeepsE2E, EveryFileTheQuarantineKeepsDamagedInEveryWayCostsNothing) {
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    const fs::path user_file = watch / "user.txt";
    ASSERT_TRUE(write_file(user_file, "the user's own words"));
    const auto busy = write_eicars("busy-", 6);
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(busy));
    ASSERT_TRUE(restore("restore-busy", busy[0])) << sim.actions().dump() << log();
    ASSERT_TRUE(testing::eventually([&] { return mark() > changed_at(busy[0]); }, kLimit)) << log();
    daemon->kill(SIGTERM);

    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(quarantine_dir())) {
        const std::string name = entry.path().filename().string();
        // The items themselves and their record copies hold what was quarantined: not records the engine keeps.
        const bool item = name.size() >= 32 && name.find_first_not_of("0123456789abcdef") >= 32;
        if (!item && name.find(".damaged-") == std::string::npos) kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    ASSERT_GE(kept.size(), 5u) << "the index, its log, the mark and the restored files' two at least";
    // A file that one case left gone (a link or a folder moved aside, a file deleted) is put back as the run left
    // it before the next case, so that each case damages the file itself.
    std::map<std::string, std::string> as_left;
    for (const auto& name : kept) as_left[name] = read_file(quarantine_dir() / name).value_or("");

    int links = 0;
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const Damage damages[] = {
        {"a byte flipped",
         [](const fs::path& file) {
             std::string text = read_file(file).value_or("");
             ASSERT_FALSE(text.empty());
             text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 0x01);
             ASSERT_TRUE(write_file(file, text));
         }},
        {"cut in half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"deleted", [](const fs::path& file) { fs::remove(file); }},
        {"a link to a sound copy",
         [&](const fs::path& file) {
             const fs::path target = root.path() / ("elsewhere-" + std::to_string(links++));
             fs::copy_file(file, target, fs::copy_options::overwrite_existing);
             fs::remove(file);
             fs::create_symlink(target, file);
         }},
        {"a folder",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         }},
    };
    std::size_t lost = 0, deleted = 0, missed = 0, changed = 0, unnamed = 0, cases = 0, restored_caught = 0;
    for (const auto& name : kept) {
        for (const auto& damage : damages) {
            SCOPED_TRACE(name + " " + damage.name);
            ++cases;
            const fs::path file = quarantine_dir() / name;
            struct stat st {};
            if (::lstat(file.c_str(), &st) != 0) {
                ASSERT_TRUE(write_file(file, as_left[name]));
            }
            const auto items = testing::quarantined_items(quarantine_dir());
            const bool restored_in_place = fs::exists(busy[0]);
            damage.apply(file);
            const auto down = write_eicars("down" + std::to_string(cases) + "-", 2);
            const std::size_t log_before = log().size();
            ASSERT_NO_FATAL_FAILURE(start(daemon));
            ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(down));
            for (const auto& f : down) missed += detections_of(f) == 0 ? 1 : 0;
            const auto after = testing::quarantined_items(quarantine_dir());
            for (const auto& [id, path] : items) {
                const bool listed = after.count(id) != 0;
                lost += listed ? 0 : 1;
                EXPECT_TRUE(listed) << "item " << id << " of " << path << " lost";
                deleted += fs::exists(quarantine_dir() / id) ? 0 : 1;
                EXPECT_TRUE(fs::exists(quarantine_dir() / id)) << "item file " << id << " deleted";
            }
            const bool user_kept = read_file(user_file).value_or("") == "the user's own words";
            changed += user_kept ? 0 : 1;
            EXPECT_TRUE(user_kept) << "a user's file changed";
            // The restored file's exemption is kept twice: whatever one file lost, the file is not caught again.
            if (restored_in_place) {
                const bool still = read_file(busy[0]).value_or("") == eicar_content();
                restored_caught += still ? 0 : 1;
                EXPECT_TRUE(still) << "the restored file was caught again or changed";
                if (!fs::exists(busy[0])) {
                    // Restored again, so that the cases after this one find it in place.
                    ASSERT_TRUE(restore("restore-again-" + std::to_string(cases), busy[0])) << log();
                }
            }
            const bool named = testing::eventually(
                [&] { return log().substr(log_before).find(name) != std::string::npos; }, kLimit);
            unnamed += named ? 0 : 1;
            EXPECT_TRUE(named) << log().substr(log_before);
            daemon->kill(SIGTERM);
        }
    }
    std::printf("quarantine folder damage table: %zu files, %zu cases, %zu items lost, %zu item files deleted, %zu "
                "detections lost, %zu user files changed, %zu not named, restored file caught again %zu time(s)\n",
                kept.size(), cases, lost, deleted, missed, changed, unnamed, restored_caught);
}

// The on-access mark lost, set decades ahead (a sound record of a time to come), a folder or a link in its place,
// with test files written while the daemon was down: the start walks every watched file, finds them all, and a
// warning names the mark.
TEST_F(QuarantineKeepsE2E, AMarkThatCannotBeBelievedLosesNoDetection) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const Case cases[] = {
        {"lost", [](const fs::path& mark) { fs::remove(mark); }},
        {"decades ahead",
         [](const fs::path& mark) {
             const std::string body = "M 4102444800.000000000";  // 2100-01-01
             char crc[9];
             std::snprintf(crc, sizeof crc, "%08x", testing::index_crc32(body));
             ASSERT_TRUE(write_file(mark, std::string(crc) + " " + body + "\n"));
         }},
        {"a folder",
         [](const fs::path& mark) {
             fs::remove(mark);
             fs::create_directory(mark);
         }},
        {"a link to a sound copy",
         [&](const fs::path& mark) {
             fs::copy_file(mark, root.path() / "elsewhere.mark", fs::copy_options::overwrite_existing);
             fs::remove(mark);
             fs::create_symlink(root.path() / "elsewhere.mark", mark);
         }},
    };
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(write_file(watch / "first.txt", "clean"));
    ASSERT_TRUE(testing::eventually([&] { return mark() > 0; }, kLimit)) << log();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon->kill(SIGTERM);
        const auto down = write_eicars("m" + std::to_string(round++) + "-", 3);
        c.apply(quarantine_dir() / "watched.mark");
        const std::size_t warned = count_in_log("warns: the on-access mark (watched.mark)");
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(down));
        EXPECT_TRUE(wait_for_log("warns: the on-access mark (watched.mark)", warned + 1)) << log();
        // Written anew once the walk is done: the next start believes it.
        ASSERT_TRUE(testing::eventually([&] { return mark() > 0 && mark() < 4102444800.0; }, kLimit)) << log();
    }
}

}  // namespace
}  // namespace zelk
