// A start of the engine against the quarantine an earlier instance left: what the opening checks for each item is
// done on the engine's own threads after the registration returned, and all the same nothing is lost, nothing is
// quarantined twice, and nothing is walked before the opening settled the folder.
#include "core/testing/eventually.h"
#include "engine/standin/fs_util.h"
#include "engine/standin/quarantine.h"
#include "engine/standin/testing/standin_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelk::standin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_test_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << eicar();
}

// Lists the file at `path` as an item whose detection was not handed over yet; its original stays in place, as a
// kill between the listing and the removal leaves it.
std::string list_undelivered(Quarantine& q, const fs::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_TRUE(f && ::fstat(f.get(), &st) == 0) << path;
    QuarantineItem item;
    item.undelivered = true;
    EXPECT_EQ(q.stage(f.get(), st, path.string(), "EICAR-Test-File", sha256_hex(eicar()),
                      static_cast<double>(::time(nullptr)), item),
              EPSDK_OK);
    EXPECT_EQ(q.commit({item}), EPSDK_OK);
    return item.id;
}

// Quarantine item id -> original path of every "FileScan.OnAccess.Malware" event, and how many such events came.
std::map<std::string, std::string> reported_items(Engine& e, std::size_t* events = nullptr) {
    std::map<std::string, std::string> items;
    std::size_t count = 0;
    for (const auto& event : e.recorder().events()) {
        if (event.name != "FileScan.OnAccess.Malware") continue;
        const json j = json::parse(event.json);
        items[j.value("quarid", "")] = j.value("path", "");
        ++count;
    }
    if (events) *events = count;
    return items;
}

TEST(StandinStart, TheChecksOfEveryItemComeAfterTheRegistrationAndLoseNothing) {
    constexpr int kUndelivered = 40;
    Engine e;
    e.apply_profile(7, 5);
    e.enable_on_access();
    e.release_instance();

    // What the earlier instance left: detections never handed over, one of them with its original still in place
    // (its batch was cut short); an undelivered item whose file is lost (its original was never removed); a
    // delivered item whose file is lost.
    const fs::path cut_short = e.watched() / "cut-short.com";
    const fs::path file_lost = e.watched() / "file-lost.com";
    std::set<std::string> undelivered;
    std::string lost_id;
    std::string lost_delivered_id;
    {
        Quarantine q(e.quarantine_dir().string());
        for (int i = 0; i < kUndelivered; ++i) {
            const fs::path original = e.watched() / "burst" / ("f" + std::to_string(i) + ".com");
            write_test_file(original);
            undelivered.insert(list_undelivered(q, original));
            fs::remove(original);
        }
        write_test_file(cut_short);
        undelivered.insert(list_undelivered(q, cut_short));
        write_test_file(file_lost);
        lost_id = list_undelivered(q, file_lost);
        const fs::path delivered = e.watched() / "delivered.com";
        write_test_file(delivered);
        lost_delivered_id = list_undelivered(q, delivered);
        ASSERT_EQ(q.mark_delivered({lost_delivered_id}), EPSDK_OK);
        fs::remove(delivered);
    }
    fs::remove(e.quarantine_dir() / lost_id);
    fs::remove(e.quarantine_dir() / lost_delivered_id);
    // A mark from before all of it: the catch-up walks every file written above, and would take the original left
    // in place for a new detection were it walked before the opening removed it.
    {
        std::ofstream(e.quarantine_dir() / "watched.mark") << (::time(nullptr) - 3600) << ".000000000\n";
    }

    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    e.enable_on_access();
    e.apply_profile(7, 5);

    // Every detection not handed over comes, and the original of the item whose file was lost is found anew.
    ASSERT_TRUE(zelk::testing::eventually(
        [&] {
            const auto reported = reported_items(e);
            for (const auto& id : undelivered) {
                if (reported.count(id) == 0) return false;
            }
            for (const auto& [id, path] : reported) {
                if (path == file_lost.string() && id != lost_id) return true;
            }
            return false;
        },
        kWaitLimit))
        << "a detection is lost";
    ASSERT_TRUE(e.recorder().wait_event("FileScan.OnAccess.CatchUp")) << "the catch-up ends";

    // Each original is quarantined once: the one left in place by its listed item, the other by its new item.
    auto reply = e.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}});
    ASSERT_TRUE(reply);
    const json items = (*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"]["items"];
    std::map<std::string, int> per_path;
    std::set<std::string> listed;
    for (const auto& item : items) {
        ++per_path[item["filePath"].get<std::string>()];
        listed.insert(item["itemId"].get<std::string>());
    }
    EXPECT_EQ(items.size(), static_cast<std::size_t>(kUndelivered + 2)) << items;
    for (const auto& [path, count] : per_path) EXPECT_EQ(count, 1) << path;
    for (const auto& id : undelivered) EXPECT_EQ(listed.count(id), 1u) << id;
    EXPECT_EQ(per_path.count(file_lost.string()), 1u);
    EXPECT_EQ(listed.count(lost_id), 0u);
    EXPECT_EQ(listed.count(lost_delivered_id), 0u);
    EXPECT_FALSE(fs::exists(cut_short)) << "quarantined already: its original goes";
    EXPECT_FALSE(fs::exists(file_lost)) << "quarantined anew";
    std::size_t events = 0;
    reported_items(e, &events);
    EXPECT_EQ(events, undelivered.size() + 1) << "each detection reported once";

    // The drops are told, as at any opening.
    const auto repaired = e.recorder().wait_event("FileScan.Quarantine.Repaired");
    ASSERT_TRUE(repaired);
    const json data = json::parse(repaired->json);
    EXPECT_EQ(data["dropped"], 2);
    EXPECT_EQ(data["scanAgain"], 1);
}

}  // namespace
}  // namespace zelk::standin::testing
