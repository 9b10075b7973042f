// The stand-in engine catching up when on-access scanning comes on: files changed since it last watched are
// scanned, untouched ones are not, and the mark of what was watched moves on.
#include "core/testing/eventually.h"
#include "engine/standin/testing/standin_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::standin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string mark_of(Engine& e) {
    std::ifstream in(e.quarantine_dir() / "watched.mark");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The paths of the detections reported so far.
std::set<std::string> detected(Engine& e) {
    std::set<std::string> paths;
    for (const auto& event : e.recorder().events()) {
        if (event.name == "FileScan.OnAccess.Malware") paths.insert(json::parse(event.json).value("path", ""));
    }
    return paths;
}

TEST(StandinCatchUp, FilesChangedWhileNotWatchedAreScannedWhenOnAccessComesOnAgain) {
    struct Case {
        const char* name;
        bool new_instance;  // else on-access is turned off and on again
    };
    for (const Case c : {Case{"off and on again", false}, Case{"a new instance", true}}) {
        SCOPED_TRACE(c.name);
        Engine e;
        // Never watched before: nothing to catch up with, so a file that was there stays untouched.
        const fs::path before = e.watched() / "before.bin";
        put_file(before, eicar());
        e.apply_profile(7, 5);
        e.enable_on_access();
        ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
        EXPECT_TRUE(fs::exists(before));
        for (const auto& event : e.recorder().events()) EXPECT_NE(event.name, "FileScan.OnAccess.CatchUp");
        fs::remove(before);
        const std::string first_mark = mark_of(e);

        if (c.new_instance) {
            e.release_instance();
        } else {
            ASSERT_EQ(e.call_error("FileScan.OnAccess", "SetEnabled", {{"status", false}}), 0);
        }
        const fs::path down = e.watched() / "down.bin";
        const fs::path nested = e.watched() / "sub" / "down2.bin";
        const fs::path clean = e.watched() / "clean.txt";
        put_file(down, eicar());
        put_file(nested, eicar());
        put_file(clean, "nothing to see");
        if (c.new_instance) {
            ASSERT_EQ(e.get_instance(), EPSDK_OK);
            ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
            // On first, the profile after: the catch-up waits for it, as it does at the daemon's start.
            e.enable_on_access();
            e.apply_profile(7, 5);
        } else {
            e.enable_on_access();
        }
        const auto caught_up = e.recorder().wait_event("FileScan.OnAccess.CatchUp");
        ASSERT_TRUE(caught_up);
        const json data = json::parse(caught_up->json);
        EXPECT_EQ(data["scanned"], 3);
        EXPECT_EQ(data["found"], 2);
        EXPECT_EQ(data["notScanned"], 0);
        EXPECT_EQ(detected(e), (std::set<std::string>{down.string(), nested.string()}));
        EXPECT_FALSE(fs::exists(down)) << "quarantined, not only reported";
        EXPECT_FALSE(fs::exists(nested));
        EXPECT_TRUE(fs::exists(clean));
        // Caught up: the mark moves on.
        EXPECT_TRUE(zelk::testing::eventually([&] { return mark_of(e) > first_mark; }, kWaitLimit)) << mark_of(e);
    }
}

// A catch-up cut short (on-access off again before it could scan) leaves the mark where it was, whatever the
// watcher handled meanwhile: the next start catches up the same files.
TEST(StandinCatchUp, ACatchUpCutShortKeepsTheMark) {
    Engine e;
    e.apply_profile(7, 5);
    e.enable_on_access();
    ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
    const std::string mark = mark_of(e);
    e.release_instance();
    std::vector<fs::path> down;
    for (int i = 0; i < 3; ++i) {
        down.push_back(e.watched() / ("down" + std::to_string(i) + ".bin"));
        put_file(down.back(), eicar());
    }

    // A new instance without a profile: its catch-up waits for one, and on-access goes off before it comes.
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    e.enable_on_access();
    put_file(e.watched() / "live.txt", "handled by the watcher meanwhile");
    ASSERT_EQ(e.call_error("FileScan.OnAccess", "SetEnabled", {{"status", false}}), 0);
    EXPECT_EQ(mark_of(e), mark);
    for (const auto& file : down) EXPECT_TRUE(fs::exists(file)) << file;
    for (const auto& event : e.recorder().events()) EXPECT_NE(event.name, "FileScan.OnAccess.CatchUp");

    e.apply_profile(7, 5);
    e.enable_on_access();
    const auto caught_up = e.recorder().wait_event("FileScan.OnAccess.CatchUp");
    ASSERT_TRUE(caught_up);
    EXPECT_EQ(json::parse(caught_up->json)["found"], 3);
    for (const auto& file : down) EXPECT_FALSE(fs::exists(file)) << file;
}

}  // namespace
}  // namespace zelk::standin::testing
