// The stand-in engine catching up when on-access scanning comes on: files changed since it last watched are
// scanned, untouched ones are not, and the mark of what was watched moves on.
#include "core/testing/eventually.h"
#include "core/utils.h"
#include "engine/standin/checked_record.h"
#include "engine/standin/quarantine.h"
#include "engine/standin/testing/standin_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

// The time the on-access mark holds ("" while there is none that reads).
std::string mark_of(Engine& e) {
    std::ifstream in(e.quarantine_dir() / "watched.mark");
    std::stringstream ss;
    ss << in.rdbuf();
    const auto mark = checked_record::decode(ss.str(), 'M');
    return mark.state == checked_record::State::kSound ? mark.payload : std::string();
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
        for (const auto& event : e.recorder().events()) EXPECT_NE(event.name, "FileScan.OnAccess.CatchUp") << event.json;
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
    for (const auto& event : e.recorder().events()) EXPECT_NE(event.name, "FileScan.OnAccess.CatchUp") << event.json;

    e.apply_profile(7, 5);
    e.enable_on_access();
    const auto caught_up = e.recorder().wait_event("FileScan.OnAccess.CatchUp");
    ASSERT_TRUE(caught_up);
    EXPECT_EQ(json::parse(caught_up->json)["found"], 3);
    for (const auto& file : down) EXPECT_FALSE(fs::exists(file)) << file;
}

// The newest status change (ctime) of the folders below `dir`, in seconds.
double newest_folder_change(const fs::path& dir) {
    double newest = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (!e.is_directory() || ::lstat(e.path().c_str(), &st) != 0) continue;
        newest = std::max(newest, static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9);
    }
    return newest;
}

// Past its bound the catch-up goes on in slices until every changed file is scanned, each slice that leaves files
// waiting telling how many with a warning; a start right after scans none of them again, though the catch-up's own
// quarantines changed their folders.
TEST(StandinCatchUp, PastItsBoundTheCatchUpGoesOnInSlicesAndIsNotRepeated) {
    constexpr int kBound = 7;
    Engine e(json{{"catch_up_limit", kBound}});
    e.apply_profile(7, 5);
    e.enable_on_access();
    ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
    e.release_instance();
    // 30 files over 6 folders written while nobody watched, 4 of them EICAR.
    std::set<std::string> infected;
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path p = e.watched() / ("f" + std::to_string(i % 6)) / ("file" + std::to_string(i));
        const bool bad = i % 8 == 3;
        put_file(p, bad ? eicar() : "clean " + std::to_string(i));
        if (bad) infected.insert(p.string());
    }

    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    const std::size_t before = e.recorder().events().size();
    e.enable_on_access();
    e.apply_profile(7, 5);
    const auto caught_up = [&](std::size_t from) {
        std::vector<json> all;
        const auto events = e.recorder().events();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].name == "FileScan.OnAccess.CatchUp") all.push_back(json::parse(events[i].json));
        }
        return all;
    };
    ASSERT_TRUE(zelk::testing::eventually(
        [&] {
            const auto all = caught_up(before);
            return !all.empty() && !all.back().contains("waiting");
        },
        kWaitLimit));
    const auto slices = caught_up(before);
    ASSERT_EQ(slices.size(), (kFiles + kBound - 1) / kBound);
    for (std::size_t i = 0; i + 1 < slices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slices[i]["scanned"], (i + 1) * kBound);
        EXPECT_EQ(slices[i]["waiting"], kFiles - static_cast<int>(i + 1) * kBound);
        EXPECT_NE(slices[i].value("warning", "").find(std::to_string(kFiles - (i + 1) * kBound) + " changed file"),
                  std::string::npos)
            << slices[i];
    }
    EXPECT_EQ(slices.back()["scanned"], kFiles);
    EXPECT_EQ(slices.back()["found"], infected.size());
    EXPECT_EQ(slices.back()["notScanned"], 0);
    EXPECT_EQ(detected(e), infected);
    for (const auto& p : infected) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(e.quarantine_dir() / "catchup.progress")) << "done: no progress left";

    // The mark passes what the catch-up changed itself; then a new start finds nothing to scan.
    const double changed = newest_folder_change(e.watched());
    ASSERT_TRUE(zelk::testing::eventually([&] { return std::atof(mark_of(e).c_str()) > changed + 2; }, kWaitLimit))
        << mark_of(e) << " " << changed;
    e.release_instance();
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    const std::size_t restarted = e.recorder().events().size();
    e.enable_on_access();
    e.apply_profile(7, 5);
    ASSERT_TRUE(zelk::testing::eventually([&] { return !caught_up(restarted).empty(); }, kWaitLimit));
    EXPECT_EQ(caught_up(restarted).front()["scanned"], 0) << "scanned again";
}

