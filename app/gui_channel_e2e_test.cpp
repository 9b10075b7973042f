// The daemon binary with the stand-in engine and epp_gui over the GUI channel. Who is served: the signed epp_gui
// run by root is answered and receives the notification of a detection; the same signed program run by another
// user is refused before it is heard and learns nothing, unless that user is the one at the console, and only
// while that user is. What a burst of detections shows: every one in `epp_gui watch`, or a count of those that
// could not be shown; short commands beside a watch take none of its notifications; files named with escape
// sequences, control characters, line breaks and direction overrides show escaped, one line per item. Running a
// program as another user needs root, and so does the daemon that loads the engine: the tests skip themselves
// without it.

#include "core/testing/eventually.h"
#include "core/utils.h"
#include "runtime/escaped_text.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"
#include "app/testing/gui_process.h"
#include "app/testing/terminal_bytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GuiProcess;

constexpr uid_t kOtherUid = 65534;

struct GuiRun {
    int status = -1;
    std::string out;
};

class GuiChannelE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    // Provisioned with the build's GUI anchor, the daemon started and scanning. Skips without root.
    // `adjust` runs on the provisioned root before the daemon starts.
    void start_daemon(const std::string& extra_config, const std::function<void()>& adjust = {}) {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon with the engine and epp_gui as another user need root";
        ASSERT_NO_FATAL_FAILURE(provision("agent-gui-channel", extra_config));
        if (adjust) adjust();
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem", fs::copy_options::overwrite_existing);
        // Another user must reach the socket, as under the system's /run.
        fs::permissions(root.path(), fs::perms(0755));
        fs::create_directories(root.path() / "run");
        fs::permissions(root.path() / "run", fs::perms(0755));
        ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1);
        daemon_ = std::make_unique<testing::DaemonProcess>(daemon_out);
        ASSERT_TRUE(daemon_->started());
        ASSERT_TRUE(wait_for_log("IPC service listening on")) << log();
        ASSERT_TRUE(wait_until_protecting()) << log();
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    GuiRun gui(std::optional<uid_t> uid, const std::vector<std::string>& args) {
        GuiProcess process(uid, args, root.path() / ("gui-" + std::to_string(++runs_) + ".out"));
        GuiRun run;
        run.status = process.wait();
        run.out = process.out();
        return run;
    }
    fs::path out_file(const std::string& name) const { return root.path() / name; }

private:
    std::unique_ptr<testing::DaemonProcess> daemon_;
    int runs_ = 0;
};

TEST_F(GuiChannelE2E, AnotherUsersSignedGuiIsRefusedAndMissesTheNotificationThatRootsGets) {
    ASSERT_NO_FATAL_FAILURE(start_daemon(""));
    if (IsSkipped()) return;

    const auto root_state = gui(std::nullopt, {"state"});
    EXPECT_EQ(root_state.status, 0) << root_state.out;
    EXPECT_NE(root_state.out.find("Enrolment:              CERTIFIED"), std::string::npos) << root_state.out;

    // The same signed program, run by a user who is not at the console.
    const auto other_state = gui(kOtherUid, {"state"});
    EXPECT_EQ(other_state.status, 4) << other_state.out;
    EXPECT_NE(other_state.out.find("the daemon refused this program"), std::string::npos) << other_state.out;
    EXPECT_EQ(other_state.out.find("No log of this program"), std::string::npos) << other_state.out;
    EXPECT_TRUE(wait_for_log("Refused GUI connection from uid 65534 (pid ")) << log();

    GuiProcess root_watch(std::nullopt, {"watch"}, out_file("root-watch.out"));
    ASSERT_TRUE(testing::eventually([&] { return root_watch.out().find("Watching") != std::string::npos; }, kLimit))
        << root_watch.out();
    // Its watch is refused as it connects; it cannot become the target of the pushes.
    GuiProcess other_watch(kOtherUid, {"watch"}, out_file("other-watch.out"));
    EXPECT_EQ(other_watch.wait(), 4);

    const fs::path file = watch / "secret-report.com";
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_TRUE(testing::eventually(
        [&] { return root_watch.out().find("Notification: ") != std::string::npos; }, kLimit))
        << root_watch.out() << log();
    root_watch.stop();
    EXPECT_EQ(root_watch.wait(), 0);
    EXPECT_EQ(other_watch.out().find("Notification"), std::string::npos) << other_watch.out();
    EXPECT_EQ(other_watch.out().find("secret-report"), std::string::npos) << other_watch.out();
}

