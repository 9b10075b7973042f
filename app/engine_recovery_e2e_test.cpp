// The daemon binary with the stand-in engine after what a restart must mend: a damaged quarantine index, files
// written while the daemon was down or killed, a quarantine that cannot be used at all. Every quarantined file's
// detection reaches the simulated service, none is both quarantined and in place, and the engine goes on
// quarantining after the start.

#include "app/testing/engine_recovery_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::EngineRecoveryE2E;
using testing::index_crc32;
using testing::kEventsPath;

// The index's change log as lines, and written back.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

struct Damage {
    const char* name;
    // Changes the log's lines; answers the path of the item whose record it damaged, or "".
    std::function<std::string(std::vector<std::string>& lines)> apply;
};

// The record line of the i-th addition.
std::size_t addition(const std::vector<std::string>& lines, std::size_t i) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].size() > 11 && lines[at][9] == 'A' && seen++ == i) return at;
    }
    return lines.size();
}

std::string path_of(const std::string& line) {
    const json record = json::parse(line.substr(11), nullptr, false);
    return record.is_object() ? record.value("filePath", "") : "";
}

// A quarantine index with one damaged record in its change log, as the daemon found it after a kill: the engine
// repairs it at the start, and the daemon goes on. The damaged record's own detection may go again (its delivery
// was on record only in the index); every other goes once.
// A quarantine index with one damaged record in its change log, as a kill in the middle of a burst left it: the
// engine repairs it at the start and goes on. Every quarantined file's detection reaches the service, and once: a
// repeat is allowed only for the damaged record's own item (its delivery was on record in the index alone), or where
// the kill came after the service took an upload and before the daemon could note it. Files the kill left
// unscanned are caught up.
TEST_F(EngineRecoveryE2E, ADamagedQuarantineIndexIsRepairedAndNoDetectionIsLost) {
    constexpr std::size_t kDamaged = 5;  // the addition whose record is damaged
    const Damage damages[] = {
        {"flipped byte mid-file",
         [](std::vector<std::string>& lines) {
             const auto at = addition(lines, kDamaged);
             const std::string path = path_of(lines[at]);
             lines[at][40] ^= 0x01;
             return path;
         }},
        {"broken JSON with a valid checksum",
         [](std::vector<std::string>& lines) {
             const auto at = addition(lines, kDamaged);
             const std::string path = path_of(lines[at]);
             const std::string body = "A " + lines[at].substr(11, 40);
             char crc[9];
             std::snprintf(crc, sizeof crc, "%08x", index_crc32(body));
             lines[at] = std::string(crc) + " " + body + "\n";
             return path;
         }},
        {"huge line mid-file",
         [](std::vector<std::string>& lines) {
             lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(addition(lines, kDamaged)),
                          std::string(2u << 20, 'x').append("\n"));
             return std::string();
         }},
        {"huge tail",
         [](std::vector<std::string>& lines) {
             lines.emplace_back(2u << 20, 'x');
             return std::string();
         }},
        {"torn tail",
         [](std::vector<std::string>&) { return std::string(); }},  // 100 MB of zeros appended below
    };
    constexpr int kFiles = 40;
    std::size_t lost = 0;
    std::size_t repeated = 0;
    std::size_t quarantined_at_kill = 0;
    int runs = 0;
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Each case on a quarantine of its own.
        const std::string tag = std::to_string(runs / 2);
        std::optional<testing::DaemonProcess> daemon;
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        ++runs;
        const auto files = write_eicars("d" + tag + "-", kFiles);
        // Killed in the middle of the engine's work, once half the burst has left its place.
        ASSERT_TRUE(testing::eventually(
            [&] {
                return std::count_if(files.begin(), files.end(), [](const fs::path& f) { return !fs::exists(f); }) >=
                       kFiles / 2;
            },
            kLimit))
            << log();
        daemon->kill(SIGKILL);
        const std::size_t kill_at = sim.journal().size();
        const auto last_upload = last_upload_before(kill_at);
        quarantined_at_kill +=
            static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const fs::path& f) { return !fs::exists(f); }));

        const fs::path log_file = quarantine_dir() / "index.log";
        auto lines = split_lines(read_file(log_file).value_or(""));
        ASSERT_GT(addition(lines, kDamaged), 0u);
        ASSERT_LT(addition(lines, kDamaged), lines.size());
        const std::string damaged_path = damage.apply(lines);
        std::string text;
        for (const auto& line : lines) text += line;
        ASSERT_TRUE(write_file(log_file, text));
        if (std::string(damage.name) == "torn tail") {
            const int fd = ::open(log_file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(text.size() + (100u << 20))), 0);
            ::close(fd);
        }

        const std::size_t repaired = count_in_log("FileScan.Quarantine.Repaired");
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        ++runs;
        EXPECT_TRUE(wait_for_log("FileScan.Quarantine.Repaired", repaired + 1)) << log();
        const auto after = write_eicars("after" + tag + "-", 1);
        auto all = files;
        all.push_back(after[0]);
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(all));
        ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
        const auto found = accepted();
        for (const auto& file : all) {
            SCOPED_TRACE(file.string());
            const auto it = found.find(file.string());
            const std::size_t copies = it == found.end() ? 0 : it->second.size();
            if (copies == 0) ++lost;
            if (copies > 1) repeated += copies - 1;
            EXPECT_GE(copies, 1u) << "lost";
            if (copies > 1) {
                EXPECT_EQ(copies, 2u);
                const bool in_the_killed_upload = last_upload && it->second[0] == *last_upload && it->second[1] > kill_at;
                EXPECT_TRUE(file.string() == damaged_path || in_the_killed_upload) << "sent twice";
            }
            EXPECT_FALSE(fs::exists(file)) << "both quarantined and in place";
        }
        bool kept = false;
        for (const auto& e : fs::directory_iterator(quarantine_dir())) {
            kept = kept || e.path().filename().string().starts_with("index.log.damaged-");
        }
        EXPECT_TRUE(kept) << "the damaged log is kept for inspection";
        std::string state;
        EXPECT_TRUE(testing::eventually(
            [&] {
                state = gui_state();
                return says(state, "State:                  Protected");
            },
            kLimit))
            << state;
        EXPECT_FALSE(says(state, "Quarantine cannot be used")) << state;
        daemon->kill(SIGTERM);
        fs::remove_all(quarantine_dir());
    }
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("repeated", static_cast<int>(repeated));
    std::printf("damaged quarantine index: %zu cases, %d runs, %zu of %zu files quarantined at the kill, "
                "%zu detections lost, %zu sent again\n",
                std::size(damages), runs, quarantined_at_kill, std::size(damages) * kFiles, lost, repeated);
}