// The catch-up's progress as a kill between two slices leaves it: "<SHA-256 of the body> <body>\n".
std::string progress_record(const json& body) {
    const std::string text = body.dump();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    const std::string upper = zelk::to_hex_string(md, len);
    return zelk::to_lower(upper.data(), upper.size()) + " " + text + "\n";
}

// A catch-up cut short between slices goes on at the next start where it ended: the files up to there are not
// scanned again, except one changed since that catch-up began.
TEST(StandinCatchUp, AStartGoesOnWhereACatchUpCutShortEnded) {
    Engine e(json{{"catch_up_limit", 4}});
    e.apply_profile(7, 5);
    e.enable_on_access();
    ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
    e.release_instance();
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back((e.watched() / ("d" + std::to_string(i % 4)) / ("c" + std::to_string(i))).string());
        put_file(files.back(), i == 15 ? eicar() : "clean");
    }
    // In the last folder, past where the earlier catch-up ended: its quarantine changes no folder before that.
    const std::string infected = (e.watched() / "d3" / "c15").string();
    // Same depth and name lengths per folder: the walk's order is the text's.
    std::sort(files.begin(), files.end());
    const std::string after = files[9];
    // Where the earlier catch-up began: past every write above, of the files and of their folders (a folder that
    // changed since would have its whole tree scanned again). The last file in the walk's order is not the last
    // written: a second that turns between the writes must not fall after the start.
    struct timespec began {};
    ASSERT_TRUE(zelk::testing::eventually([&] {
        ::clock_gettime(CLOCK_REALTIME, &began);
        time_t latest = 0;
        for (const auto& f : files) {
            for (const fs::path& p : {fs::path(f), fs::path(f).parent_path()}) {
                struct stat st {};
                if (::stat(p.c_str(), &st) != 0) return false;
                latest = std::max(latest, st.st_ctim.tv_sec);
            }
        }
        return latest < began.tv_sec;
    }));
    // One file of those scanned is changed again since: it is scanned again.
    const std::string changed = files[2];
    ASSERT_TRUE(zelk::testing::eventually([&] {
        put_file(changed, "changed again");
        struct stat st {};
        return ::stat(changed.c_str(), &st) == 0 && st.st_ctim.tv_sec > began.tv_sec;
    }));
    // The mark less its 2 s of slack is where that catch-up started.
    const std::string mark = mark_of(e);
    const std::string since = std::to_string(std::stoll(mark.substr(0, mark.find('.'))) - 2) + mark.substr(mark.find('.'));
    char began_text[48];
    std::snprintf(began_text, sizeof began_text, "%lld.%09ld", static_cast<long long>(began.tv_sec), 0L);
    const fs::path progress = e.quarantine_dir() / "catchup.progress";
    std::string hex;
    for (unsigned char c : after) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    const std::string record = progress_record({{"since", since}, {"afterHex", hex}, {"scannedSince", began_text}});
    struct Case {
        const char* name;
        std::string text;
        std::size_t scanned;
        bool damaged;
    };
    std::string flipped = record;
    flipped[80] ^= 0x01;
    // A damaged record is as none: the catch-up starts over, scans everything, and says so in a warning. A sound
    // record of another mark is only out of date.
    const Case cases[] = {
        {"a flipped byte", flipped, files.size(), true},
        {"a cut record", record.substr(0, record.size() / 2), files.size(), true},
        {"an empty file", "", files.size(), true},
        {"a relative end", progress_record({{"since", since}, {"afterHex", "6430"}, {"scannedSince", began_text}}),
         files.size(), true},
        {"a record of another mark",
         progress_record({{"since", "12.000000000"}, {"afterHex", hex}, {"scannedSince", began_text}}), files.size(),
         false},
        {"a sound record", record, files.size() - 10 + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(zelk::write_file(progress, c.text));
        ASSERT_EQ(e.get_instance(), EPSDK_OK);
        ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
        const std::size_t before = e.recorder().events().size();
        e.enable_on_access();
        e.apply_profile(7, 5);
        std::optional<json> last;
        ASSERT_TRUE(zelk::testing::eventually(
            [&] {
                const auto events = e.recorder().events();
                for (std::size_t i = before; i < events.size(); ++i) {
                    if (events[i].name == "FileScan.OnAccess.CatchUp") last = json::parse(events[i].json);
                }
                return last && !last->contains("waiting");
            },
            kWaitLimit));
        EXPECT_EQ((*last)["scanned"], c.scanned);
        EXPECT_FALSE(fs::exists(progress));
        std::size_t warned = 0;
        const auto events = e.recorder().events();
        for (std::size_t i = before; i < events.size(); ++i) {
            if (events[i].name != "FileScan.Quarantine.Repaired") continue;
            const json data = json::parse(events[i].json);
            if (data.value("damagedCatchUpProgress", 0) != 1) continue;
            ++warned;
            EXPECT_NE(data.value("warning", "").find("catchup.progress"), std::string::npos) << events[i].json;
        }
        EXPECT_EQ(warned, c.damaged ? 1u : 0u);
        EXPECT_FALSE(fs::exists(infected)) << "quarantined";
        // Off before the mark moves: the next case catches up with the same files.
        e.release_instance();
        put_file(infected, eicar());
        ASSERT_TRUE(zelk::write_file(e.quarantine_dir() / "watched.mark", checked_record::line('M', mark)));
    }
}