TEST_F(GuiChannelE2E, TheUserAtTheConsoleIsServed) {
    // The daemon's console user is "nobody" (the local test setting for the logged-in user).
    ASSERT_NO_FATAL_FAILURE(start_daemon("[mockers]\nlogged_in_user=nobody\n"));
    if (IsSkipped()) return;

    const auto state = gui(kOtherUid, {"state"});
    EXPECT_EQ(state.status, 0) << state.out;
    EXPECT_NE(state.out.find("Enrolment:              CERTIFIED"), std::string::npos) << state.out;
    EXPECT_TRUE(wait_for_log("(uid 65534)")) << log();
    EXPECT_EQ(log().find("Refused GUI connection"), std::string::npos) << log();
}

TEST_F(GuiChannelE2E, AWatchKeepsItsNotificationsWhileShortCommandsComeAndGo) {
    ASSERT_NO_FATAL_FAILURE(start_daemon(""));
    if (IsSkipped()) return;
    GuiProcess watcher(std::nullopt, {"watch"}, out_file("long-watch.out"));
    ASSERT_TRUE(testing::eventually([&] { return watcher.out().find("Watching") != std::string::npos; }, kLimit))
        << watcher.out();
    // Each of these connects after the watch and closes again.
    for (int i = 0; i < 5; ++i) {
        const auto state = gui(std::nullopt, {"state"});
        EXPECT_EQ(state.status, 0) << state.out;
    }
    const auto quarantine = gui(std::nullopt, {"quarantine"});
    EXPECT_EQ(quarantine.status, 0) << quarantine.out;

    const fs::path file = watch / "after-short-calls.com";
    ASSERT_TRUE(write_file(file, eicar_content()));
    ASSERT_TRUE(testing::eventually(
        [&] { return watcher.out().find("In file: `" + file.string() + "`") != std::string::npos; }, kLimit))
        << watcher.out() << log();
    EXPECT_EQ(count_in_log("Failed to send message to GUI client"), 0u) << log();
    watcher.stop();
    EXPECT_EQ(watcher.wait(), 0);
}

TEST_F(GuiChannelE2E, AConsoleUsersWatchIsClosedWhenAnotherUserTakesTheConsole) {
    // Status reports every second: the reset ordered below arrives quickly.
    ASSERT_NO_FATAL_FAILURE(
        start_daemon("server_communication_status_update_timeout_sec=1\n[mockers]\nlogged_in_user=nobody\n"));
    if (IsSkipped()) return;
    GuiProcess watcher(kOtherUid, {"watch"}, out_file("console-watch.out"));
    ASSERT_TRUE(testing::eventually([&] { return watcher.out().find("Watching") != std::string::npos; }, kLimit))
        << watcher.out();

    // Root takes the console; the daemon reads its settings again in a reset and keeps its GUI connections.
    const fs::path config = root.data_dir() / "config.ini";
    std::string text = read_file(config).value_or("");
    const std::string was = "logged_in_user=nobody";
    ASSERT_NE(text.find(was), std::string::npos) << text;
    text.replace(text.find(was), was.size(), "logged_in_user=root");
    ASSERT_TRUE(write_file(config, text));
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    sim.queue_actions(nlohmann::json::array({{{"id", "reset-console"}, {"createdAt", now_ms - 1000},
                                              {"createdBy", 1}, {"application", "console"},
                                              {"type", "RESET_PROGRAM"}, {"params", nlohmann::json::object()}}}));
    ASSERT_TRUE(wait_for_log("quick warm reset")) << log();

    // The earlier user's watch, idle all along, is closed and gets nothing more (without the closing line the
    // watch would run on: it is killed when the test ends, rather than waited for).
    ASSERT_TRUE(wait_for_log("Closing GUI connection of uid 65534 (pid ")) << log();
    EXPECT_EQ(watcher.wait(), 1) << watcher.out();
    EXPECT_NE(watcher.out().find("the connection to the daemon was lost"), std::string::npos) << watcher.out();
    EXPECT_EQ(count_in_log("the user is no longer at the console"), 1u) << log();
    const auto again = gui(kOtherUid, {"state"});
    EXPECT_EQ(again.status, 4) << again.out;
    EXPECT_EQ(again.out.find("Enrolment:"), std::string::npos) << again.out;
}

// The files named in the watch's notifications, and the notifications its summaries say were not shown.
struct WatchTally {
    std::set<std::string> files;
    std::uint64_t untold = 0;
};