// Files closed while the daemon was down, or in the moments of a kill, are scanned when it starts again.
TEST_F(EngineRecoveryE2E, FilesWrittenWhileTheDaemonWasDownAreQuarantinedAfterTheStart) {
    struct Case {
        const char* name;
        int signal;
        bool during_a_burst;
    };
    const Case cases[] = {{"stopped", SIGTERM, false}, {"killed", SIGKILL, false}, {"killed in a burst", SIGKILL, true}};
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    // Watched once: the mark exists from here on.
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(write_eicars("first", 1)));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(round++);
        std::vector<fs::path> files;
        if (c.during_a_burst) {
            files = write_eicars("burst" + tag + "-", 150);
            ASSERT_TRUE(testing::eventually(
                [&] { return std::any_of(files.begin(), files.end(), [](const fs::path& f) { return !fs::exists(f); }); },
                kLimit));
        }
        daemon->kill(c.signal);
        const auto down = write_eicars("down" + tag + "-", 25);
        files.insert(files.end(), down.begin(), down.end());
        const fs::path clean = watch / ("clean" + tag + ".txt");
        ASSERT_TRUE(write_file(clean, "nothing to see"));
        const std::size_t caught_up = count_in_log("FileScan.OnAccess.CatchUp");
        ASSERT_NO_FATAL_FAILURE(start(daemon));
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(files));
        EXPECT_TRUE(wait_for_log("FileScan.OnAccess.CatchUp", caught_up + 1)) << log();
        EXPECT_EQ(read_file(clean).value_or(""), "nothing to see");
        // A file after the start is quarantined as ever.
        ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(write_eicars("after" + tag + "-", 1)));
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_three_status_reports());
    for (const auto& [path, copies] : accepted()) {
        // A kill between the service's answer and the rows' removal may send one again; a scan twice never does.
        EXPECT_LE(copies.size(), 2u) << path;
    }
}

// A quarantine folder that cannot be used (a file stands in its place): the state says so, not "Protected", and
// comes back once it is mended.
TEST_F(EngineRecoveryE2E, AQuarantineThatCannotBeUsedIsToldInTheState) {
    fs::remove_all(quarantine_dir());
    ASSERT_TRUE(write_file(quarantine_dir(), "not a folder"));
    std::optional<testing::DaemonProcess> daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    std::string state;
    ASSERT_TRUE(testing::eventually(
        [&] {
            state = gui_state();
            return says(state, "Error:                  Quarantine cannot be used: FileScan.Quarantine Enum failed "
                               "with errorCode:8");
        },
        kLimit))
        << state << log();
    EXPECT_TRUE(says(state, "State:                  Needs attention")) << state;
    fs::remove(quarantine_dir());
    ASSERT_TRUE(testing::eventually(
        [&] {
            state = gui_state();
            return says(state, "State:                  Protected");
        },
        kLimit))
        << state << log();
    EXPECT_FALSE(says(state, "Quarantine cannot be used")) << state;
    ASSERT_NO_FATAL_FAILURE(expect_quarantined_and_reported(write_eicars("mended", 1)));
}

}  // namespace
}  // namespace zelk