// A mark that cannot be believed (lost, damaged, in the future, not a file) costs a catch-up over every watched
// file, never a detection: everything written while no instance watched is found, a warning names the mark, and a
// sound mark is written only once that walk is done, so that a walk cut short is walked again at the next start.
TEST(StandinCatchUp, AMarkThatCannotBeBelievedCostsAFullCatchUpNeverADetection) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& mark, const std::string& time)> damage;
        const char* doubt;  // what the warning says of the mark
        bool cut_short = false;  // the full walk is cut short once before it is done
    };
    const auto flip = [](const fs::path& mark, std::size_t at, char to) {
        std::string text = zelk::read_file(mark).value_or("");
        ASSERT_LT(at, text.size());
        text[at] = to;
        ASSERT_TRUE(zelk::write_file(mark, text));
    };
    const std::vector<Case> cases{
        {"lost", [](const fs::path& mark, const std::string&) { fs::remove(mark); }, "is missing"},
        {"lost, the walk cut short once", [](const fs::path& mark, const std::string&) { fs::remove(mark); },
         "is missing", true},
        {"'.' made ','",
         [&](const fs::path& mark, const std::string&) {
             flip(mark, zelk::read_file(mark).value_or("").find('.'), ',');
         },
         "failed its check"},
        {"a NUL in it", [&](const fs::path& mark, const std::string&) { flip(mark, 14, '\0'); }, "failed its check"},
        {"cut", [](const fs::path& mark, const std::string&) { fs::resize_file(mark, 9); }, "failed its check"},
        {"sound, decades ahead",
         [](const fs::path& mark, const std::string& time) {
             ASSERT_TRUE(zelk::write_file(mark, checked_record::line('M', "5" + time.substr(1))));
         },
         "is in the future"},
        {"of the earlier form, its first digit a bit off",
         [](const fs::path& mark, const std::string& time) {
             ASSERT_TRUE(zelk::write_file(mark, std::string(1, static_cast<char>(time[0] ^ 0x04)) + time.substr(1) + "\n"));
         },
         "is in the future"},
        {"a folder",
         [](const fs::path& mark, const std::string&) {
             fs::remove(mark);
             fs::create_directory(mark);
         },
         "is not a regular file"},
        {"a link to a sound mark",
         [](const fs::path& mark, const std::string&) {
             fs::rename(mark, mark.parent_path().parent_path() / "elsewhere.mark");
             fs::create_symlink("../elsewhere.mark", mark);
         },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.apply_profile(7, 5);
        e.enable_on_access();
        ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
        const std::string time = mark_of(e);
        e.release_instance();
        std::set<std::string> down;
        for (int i = 0; i < 4; ++i) {
            const fs::path file = e.watched() / ("sub" + std::to_string(i % 2)) / ("down" + std::to_string(i) + ".bin");
            put_file(file, eicar());
            down.insert(file.string());
        }
        const fs::path mark = e.quarantine_dir() / "watched.mark";
        c.damage(mark, time);
        const auto catch_ups = [&] {
            std::size_t n = 0;
            for (const auto& event : e.recorder().events()) n += event.name == "FileScan.OnAccess.CatchUp" ? 1 : 0;
            return n;
        };
        const auto start = [&] {
            ASSERT_EQ(e.get_instance(), EPSDK_OK);
            ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
            e.enable_on_access();
        };
        if (c.cut_short) {
            // Without a profile the walk waits; off again before one comes: nothing was scanned, the mark stays
            // unwritten and the next start walks everything again.
            const std::size_t before = catch_ups();
            start();
            ASSERT_TRUE(e.recorder().wait_event("FileScan.OnAccess.CatchUp", before));
            ASSERT_EQ(e.call_error("FileScan.OnAccess", "SetEnabled", {{"status", false}}), 0);
            EXPECT_EQ(mark_of(e), "");
            for (const auto& file : down) EXPECT_TRUE(fs::exists(file)) << file;
            e.release_instance();
        }
        const std::size_t before = catch_ups();
        start();
        e.apply_profile(7, 5);
        const auto warning = e.recorder().wait_event("FileScan.OnAccess.CatchUp", before);
        ASSERT_TRUE(warning);
        const json said = json::parse(warning->json);
        EXPECT_NE(said.value("warning", "").find("watched.mark"), std::string::npos) << warning->json;
        EXPECT_NE(said.value("markNotBelieved", "").find(c.doubt), std::string::npos) << warning->json;
        const auto done = e.recorder().wait_event("FileScan.OnAccess.CatchUp", before + 1);
        ASSERT_TRUE(done);
        EXPECT_EQ(json::parse(done->json).value("notScanned", -1), 0) << done->json;
        EXPECT_EQ(detected(e), down);
        for (const auto& file : down) EXPECT_FALSE(fs::exists(file)) << "quarantined: " << file;
        // Written anew, as a sound mark of now, only after the walk.
        ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
        EXPECT_GE(std::atof(mark_of(e).c_str()), std::atof(time.c_str()));
        EXPECT_LT(std::atof(mark_of(e).c_str()), std::atof(time.c_str()) + 3600);
        EXPECT_EQ(catch_ups(), before + 2) << "one warning, one end, in this start";
        // What stood there is kept aside, and followed nowhere.
        if (fs::exists(e.quarantine_dir().parent_path() / "elsewhere.mark")) {
            EXPECT_EQ(checked_record::decode(zelk::read_file(e.quarantine_dir().parent_path() / "elsewhere.mark")
                                                 .value_or(""), 'M')
                          .payload,
                      time);
        }
    }
}