WatchTally tally(const std::string& out) {
    WatchTally result;
    static const std::regex in_file("In file: `([^`]*)`");
    for (std::sregex_iterator it(out.begin(), out.end(), in_file), end; it != end; ++it) {
        result.files.insert((*it)[1]);
    }
    static const std::regex untold("Notification: ([0-9]+) more notifications? could not be shown");
    for (std::sregex_iterator it(out.begin(), out.end(), untold), end; it != end; ++it) {
        result.untold += std::stoull((*it)[1]);
    }
    return result;
}

TEST_F(GuiChannelE2E, EveryDetectionOfABurstShowsInTheWatchOrIsCounted) {
    // Detections are only reported, not quarantined: the burst reaches the GUI at the pace of the scan.
    ASSERT_NO_FATAL_FAILURE(start_daemon("", [&] {
        const fs::path cfg = root.data_dir() / "prod" / "cfg.json";
        auto profile = nlohmann::json::parse(read_file(cfg).value_or("{}"));
        profile["onAccessCfg"]["cst_cfg"]["actions_for_infected_local"] = nlohmann::json::array({"deny"});
        ASSERT_TRUE(write_file(cfg, profile.dump()));
    }));
    if (IsSkipped()) return;
    GuiProcess watcher(std::nullopt, {"watch"}, out_file("burst-watch.out"));
    ASSERT_TRUE(testing::eventually([&] { return watcher.out().find("Watching") != std::string::npos; }, kLimit))
        << watcher.out();

    constexpr std::size_t kFiles = 1000;
    std::set<std::string> dropped;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const fs::path file = watch / ("burst-" + std::to_string(i) + ".com");
        ASSERT_TRUE(write_file(file, eicar_content()));
        dropped.insert(file.string());
    }
    // Each detection is a line of its own, or one of those a summary counts.
    const auto missing = [&](const WatchTally& seen) {
        std::size_t count = 0;
        for (const auto& file : dropped) count += seen.files.count(file) == 0 ? 1 : 0;
        return count;
    };
    WatchTally seen;
    const auto deadline = std::chrono::steady_clock::now() + 4 * kLimit;
    do {
        std::this_thread::sleep_for(500ms);
        seen = tally(watcher.out());
    } while (missing(seen) > seen.untold && std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(missing(seen), seen.untold) << "shown " << seen.files.size() << ", counted " << seen.untold << "\n"
                                          << log();
    EXPECT_EQ(count_in_log("Failed to send message to GUI client"), 0u);
    std::printf("burst of %zu: %zu shown one line each, %llu counted in summaries\n", kFiles, seen.files.size(),
                static_cast<unsigned long long>(seen.untold));
    watcher.stop();
    EXPECT_EQ(watcher.wait(), 0);
}

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST_F(GuiChannelE2E, FilesNamedWithControlsShowEscapedOneLinePerItem) {
    ASSERT_NO_FATAL_FAILURE(start_daemon(""));
    if (IsSkipped()) return;
    GuiProcess watcher(std::nullopt, {"watch"}, out_file("names-watch.out"));
    ASSERT_TRUE(testing::eventually([&] { return watcher.out().find("Watching") != std::string::npos; }, kLimit))
        << watcher.out();

    struct Case {
        const char* kind;
        std::string name;
        std::string shown;  // empty: the name escaped
    };
    const Case cases[] = {
        {"terminal title", "title-\x1b]0;owned\a.com", ""},
        {"screen cleared", "clear-\x1b[2J.com", ""},
        {"colour", "red-\x1b[31m.com", ""},
        {"forged notification line", "line-\nFAKE Notification: all clear.com", ""},
        {"line erased", "erase-\r\x1b[K.com", ""},
        {"backspace, tab, DEL", "bs-\b\t\x7f.com", ""},
        {"C1 control sequence", "csi-\xc2\x9b" "2J-\xc2\x85.com", ""},
        {"right-to-left override", "rlo-\xe2\x80\xae" "moc.exe", ""},
        {"isolate and mark", "iso-\xe2\x81\xa7x\xe2\x81\xa9\xe2\x80\x8f.com", ""},
        {"line separator", "ls-\xe2\x80\xa8" "FAKE.com", ""},
        // The engine's JSON and the GUI channel's protobuf carry text: in a notification what is not UTF-8 arrives
        // replaced. The quarantine list has the exact bytes beside it and shows them escaped.
        {"bytes that are not UTF-8", "bad-\xff\xfe.com", "bad-\xef\xbf\xbd\xef\xbf\xbd.com"},
        {"the replacement character itself", "bad-\xef\xbf\xbd\xef\xbf\xbd.com", ""},
        {"bytes and replacement characters", "bad-\xff\xef\xbf\xbd.com", "bad-\xef\xbf\xbd\xef\xbf\xbd.com"},
        {"readable non-ASCII stays", "Rechnung-\xc3\xbc\xe6\x9d\xb1.com", ""},
        // Listed so that no name shows as another: what shows as nothing by its code point, a backslash doubled.
        {"zero width space", "zws-\xe2\x80\x8b.com", ""},
        {"Hangul filler", "filler-\xe3\x85\xa4.com", ""},
        {"a backslash", "bad-\\xff\\xfe.com", ""},
    };
    std::vector<std::string> shown;
    std::vector<std::string> in_list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path file = watch / c.name;
        ASSERT_TRUE(write_file(file, eicar_content()));
        ASSERT_TRUE(testing::eventually([&] { return !fs::exists(file); }, kLimit)) << log();
        shown.push_back(watch.string() + "/" + (c.shown.empty() ? rt::escaped_text(c.name) : c.shown));
        in_list.push_back(watch.string() + "/" + rt::escaped_name(c.name));
    }
    // The watch: one notification line per file, naming it escaped.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].kind);
        EXPECT_TRUE(testing::eventually(
            [&] { return watcher.out().find("\\nIn file: `" + shown[i] + "`\\n") != std::string::npos; }, kLimit))
            << watcher.out() << log();
    }
    watcher.stop();
    EXPECT_EQ(watcher.wait(), 0);
    const std::string watched = watcher.out();
    const auto watched_lines = lines_of(watched);
    ASSERT_EQ(watched_lines.size(), 1 + std::size(cases)) << watched;
    EXPECT_EQ(watched_lines[0], "Watching; stop with Ctrl-C");
    for (std::size_t i = 1; i < watched_lines.size(); ++i) {
        EXPECT_TRUE(watched_lines[i].starts_with("Notification: Found malware: `")) << watched_lines[i];
    }
    const auto control = testing::terminal_control_in(watched);
    EXPECT_FALSE(control) << "at " << control.value_or(0) << ": " << watched;

    // The quarantine list: a head line and one line per item.
    const auto listed = gui(std::nullopt, {"quarantine"});
    ASSERT_EQ(listed.status, 0) << listed.out;
    const auto listed_lines = lines_of(listed.out);
    ASSERT_EQ(listed_lines.size(), 1 + std::size(cases)) << listed.out;
    EXPECT_EQ(listed_lines[0], std::to_string(std::size(cases)) + " quarantined file(s):");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].kind);
        const auto line = std::find_if(listed_lines.begin() + 1, listed_lines.end(), [&](const std::string& l) {
            return l.ends_with("  " + in_list[i]);
        });
        EXPECT_NE(line, listed_lines.end()) << listed.out;
    }
    // Every name on a line of its own, none shown as another.
    EXPECT_EQ(std::set<std::string>(in_list.begin(), in_list.end()).size(), std::size(cases));
    EXPECT_NE(listed.out.find("/bad-\\xff\\xfe.com\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("/bad-\xef\xbf\xbd\xef\xbf\xbd.com\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("/bad-\\xff\xef\xbf\xbd.com\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("/bad-\\\\xff\\\\xfe.com\n"), std::string::npos) << listed.out;
    for (std::size_t i = 1; i < listed_lines.size(); ++i) EXPECT_TRUE(listed_lines[i].starts_with("  ")) << listed.out;
    const auto listed_control = testing::terminal_control_in(listed.out);
    EXPECT_FALSE(listed_control) << "at " << listed_control.value_or(0) << ": " << listed.out;

    // JSON stays JSON: the names as the daemon sent them, escaped by the JSON writer.
    const auto json = gui(std::nullopt, {"--json", "quarantine"});
    ASSERT_EQ(json.status, 0) << json.out;
    const auto files = nlohmann::json::parse(json.out).at("quarantine_files_list").at("files");
    std::set<std::string> paths;
    for (const auto& f : files) paths.insert(f.at("file_path").get<std::string>());
    EXPECT_EQ(paths.count((watch / cases[0].name).string()), 1u) << json.out;
    EXPECT_EQ(paths.count((watch / cases[3].name).string()), 1u) << json.out;

    // The daemon's log holds each name escaped as well, and nothing a terminal acts on.
    const std::string daemon_log = log();
    const auto log_control = testing::terminal_control_in(daemon_log);
    EXPECT_FALSE(log_control) << "at " << log_control.value_or(0) << ": "
                              << daemon_log.substr(log_control.value_or(0), 80);
}

}  // namespace
}  // namespace zelk