// Each damaged start keeps the damaged file aside; the copies of every kept file are bounded alike.
TEST(StandinCatchUp, SetAsideCopiesOfEveryKeptFileAreBounded) {
    struct Case {
        const char* file;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases{
        {"restored.json", [](const fs::path& p) { ASSERT_TRUE(zelk::write_file(p, "{\"restored\":[\nno\n")); }},
        {"watched.mark",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Engine e;
        e.apply_profile(7, 5);
        e.enable_on_access();
        ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
        const auto copies = [&] {
            std::size_t n = 0;
            for (const auto& entry : fs::directory_iterator(e.quarantine_dir())) {
                n += entry.path().filename().string().starts_with(std::string(c.file) + ".damaged-") ? 1 : 0;
            }
            return n;
        };
        for (std::size_t start = 1; start <= 5; ++start) {
            e.release_instance();
            c.damage(e.quarantine_dir() / c.file);
            ASSERT_EQ(e.get_instance(), EPSDK_OK);
            ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
            e.enable_on_access();
            e.apply_profile(7, 5);
            // The mark is written once the start's catch-up is done, whatever was damaged.
            ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
            const std::size_t kept = std::min<std::size_t>(start, 3);
            EXPECT_TRUE(zelk::testing::eventually([&] { return copies() == kept; }, kWaitLimit)) << copies();
            EXPECT_EQ(copies(), kept) << "start " << start;
        }
    }
}

// An item listed, its detection never handed over, its file gone, its original in place (it was never
// quarantined): the item is dropped, and its original is scanned again and quarantined anew, though it changed
// long before the mark and nothing touches it. So too after a kill that came between the drop and that scan.
TEST(StandinCatchUp, TheOriginalOfADroppedUndeliveredItemIsFoundAnew) {
    struct Case {
        const char* name;
        bool killed_after_the_drop;  // the drop is written, the original not yet scanned
    };
    for (const Case c : {Case{"listed without its file", false}, Case{"a kill after the drop", true}}) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.apply_profile(7, 5);
        e.enable_on_access();
        ASSERT_TRUE(zelk::testing::eventually([&] { return !mark_of(e).empty(); }, kWaitLimit));
        e.release_instance();
        const fs::path original = e.watched() / "kept.com";
        put_file(original, eicar());
        std::string id;
        {
            Quarantine q(e.quarantine_dir().string());
            Fd f(::open(original.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            ASSERT_TRUE(f && ::fstat(f.get(), &st) == 0);
            QuarantineItem item;
            item.undelivered = true;
            ASSERT_EQ(q.stage(f.get(), st, original.string(), "EICAR", sha256_hex(eicar()), 1, item), EPSDK_OK);
            ASSERT_EQ(q.commit({item}), EPSDK_OK);
            id = item.id;
        }
        fs::remove(e.quarantine_dir() / id);
        if (c.killed_after_the_drop) {
            Quarantine q(e.quarantine_dir().string());
            ASSERT_EQ(q.to_scan_again().size(), 1u);
        }
        // The catch-up takes nothing: every change is before the mark.
        ASSERT_TRUE(zelk::write_file(e.quarantine_dir() / "watched.mark",
                                     std::to_string(::time(nullptr) + 60) + ".000000000\n"));

        ASSERT_EQ(e.get_instance(), EPSDK_OK);
        ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
        e.enable_on_access();
        e.apply_profile(7, 5);
        ASSERT_TRUE(zelk::testing::eventually([&] { return detected(e).count(original.string()) != 0; }, kWaitLimit))
            << "its detection is lost";
        EXPECT_FALSE(fs::exists(original)) << "quarantined anew";
        const auto items = e.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}});
        ASSERT_TRUE(items);
        const json listed = (*items)["response"]["data"]["FileScan.Quarantine"][0]["output"]["items"];
        ASSERT_EQ(listed.size(), 1u) << listed;
        EXPECT_EQ(listed[0]["filePath"], original.string());
        EXPECT_NE(listed[0]["itemId"], id);
        if (!c.killed_after_the_drop) {
            const auto repaired = e.recorder().wait_event("FileScan.Quarantine.Repaired");
            ASSERT_TRUE(repaired);
            const json data = json::parse(repaired->json);
            EXPECT_EQ(data["dropped"], 1);
            EXPECT_EQ(data["scanAgain"], 1);
        }
        ASSERT_TRUE(zelk::testing::eventually(
            [&] {
                for (const auto& entry : fs::directory_iterator(e.quarantine_dir())) {
                    if (entry.path().filename().string().starts_with(scan_again::kPrefix)) return false;
                }
                return true;
            },
            kWaitLimit))
            << "scanned: its note goes";
    }
}

}  // namespace
}  // namespace zelk::standin::testing
