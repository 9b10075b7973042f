// The stand-in engine's quarantine on real files: staging and committing, the index's snapshot and log,
// the one-document index of earlier versions, damage, compaction and left-overs of interrupted work.
#include "engine/standin/quarantine.h"

#include "engine/standin/item_record.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/epsdk_api.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <optional>
#include <set>

namespace zelk::standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& p) { return zelk::read_file(p).value_or(""); }

void write_file(const fs::path& p, const std::string& content) { ASSERT_TRUE(zelk::write_file(p, content)) << p; }

std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

std::size_t line_count(const fs::path& p) {
    const std::string text = read_file(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class QuarantineTest : public ::testing::Test {
protected:
    fs::path qdir() const { return tmp_.path() / "q"; }
    fs::path original(const std::string& name) const { return tmp_.path() / "files" / name; }

    // Copies a new file into the quarantine as the engine does with a detected one.
    QuarantineItem stage(Quarantine& q, const std::string& name, double time, const std::string& content = "") {
        fs::create_directories(tmp_.path() / "files");
        return stage_at(q, original(name), time, content.empty() ? "content of " + name : content);
    }
    QuarantineItem stage_at(Quarantine& q, const fs::path& src, double time, const std::string& content) {
        write_file(src, content);
        const std::string name = src.filename().string();
        QuarantineItem item;
        Fd f(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        EXPECT_TRUE(f && ::fstat(f.get(), &st) == 0);
        EXPECT_EQ(q.stage(f.get(), st, src.string(), "Threat." + name, sha256_hex(content),
                          time, item),
                  EPSDK_OK);
        return item;
    }

    // Stages one item per name (times 1, 2, ...) and commits them together.
    std::vector<QuarantineItem> add(Quarantine& q, const std::vector<std::string>& names, double first_time = 1) {
        std::vector<QuarantineItem> items;
        for (const auto& name : names) items.push_back(stage(q, name, first_time + static_cast<double>(items.size())));
        EXPECT_EQ(q.commit(items), EPSDK_OK);
        return items;
    }

    // The names of the listed originals, newest first; "error N" when listing failed.
    std::vector<std::string> listed(Quarantine& q, std::uint64_t start = 0, std::uint64_t count = 0) {
        std::vector<QuarantineItem> items;
        std::uint64_t total = 0;
        const int rc = q.list(start, count, items, total);
        if (rc != EPSDK_OK) return {"error " + std::to_string(rc)};
        std::vector<std::string> names;
        for (const auto& item : items) names.push_back(fs::path(item.path).filename().string());
        return names;
    }

    // A torn tail of 100 MB on the index's log (sparse: it costs no disk).
    void tear_log_tail() {
        const int fd = ::open((qdir() / "index.log").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
        ::close(fd);
    }

    zelk::testing::TempDir tmp_;
};

TEST_F(QuarantineTest, ItemsAreListedOnceCommittedAndSurviveReopening) {
    std::vector<QuarantineItem> staged;
    {
        Quarantine q(qdir().string());
        staged = {stage(q, "a", 10), stage(q, "b", 20)};
        EXPECT_EQ(listed(q), std::vector<std::string>{});
        ASSERT_EQ(q.commit(staged), EPSDK_OK);
        // Staged but never committed: the engine stopped before it could list it.
        const QuarantineItem lost = stage(q, "c", 30);
        EXPECT_TRUE(fs::exists(qdir() / (lost.id + ".staging"))) << "under its staging name until committed";
        EXPECT_EQ(listed(q), (std::vector<std::string>{"b", "a"}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(qdir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Quarantine again(qdir().string());
    std::vector<QuarantineItem> items;
    std::uint64_t total = 0;
    ASSERT_EQ(again.list(0, 0, items, total), EPSDK_OK);
    ASSERT_EQ(total, 2u);
    ASSERT_EQ(items.size(), 2u);
    const QuarantineItem& b = items[0];
    EXPECT_EQ(b.id, staged[1].id);
    EXPECT_EQ(b.path, original("b").string());
    EXPECT_EQ(b.threat, "Threat.b");
    EXPECT_EQ(b.sha256, sha256_hex("content of b"));
    EXPECT_EQ(b.time, 20);
    EXPECT_EQ(read_file(qdir() / b.id), "content of b");
    EXPECT_EQ(read_file(qdir() / items[1].id), "content of a");
    // Only the two listed items and the index are left.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(qdir())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{staged[0].id, staged[1].id, "index.json", "index.log"}));
}

TEST_F(QuarantineTest, ListsNewestFirstInPages) {
    Quarantine q(qdir().string());
    const char* names[] = {"t3", "t1", "t2-first", "t2-second", "t5"};
    const double times[] = {3, 1, 2, 2, 5};
    std::vector<QuarantineItem> items;
    for (int i = 0; i < 5; ++i) items.push_back(stage(q, names[i], times[i]));
    ASSERT_EQ(q.commit(items), EPSDK_OK);

    struct Case {
        std::uint64_t start, count;
        std::vector<std::string> expected;
    } cases[] = {
        {0, 0, {"t5", "t3", "t2-first", "t2-second", "t1"}},
        {1, 2, {"t3", "t2-first"}},
        {3, 0, {"t2-second", "t1"}},
        {4, 10, {"t1"}},
        {5, 1, {}},
        {1000, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed(q, c.start, c.count), c.expected) << c.start << "+" << c.count;
    }
    std::vector<QuarantineItem> page;
    std::uint64_t total = 0;
    ASSERT_EQ(q.list(2, 1, page, total), EPSDK_OK);
    EXPECT_EQ(total, 5u);
}

TEST_F(QuarantineTest, RestoreTakesTheEntryOutOnlyWhenAsked) {
    {
        Quarantine q(qdir().string());
        const auto items = add(q, {"keep", "drop"});
        fs::remove(original("keep"));
        fs::remove(original("drop"));

        EXPECT_EQ(q.restore(items[0].id, true, false, nullptr), EPSDK_OK);
        EXPECT_EQ(read_file(original("keep")), "content of keep");
        EXPECT_TRUE(fs::exists(qdir() / items[0].id));

        EXPECT_EQ(q.restore(items[1].id, false, false, nullptr), EPSDK_OK);
        EXPECT_EQ(read_file(original("drop")), "content of drop");
        EXPECT_FALSE(fs::exists(qdir() / items[1].id));
        EXPECT_EQ(listed(q), std::vector<std::string>{"keep"});
        EXPECT_EQ(q.restore(items[1].id, false, false, nullptr), EPSDK_E_NOT_FOUND);
    }
    Quarantine again(qdir().string());
    EXPECT_EQ(listed(again), std::vector<std::string>{"keep"});
}

// The index of earlier versions, one JSON document on one line, is read and rewritten as a snapshot.
TEST_F(QuarantineTest, MigratesTheOneDocumentIndex) {
    fs::create_directories(qdir());
    json items = json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string id = std::string(31, 'a') + std::to_string(i);
        write_file(qdir() / id, "old content " + std::to_string(i));
        items.push_back({{"itemId", id},
                         {"filePath", original("old" + std::to_string(i)).string()},
                         {"threatName", "EICAR-Test-File"},
                         {"sha256", std::string(64, 'c')},
                         {"quarantinedTime", 1700000000.25 + i},
                         {"mode", 0640},
                         {"uid", ::getuid()},
                         {"gid", ::getgid()}});
    }
    write_file(qdir() / "index.json", json{{"items", items}}.dump());
    fs::create_directories(tmp_.path() / "files");
    {
        Quarantine q(qdir().string());
        EXPECT_EQ(listed(q), (std::vector<std::string>{"old2", "old1", "old0"}));
        EXPECT_EQ(first_line(qdir() / "index.json"), "{\"generation\":1,\"items\":[");
        EXPECT_TRUE(fs::exists(qdir() / "index.log"));
        // Still a document of the same shape, each record now with its check.
        const json doc = json::parse(read_file(qdir() / "index.json"));
        ASSERT_EQ(doc["items"].size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(doc["items"][i]["item"], items[i]);
            EXPECT_EQ(doc["items"][i]["check"].get<std::string>().size(), 8u);
        }

        ASSERT_EQ(q.restore(items[1]["itemId"], false, false, nullptr), EPSDK_OK);
        EXPECT_EQ(read_file(original("old1")), "old content 1");
        EXPECT_EQ(fs::status(original("old1")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        add(q, {"new"}, 1800000000);
    }
    Quarantine again(qdir().string());
    EXPECT_EQ(listed(again), (std::vector<std::string>{"new", "old2", "old0"}));
    EXPECT_EQ(read_file(qdir() / items[2]["itemId"].get<std::string>()), "old content 2");
}

// Past the longest line a log or snapshot may hold, the older index is still one line.
TEST_F(QuarantineTest, MigratesALargeOneDocumentIndex) {
    constexpr int kItems = 6000;
    fs::create_directories(qdir());
    std::string doc = "{\"items\":[";
    for (int i = 0; i < kItems; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i + 1);
        write_file(qdir() / id, "");  // an item is listed only beside its file
        if (i > 0) doc += ',';
        doc += json{{"itemId", id},
                    {"filePath", "/home/user/Downloads/archive/sample-" + std::to_string(i) + ".bin"},
                    {"threatName", "EICAR-Test-File"},
                    {"sha256", std::string(64, 'c')},
                    {"quarantinedTime", 1600000000 + i},
                    {"mode", 0644},
                    {"uid", 0},
                    {"gid", 0}}
                   .dump();
    }
    doc += "]}";
    ASSERT_GT(doc.size(), 1u << 20);
    write_file(qdir() / "index.json", doc);
    Quarantine q(qdir().string());
    std::vector<QuarantineItem> items;
    std::uint64_t total = 0;
    ASSERT_EQ(q.list(0, 2, items, total), EPSDK_OK);
    EXPECT_EQ(total, static_cast<std::uint64_t>(kItems));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].time, 1600000000 + kItems - 1);
    EXPECT_EQ(items[1].time, 1600000000 + kItems - 2);
    EXPECT_EQ(line_count(qdir() / "index.json"), static_cast<std::size_t>(kItems) + 2);
}

// Changes go to the log; once it holds more than the threshold and than there are items, it is folded into
// a new snapshot. A log left beside a newer snapshot (a crash between the two renames) is applied again, which
// changes nothing that its files do not bear out.
TEST_F(QuarantineTest, CompactionFoldsTheLogIntoANewSnapshot) {
    std::string log_1;
    {
        Quarantine q(qdir().string(), 4);
        add(q, {"a", "b"}, 1);
        add(q, {"c"}, 3);
        const auto d = add(q, {"d", "e"}, 4);
        EXPECT_EQ(first_line(qdir() / "index.json"), "{\"generation\":1,\"items\":[");
        EXPECT_EQ(line_count(qdir() / "index.log"), 6u);  // header and five items
        log_1 = read_file(qdir() / "index.log");
        ASSERT_EQ(q.restore(d[0].id, false, true, nullptr), EPSDK_OK);
        EXPECT_EQ(first_line(qdir() / "index.json"), "{\"generation\":2,\"items\":[");
        EXPECT_EQ(line_count(qdir() / "index.json"), 6u);  // head, four items, end
        EXPECT_EQ(line_count(qdir() / "index.log"), 1u);
        add(q, {"f"}, 10);
        EXPECT_EQ(line_count(qdir() / "index.log"), 2u);
        EXPECT_EQ(listed(q), (std::vector<std::string>{"f", "e", "c", "b", "a"}));
    }
    {
        Quarantine again(qdir().string(), 4);
        EXPECT_EQ(listed(again), (std::vector<std::string>{"f", "e", "c", "b", "a"}));
    }
    // The log of generation 1 beside the snapshot of generation 2 brings back "d" only as long as its file is
    // there: it is gone, so its removal was done. "f", whose record went with the replaced log, was listed: it is
    // taken back from its record copy, though its original is in place with the same content.
    write_file(qdir() / "index.log", log_1);
    Quarantine again(qdir().string(), 4);
    EXPECT_EQ(listed(again), (std::vector<std::string>{"f", "e", "c", "b", "a"}));
    EXPECT_EQ(line_count(qdir() / "index.log"), 2u) << "the head and the record taken back";
}

// A crash while appending leaves a torn last line: cut off. The files of its batch have their item names already,
// so they are taken back from their record copies like any listed item whose record was lost.
TEST_F(QuarantineTest, TornLastLineOfTheLogIsCutOff) {
    std::vector<QuarantineItem> torn;
    {
        Quarantine q(qdir().string());
        add(q, {"kept"});
        torn = add(q, {"torn1", "torn2"}, 5);
    }
    const std::string log = read_file(qdir() / "index.log");
    const auto last_start = log.rfind('\n', log.size() - 2) + 1;
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> expected;
    } cases[] = {
        {"half a line", log.substr(0, last_start + 20), {"torn2", "torn1", "kept"}},
        {"no line feed", log.substr(0, log.size() - 1), {"torn2", "torn1", "kept"}},
        {"zeros after the last line", log + std::string(300, '\0'), {"torn2", "torn1", "kept"}},
    };
    // A changed byte in a whole last line is damage, not a cut append (ADamagedLogRecordCostsOnlyItsOwnRecord).
    std::vector<std::string> after_ids;  // the items of earlier cases, which the log given to the next does not have
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& id : after_ids) fs::remove(qdir() / id);
        write_file(qdir() / "index.log", c.log);
        // As committed: the content and the record copy under the item's name.
        for (const auto& item : torn) {
            write_file(qdir() / item.id, "content");
            const std::string record = item_record::record_text(item);
            ASSERT_EQ(::setxattr((qdir() / item.id).c_str(), item_record::kAttribute, record.data(), record.size(), 0),
                      0);
        }
        Quarantine q(qdir().string());
        EXPECT_EQ(listed(q), c.expected);
        EXPECT_EQ(fs::exists(qdir() / torn[1].id), c.expected.size() == 3);
        // What was cut stays cut, and later appends follow sound lines.
        after_ids.push_back(add(q, {"after"}, 10).at(0).id);
        Quarantine again(qdir().string());
        std::vector<std::string> with_after = c.expected;
        with_after.insert(with_after.begin(), "after");
        EXPECT_EQ(listed(again), with_after);
    }
}

std::uint32_t test_crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// A log line with a sound check sum over `body` ("<kind> <payload>").
std::string checked_line(const std::string& body) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", test_crc32(body));
    return std::string(crc) + " " + body + "\n";
}

// The files a quarantine keeps aside under "<name>.damaged-…", with their content.
std::map<std::string, std::string> kept_aside(const fs::path& dir, const std::string& name) {
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string file = e.path().filename().string();
        if (file.starts_with(name + ".damaged-")) kept[file] = read_file(e.path());
    }
    return kept;
}

// A damaged index costs only the records it hit: the good ones are loaded, the damaged file is kept aside as it
// was, a sound index is written, and items whose record was lost come back from their own files.
TEST_F(QuarantineTest, DamagedIndexIsRebuiltFromWhatIsGoodAndKeptAside) {
    std::string snapshot_1, log_1, snapshot_2, log_2;
    std::vector<QuarantineItem> items;
    {
        Quarantine q(qdir().string(), 2);
        items = add(q, {"a"});
        items.push_back(add(q, {"b"}, 2)[0]);
        snapshot_1 = read_file(qdir() / "index.json");
        log_1 = read_file(qdir() / "index.log");
        const auto c = add(q, {"c"}, 3);
        ASSERT_EQ(q.restore(c[0].id, false, true, nullptr), EPSDK_OK);
        snapshot_2 = read_file(qdir() / "index.json");
        log_2 = read_file(qdir() / "index.log");
        ASSERT_NE(snapshot_1, snapshot_2);
    }
    fs::remove_all(tmp_.path() / "files");  // quarantined
    const auto second_line_start = log_1.find('\n') + 1;
    std::string flipped = log_1;
    flipped[second_line_start + 20] ^= 0x01;
    struct Case {
        const char* name;
        std::optional<std::string> snapshot, log;
        bool snapshot_kept, log_kept;
        std::size_t recovered;
    } cases[] = {
        {"not JSON", "{\"items\":[{\"itemId\":", std::nullopt, true, false, 2},
        {"an item without its time", R"({"items":[{"itemId":"x","filePath":"/x","threatName":"T","sha256":"s","mode":384,"uid":0,"gid":0}]})",
         std::nullopt, true, false, 2},
        {"items not a list", R"({"items":{"a":{"itemId":"x"}}})", std::nullopt, true, false, 2},
        {"log without snapshot", std::nullopt, log_1, false, false, 0},
        {"snapshot without its end", snapshot_2.substr(0, snapshot_2.size() - 3), log_2, true, false, 0},
        {"a broken line before a sound one", snapshot_1, flipped, false, true, 1},
        {"log newer than the snapshot", snapshot_1, log_2, true, true, 2},
        {"log without its header", snapshot_1, log_1.substr(second_line_start), false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the two items' files stay from the case before.
        for (const auto& e : fs::directory_iterator(qdir())) {
            const std::string name = e.path().filename().string();
            if (name != items[0].id && name != items[1].id) fs::remove(e.path());
        }
        if (c.snapshot) write_file(qdir() / "index.json", *c.snapshot);
        if (c.log) write_file(qdir() / "index.log", *c.log);
        {
            Quarantine q(qdir().string());
            EXPECT_EQ(listed(q), (std::vector<std::string>{"b", "a"}));
            const auto repair = q.take_repair();
            ASSERT_TRUE(repair.has_value());
            EXPECT_EQ(repair->recovered, c.recovered);
            EXPECT_FALSE(q.take_repair().has_value()) << "told once";
            const auto snapshots = kept_aside(qdir(), "index.json");
            const auto logs = kept_aside(qdir(), "index.log");
            ASSERT_EQ(snapshots.size(), c.snapshot_kept ? 1u : 0u);
            ASSERT_EQ(logs.size(), c.log_kept ? 1u : 0u);
            if (c.snapshot_kept) {
                EXPECT_EQ(snapshots.begin()->second, *c.snapshot);
            }
            if (c.log_kept) {
                EXPECT_EQ(logs.begin()->second, *c.log);
            }
            EXPECT_EQ(repair->set_aside.size(), snapshots.size() + logs.size());
            // Working again: a new item is listed and kept.
            add(q, {"new"}, 20);
        }
        Quarantine again(qdir().string());
        EXPECT_EQ(listed(again), (std::vector<std::string>{"new", "b", "a"}));
        EXPECT_FALSE(again.take_repair().has_value()) << "sound now";
        for (const auto& item : items) EXPECT_TRUE(fs::exists(qdir() / item.id)) << item.path;
    }
}

// A head or a generation that does not fit is damage like any other: both files are kept aside whole, the good
// records of both are applied, and no item file goes. Here the snapshot lists a and b, its log c and d, and every
// original is gone (quarantined).
TEST_F(QuarantineTest, AHeadOrGenerationThatDoesNotFitLosesNoItem) {
    std::vector<QuarantineItem> items;
    std::string snapshot, log;
    {
        Quarantine q(qdir().string(), 2);
        for (const auto& name : {"a", "b"}) items.push_back(stage(q, name, static_cast<double>(items.size() + 1)));
        const auto x = stage(q, "x", 3);
        ASSERT_EQ(q.commit({items[0], items[1], x}), EPSDK_OK);
        ASSERT_EQ(q.restore(x.id, false, true, nullptr), EPSDK_OK);  // folds the log: a and b in the snapshot
        for (const auto& name : {"c", "d"}) {
            items.push_back(stage(q, name, static_cast<double>(items.size() + 1)));
            ASSERT_EQ(q.commit({items.back()}), EPSDK_OK);
        }
        snapshot = read_file(qdir() / "index.json");
        log = read_file(qdir() / "index.log");
        ASSERT_EQ(first_line(qdir() / "index.json"), "{\"generation\":2,\"items\":[");
        ASSERT_EQ(line_count(qdir() / "index.log"), 3u);
    }
    fs::remove_all(tmp_.path() / "files");
    const auto replace_first = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        return text.replace(at, from.size(), to);
    };
    const std::string log_head = log.substr(0, log.find('\n') + 1);
    std::string legacy = "{\"items\":[";
    for (std::size_t i = 0; i < 2; ++i) {
        QuarantineItem item = items[i];
        legacy += (i ? "," : "") + item_record::record_text(item);
    }
    legacy += "]}";
    std::string flipped_log_head = log;
    flipped_log_head[12] ^= 0x20;
    struct Case {
        const char* name;
        std::optional<std::string> snapshot, log;
        std::size_t recovered;
    } cases[] = {
        {"the head's key changed by one bit", replace_first(snapshot, "generation", "Generation"), log, 0},
        {"the generation one higher", replace_first(snapshot, "\"generation\":2", "\"generation\":3"), log, 0},
        {"the generation one lower", replace_first(snapshot, "\"generation\":2", "\"generation\":1"), log, 0},
        {"the log's generation other than the snapshot's",
         snapshot, replace_first(log, log_head, checked_line("H {\"generation\":7}")), 0},
        {"a head of the earlier form", replace_first(snapshot, snapshot.substr(0, snapshot.find('\n')), "{\"items\":["),
         log, 0},
        {"the earlier one-document index beside a log", legacy, log, 0},
        {"index.json deleted", std::nullopt, log, 2},
        {"both damaged", replace_first(snapshot, "generation", "Generation"), flipped_log_head, 0},
        {"index.log deleted", snapshot, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(qdir())) {
            if (e.path().filename().string().starts_with("index.")) fs::remove(e.path());
        }
        if (c.snapshot) write_file(qdir() / "index.json", *c.snapshot);
        if (c.log) write_file(qdir() / "index.log", *c.log);
        {
            Quarantine q(qdir().string());
            EXPECT_EQ(listed(q), (std::vector<std::string>{"d", "c", "b", "a"}));
            const auto repair = q.take_repair();
            ASSERT_TRUE(repair.has_value());
            EXPECT_EQ(repair->recovered, c.recovered);
            EXPECT_EQ(repair->unknown_path, 0u);
            if (c.snapshot && c.log) {
                EXPECT_EQ(kept_aside(qdir(), "index.json").size() + kept_aside(qdir(), "index.log").size(),
                          repair->set_aside.size());
                EXPECT_FALSE(repair->set_aside.empty());
            }
        }
        Quarantine again(qdir().string());
        EXPECT_EQ(listed(again), (std::vector<std::string>{"d", "c", "b", "a"}));
        EXPECT_FALSE(again.take_repair().has_value()) << "sound now";
        for (const auto& item : items) EXPECT_TRUE(fs::exists(qdir() / item.id)) << item.path;
    }
}

// Set-aside copies stay within their bound however often the index is damaged: the newest few of each file
// under the size cap, the older ones removed and named in the repair.
TEST_F(QuarantineTest, RepeatedDamageKeepsTheSetAsideCopiesBounded) {
    {
        Quarantine q(qdir().string());
        add(q, {"a"});
    }
    std::size_t removed = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(tear_log_tail());
        Quarantine q(qdir().string());
        EXPECT_EQ(listed(q), std::vector<std::string>{"a"});
        const auto repair = q.take_repair();
        ASSERT_TRUE(repair.has_value());
        removed += repair->removed.size();
        std::map<std::string, std::uint64_t> kept;  // name -> size
        std::uint64_t bytes = 0;
        for (const auto& e : fs::directory_iterator(qdir())) {
            if (!e.path().filename().string().starts_with("index.log.damaged-")) continue;
            kept[e.path().filename().string()] = fs::file_size(e.path());
            bytes += fs::file_size(e.path());
        }
        EXPECT_LE(kept.size(), QuarantineIndex::kKeptCopies);
        EXPECT_LE(bytes, QuarantineIndex::kKeptBytes);
        EXPECT_EQ(kept.count(repair->set_aside.at(0)), 1u) << "the newest is kept";
        for (const auto& name : repair->removed) EXPECT_EQ(kept.count(name), 0u);
    }
    EXPECT_EQ(removed, 4u);  // two of 100 MB fit under the cap
}

// An item taken back without a record has no known path; an older set-aside copy may be the only record of it,
// so none is removed while such an item is listed. The copies of the current repair are never removed.
TEST_F(QuarantineTest, SetAsideCopiesStayWhileAnItemsPathIsUnknown) {
    {
        Quarantine q(qdir().string());
        add(q, {"a"});
    }
    write_file(qdir() / "0123456789abcdef0123456789abcdef", "an item file without its record");
    std::size_t kept_over = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(tear_log_tail());
        Quarantine q(qdir().string());
        EXPECT_EQ(listed(q).size(), 2u);
        const auto repair = q.take_repair();
        ASSERT_TRUE(repair.has_value());
        EXPECT_TRUE(repair->removed.empty());
        kept_over = repair->kept_for_unknown_paths;
        std::size_t copies = 0;
        for (const auto& e : fs::directory_iterator(qdir())) {
            copies += e.path().filename().string().starts_with("index.log.damaged-") ? 1 : 0;
        }
        EXPECT_EQ(copies, static_cast<std::size_t>(round) + 1);
        ASSERT_FALSE(repair->set_aside.empty());
        EXPECT_TRUE(fs::exists(qdir() / repair->set_aside.at(0)));
    }
    EXPECT_EQ(kept_over, 4u) << "told in the repair event";
}

// File names are bytes: a name that is not UTF-8 is stored exactly and restored to exactly those bytes, never to
// the name that shows it (with U+FFFD), which may be another file. A path stored by an earlier version with U+FFFD
// in place of its bytes is not known exactly: its restore is refused and nothing is written.
TEST_F(QuarantineTest, NamesAreKeptAsBytesAndRestoredExactly) {
    fs::create_directories(tmp_.path() / "files");
    const fs::path raw = original("victim\xFF.txt");
    const fs::path shown = original("victim\xEF\xBF\xBD.txt");
    const fs::path latin1 = original("caf\xE9.txt");
    std::vector<QuarantineItem> items;
    {
        Quarantine q(qdir().string());
        items = {stage_at(q, raw, 1, "raw"), stage_at(q, shown, 2, "shown"), stage_at(q, latin1, 3, "latin1")};
        ASSERT_EQ(q.commit(items), EPSDK_OK);
    }
    fs::remove(raw);
    fs::remove(latin1);
    ASSERT_TRUE(zelk::write_file(shown, "the other file"));
    const std::string log = read_file(qdir() / "index.log");
    EXPECT_NE(log.find("filePathHex"), std::string::npos);
    Quarantine q(qdir().string());
    std::vector<QuarantineItem> listed_items;
    std::uint64_t total = 0;
    ASSERT_EQ(q.list(0, 0, listed_items, total), EPSDK_OK);
    ASSERT_EQ(listed_items.size(), 3u);
    EXPECT_EQ(listed_items[2].path, raw.string());
    EXPECT_EQ(listed_items[1].path, shown.string());
    EXPECT_EQ(listed_items[0].path, latin1.string());
    for (const auto& item : listed_items) EXPECT_TRUE(item.exact_path) << item.path;
    ASSERT_EQ(q.restore(items[0].id, false, true, nullptr), EPSDK_OK);
    ASSERT_EQ(q.restore(items[2].id, false, false, nullptr), EPSDK_OK);
    EXPECT_EQ(read_file(raw), "raw");
    EXPECT_EQ(read_file(latin1), "latin1");
    EXPECT_EQ(read_file(shown), "the other file") << "the file named with U+FFFD is not touched";

    // An earlier version's record of the same item.
    const std::string legacy_id(32, 'c');
    fs::create_directories(tmp_.path() / "old");
    const json record{{"itemId", legacy_id},         {"filePath", (tmp_.path() / "old" / "victim\xEF\xBF\xBD.txt").string()},
                      {"threatName", "T"},            {"sha256", sha256_hex("old")},
                      {"quarantinedTime", 1},         {"mode", 0600},
                      {"uid", ::getuid()},            {"gid", ::getgid()}};
    fs::remove_all(qdir());
    fs::create_directories(qdir());
    write_file(qdir() / legacy_id, "old");
    write_file(qdir() / "index.json", json{{"items", json::array({record})}}.dump());
    Quarantine old(qdir().string());
    EXPECT_EQ(old.restore(legacy_id, false, true, nullptr), EPSDK_E_NOT_SUPPORTED);
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "old"));
    EXPECT_EQ(listed(old).size(), 1u) << "still kept";
}

// A record too long for the file system's attribute space (a path near 4 KB) has its copy beside the item: the
// item survives the loss of its record in the index, and its removal takes the copy along.
TEST_F(QuarantineTest, AnItemWithALongPathSurvivesADamagedRecord) {
    fs::path dir = tmp_.path() / "files";
    while (dir.string().size() < 3800) dir /= std::string(200, 'd');
    fs::create_directories(dir);
    const fs::path src = dir / (std::string(4000 - dir.string().size(), 'f'));
    ASSERT_GE(src.string().size(), 3990u);
    QuarantineItem item;
    {
        Quarantine q(qdir().string());
        item = stage_at(q, src, 1, "long");
        ASSERT_EQ(q.commit({item}), EPSDK_OK);
    }
    fs::remove(src);
    // One flipped byte in its log record.
    std::string log = read_file(qdir() / "index.log");
    log[log.find('\n') + 40] ^= 0x01;
    write_file(qdir() / "index.log", log);
    {
        Quarantine q(qdir().string());
        std::vector<QuarantineItem> items;
        std::uint64_t total = 0;
        ASSERT_EQ(q.list(0, 0, items, total), EPSDK_OK);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].path, src.string());
        const auto repair = q.take_repair();
        ASSERT_TRUE(repair.has_value());
        EXPECT_EQ(repair->recovered, 1u);
        ASSERT_EQ(q.restore(item.id, false, true, nullptr), EPSDK_OK);
        EXPECT_EQ(read_file(src), "long");
    }
    for (const auto& e : fs::directory_iterator(qdir())) {
        EXPECT_TRUE(e.path().filename().string().starts_with("index.")) << e.path();
    }
}

// A record copy is checked like a log line: one changed character of its path makes no copy, so the item is kept
// with its path unknown and cannot be restored to another file.
TEST_F(QuarantineTest, ADamagedRecordCopyGivesNoOtherPathToRestoreTo) {
    const fs::path src = tmp_.path() / "files" / "victim-a.txt";
    fs::create_directories(src.parent_path());
    QuarantineItem item;
    {
        Quarantine q(qdir().string());
        item = stage_at(q, src, 1, "kept");
        ASSERT_EQ(q.commit({item}), EPSDK_OK);
    }
    // The log record is lost, and the copy's path names a neighbour.
    std::string log = read_file(qdir() / "index.log");
    log[log.find('\n') + 40] ^= 0x01;
    write_file(qdir() / "index.log", log);
    const std::string attribute = (qdir() / item.id).string();
    std::string copy(64 * 1024, '\0');
    const ssize_t n = ::getxattr(attribute.c_str(), item_record::kAttribute, copy.data(), copy.size());
    ASSERT_GT(n, 0);
    copy.resize(static_cast<std::size_t>(n));
    const auto at = copy.find("victim-a");
    ASSERT_NE(at, std::string::npos);
    copy[at + 7] = 'b';
    ASSERT_EQ(::setxattr(attribute.c_str(), item_record::kAttribute, copy.data(), copy.size(), 0), 0);

    Quarantine q(qdir().string());
    std::vector<QuarantineItem> items;
    std::uint64_t total = 0;
    ASSERT_EQ(q.list(0, 0, items, total), EPSDK_OK);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].path, (tmp_.path() / "files" / "victim-b.txt").string());
    const auto repair = q.take_repair();
    ASSERT_TRUE(repair.has_value());
    EXPECT_EQ(repair->unknown_path, 1u);
    EXPECT_EQ(repair->recovered, 0u);
    EXPECT_NE(q.restore(item.id, false, true, nullptr), EPSDK_OK);
    EXPECT_FALSE(fs::exists(tmp_.path() / "files" / "victim-b.txt"));
    EXPECT_TRUE(fs::exists(qdir() / item.id));
}

// The index cannot be opened at all (its folder is a file): every call says so, and nothing is removed.
TEST_F(QuarantineTest, AQuarantineThatCannotBeOpenedFailsEveryCall) {
    write_file(qdir(), "not a folder");
    Quarantine q(qdir().string());
    EXPECT_EQ(listed(q), std::vector<std::string>{"error " + std::to_string(EPSDK_E_IO)});
    QuarantineItem staged;
    struct stat st {};
    EXPECT_EQ(q.stage(0, st, "/x", "T", "s", 1, staged), EPSDK_E_IO);
    EXPECT_EQ(read_file(qdir()), "not a folder");
}

// Item files that no record lists, as a crash or a damaged index leaves them: one is removed only where it is
// provably not needed (its removal is on record, or it was staged and its original is still in place with the
// same content); every other is listed again, from its record copy or, without one, with its path unknown.
TEST_F(QuarantineTest, AnUnlistedItemFileIsRemovedOnlyWhenProvablyNotNeeded) {
    std::string listed_id, restored_id, back_id;
    QuarantineItem in_place, gone;
    {
        Quarantine q(qdir().string());
        listed_id = add(q, {"listed"})[0].id;
        restored_id = add(q, {"restored"}, 2)[0].id;
        ASSERT_EQ(q.restore(restored_id, false, true, nullptr), EPSDK_OK);
        back_id = add(q, {"back"}, 5)[0].id;
        // Staged, and never committed: the crash came first.
        in_place = stage(q, "in-place", 3);
        gone = stage(q, "gone", 4);
    }
    fs::remove(original("gone"));
    // A listed item whose log record is damaged, its original in place with the same content (as the user may
    // write it again): it was listed, so it is kept.
    std::string log = read_file(qdir() / "index.log");
    const auto back_line = log.find(back_id);
    ASSERT_NE(back_line, std::string::npos);
    log[back_line + 40] ^= 0x04;
    write_file(qdir() / "index.log", log);
    // Its removal is on record, but a crash came before its file went.
    write_file(qdir() / restored_id, "content of restored");
    const std::string bare(32, 'f');
    write_file(qdir() / bare, "a file that lost its record");
    for (const std::string& name : std::vector<std::string>{"index.json.tmp-0a1b2c3d", "index.log.tmp-00000001",
                                                          "restored.json.tmp-1", std::string(32, 'a') + ".staging"}) {
        write_file(qdir() / name, "{");
    }
    write_file(qdir() / "notes.txt", "not ours");
    write_file(qdir() / std::string(31, 'f'), "not an item name");
    write_file(qdir() / (std::string(32, 'e') + ".record"), "a record copy whose item is gone");

    Quarantine q(qdir().string());
    EXPECT_EQ(listed(q), (std::vector<std::string>{"", "back", "gone", "listed"}));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(qdir())) {
        if (!e.path().filename().string().starts_with("index.log.damaged-")) names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"index.json", "index.log", "notes.txt", std::string(31, 'f'), bare,
                                            gone.id, listed_id, back_id}));
    EXPECT_EQ(read_file(original("in-place")), "content of in-place") << "its original stays where it was";
    const auto repair = q.take_repair();
    ASSERT_TRUE(repair.has_value());
    EXPECT_EQ(repair->recovered, 2u);
    EXPECT_EQ(repair->unknown_path, 1u);
    EXPECT_EQ(repair->removed_unlisted, 3u) << "the removed item, the staged one in place, the staged one without copy";

    // The item without its record is kept but never written anywhere; the other goes back where it was.
    std::vector<QuarantineItem> items;
    std::uint64_t total = 0;
    ASSERT_EQ(q.list(0, 1, items, total), EPSDK_OK);
    EXPECT_EQ(items[0].sha256, sha256_hex("a file that lost its record"));
    EXPECT_FALSE(items[0].exact_path);
    EXPECT_EQ(q.restore(bare, false, true, nullptr), EPSDK_E_NOT_SUPPORTED);
    EXPECT_TRUE(fs::exists(qdir() / bare));
    ASSERT_EQ(q.restore(gone.id, false, false, nullptr), EPSDK_OK);
    EXPECT_EQ(read_file(original("gone")), "content of gone");
}

// Items quarantined by a batch whose detections the handler has not taken yet; their originals are in place, as
// a crash between the batch's listing and the removal of the originals leaves them.
class UndeliveredTest : public QuarantineTest {
protected:
    std::vector<QuarantineItem> add_undelivered(Quarantine& q, const std::vector<std::string>& names) {
        std::vector<QuarantineItem> items;
        for (const auto& name : names) {
            const std::string content = "malicious " + name;
            QuarantineItem item = stage(q, name, 1 + static_cast<double>(items.size()), content);
            item.sha256 = sha256_hex(content);
            item.undelivered = true;
            items.push_back(item);
        }
        EXPECT_EQ(q.commit(items), EPSDK_OK);
        return items;
    }
    std::vector<std::string> undelivered(Quarantine& q) {
        std::vector<QuarantineItem> items;
        if (const int rc = q.undelivered(items); rc != EPSDK_OK) return {"error " + std::to_string(rc)};
        std::vector<std::string> names;
        for (const auto& item : items) names.push_back(fs::path(item.path).filename().string());
        return names;
    }
};

TEST_F(UndeliveredTest, TheRecordOfUndeliveredItemsSurvivesReopeningAndCompaction) {
    struct Case {
        const char* name;
        std::size_t compact_after;  // small: the marks are folded into a snapshot
        bool reopen;
    };
    const Case cases[] = {{"same object", 1024, false},
                          {"reopened from the log", 1024, true},
                          {"reopened from a compacted snapshot", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(qdir());
        std::optional<Quarantine> q(std::in_place, qdir().string(), c.compact_after);
        const auto items = add_undelivered(*q, {"a", "b", "c"});
        add(*q, {"plain"}, 10);  // listed without a pending delivery
        ASSERT_EQ(q->mark_delivered({items[1].id, "0123456789abcdef0123456789abcdef"}), EPSDK_OK);
        ASSERT_EQ(q->mark_delivered({items[1].id}), EPSDK_OK) << "twice is harmless";
        if (c.reopen) q.emplace(qdir().string(), c.compact_after);
        EXPECT_EQ(undelivered(*q), (std::vector<std::string>{"a", "c"}));
        // Everything stays listed, delivered or not.
        EXPECT_EQ(listed(*q), (std::vector<std::string>{"plain", "c", "b", "a"}));
        ASSERT_EQ(q->mark_delivered({items[0].id, items[2].id}), EPSDK_OK);
        if (c.reopen) q.emplace(qdir().string(), c.compact_after);
        EXPECT_TRUE(undelivered(*q).empty());
        EXPECT_EQ(listed(*q).size(), 4u);
    }
}

TEST_F(UndeliveredTest, OpeningRemovesTheOriginalsThatACutShortBatchLeftInPlace) {
    std::vector<QuarantineItem> items;
    {
        Quarantine q(qdir().string());
        items = add_undelivered(q, {"same", "replaced", "gone", "delivered", "no-item-file", "bad-item-file",
                                    "restored"});
        ASSERT_EQ(q.mark_delivered({items[3].id}), EPSDK_OK);
    }
    // Meanwhile: one original was written over with other content, one was removed already.
    write_file(original("replaced"), "a new file of the user");
    fs::remove(original("gone"));
    // The record of an item is on disk but its file is gone or holds other bytes: the original is the only copy.
    fs::remove(qdir() / items[4].id);
    write_file(qdir() / items[5].id, "something else");

    // One was restored since (its identity and content stored), and a user's copy of another stands beside it.
    RestoredFiles restored((tmp_.path() / "restored").string());
    struct stat st {};
    ASSERT_EQ(::stat(original("restored").c_str(), &st), 0);
    ASSERT_TRUE(restored.add({original("restored").string(), items[6].sha256, st.st_dev, st.st_ino, items[6].id, true}));
    Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
    // An item whose file is gone is listed no more: its original, still in place, was never quarantined.
    EXPECT_EQ(undelivered(q), (std::vector<std::string>{"same", "replaced", "gone", "bad-item-file", "restored"}))
        << "still to be reported";
    EXPECT_FALSE(fs::exists(original("same"))) << "quarantined, so not in place any more";
    EXPECT_EQ(read_file(original("replaced")), "a new file of the user") << "not what was quarantined";
    EXPECT_EQ(read_file(original("delivered")), "malicious delivered") << "handed over: its batch ended";
    EXPECT_EQ(read_file(original("no-item-file")), "malicious no-item-file") << "its item file is gone";
    EXPECT_EQ(read_file(original("bad-item-file")), "malicious bad-item-file") << "its item file holds other bytes";
    EXPECT_EQ(read_file(original("restored")), "malicious restored") << "exempt after its restore";
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read_file(qdir() / items[i].id), "malicious " + fs::path(items[i].path).filename().string());
    }
    // Its detection was never handed over: its original is to be scanned again, on record until it was, whatever
    // stops or kills come between. A damaged note names nothing and is counted.
    const auto to_scan = [](Quarantine& quarantine) {
        std::vector<std::string> paths;
        for (const auto& note : quarantine.to_scan_again()) paths.push_back(note.path);
        return paths;
    };
    const std::vector<std::string> no_item_file{original("no-item-file").string()};
    EXPECT_EQ(to_scan(q), no_item_file);
    const auto repair = q.take_repair();
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->dropped, 1u);
    EXPECT_EQ(repair->scan_again, 1u);
    write_file(qdir() / "scan-again-damaged", scan_again::encode(original("same").string()).replace(70, 1, "x"));
    {
        Quarantine again(qdir().string());
        EXPECT_EQ(to_scan(again), no_item_file) << "kept through a reopening";
        const auto damage = again.take_repair();
        ASSERT_TRUE(damage);
        EXPECT_EQ(damage->skipped, 1u);
        again.scanned_again(again.to_scan_again());
        EXPECT_TRUE(to_scan(again).empty());
    }
    Quarantine after(qdir().string());
    EXPECT_TRUE(to_scan(after).empty()) << "scanned: the note is gone";
    for (const auto& e : fs::directory_iterator(qdir())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(scan_again::kPrefix)) << e.path();
    }
}

// One damaged record in the log, as a crash, a bad disk or a hand cannot fail to make some day: the other records
// load, a lost addition comes back from its file, a lost removal drops an item whose file is gone, and a lost
// delivery reports again only its own item. Overlong lines are read through, never held whole.
TEST_F(UndeliveredTest, ADamagedLogRecordCostsOnlyItsOwnRecord) {
    std::vector<QuarantineItem> items;
    std::string snapshot, log;
    {
        Quarantine q(qdir().string());
        items = add_undelivered(q, {"a", "b", "c", "d"});
        ASSERT_EQ(q.mark_delivered({items[1].id}), EPSDK_OK);
        const auto e = add(q, {"e"}, 10);
        ASSERT_EQ(q.restore(e[0].id, false, true, nullptr), EPSDK_OK);
        snapshot = read_file(qdir() / "index.json");
        log = read_file(qdir() / "index.log");
    }
    // The items whose records are damaged below are quarantined: their originals are gone (an item file
    // whose original is in place with the same content is not needed).
    fs::remove(original("b"));
    fs::remove(original("c"));
    // H, A a, A b, A c, A d, R b, A e, D e
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const auto end = log.find('\n', at) + 1;
        lines.push_back(log.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(lines.size(), 8u);
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += p;
        return out;
    };
    const auto with_line = [&](std::size_t index, const std::string& replacement) {
        auto copy = lines;
        copy[index] = replacement;
        return joined(copy);
    };
    std::string flipped_b = lines[2];
    flipped_b[40] ^= 0x04;
    std::string flipped_delivery = lines[5];
    flipped_delivery[15] ^= 0x01;
    std::string flipped_removal = lines[7];
    flipped_removal[15] ^= 0x01;
    struct Case {
        const char* name;
        std::string log;
        std::size_t skipped, dropped, recovered;
        std::vector<std::string> undelivered;
    } cases[] = {
        {"flipped byte in a middle line", with_line(2, flipped_b), 1, 0, 1, {"a", "c", "d"}},
        {"broken JSON with a valid check sum", with_line(3, checked_line("A {\"itemId\":\"" + items[2].id)), 1, 0, 1,
         {"a", "c", "d"}},
        {"huge line in the middle", with_line(4, std::string(2u << 20, 'x') + "\n" + lines[4]), 1, 0, 0,
         {"a", "c", "d"}},
        {"huge tail without a line end", log + std::string(2u << 20, 'x'), 1, 0, 0, {"a", "c", "d"}},
        {"torn tail of zeros", log + std::string(24u << 20, '\0'), 1, 0, 0, {"a", "c", "d"}},
        {"lost delivery", with_line(5, flipped_delivery), 1, 0, 0, {"a", "b", "c", "d"}},
        {"lost removal", with_line(7, flipped_removal), 1, 1, 0, {"a", "c", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(qdir())) {
            if (e.path().filename().string().starts_with("index.")) fs::remove(e.path());
        }
        write_file(qdir() / "index.json", snapshot);
        write_file(qdir() / "index.log", c.log);
        {
            Quarantine q(qdir().string());
            EXPECT_EQ(listed(q), (std::vector<std::string>{"d", "c", "b", "a"}));
            EXPECT_EQ(undelivered(q), c.undelivered);
            const auto repair = q.take_repair();
            ASSERT_TRUE(repair.has_value());
            EXPECT_EQ(repair->skipped, c.skipped);
            EXPECT_EQ(repair->dropped, c.dropped);
            EXPECT_EQ(repair->recovered, c.recovered);
            const auto kept = kept_aside(qdir(), "index.log");
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(kept.begin()->second == c.log) << "kept whole, as it was";
            EXPECT_EQ(repair->set_aside, std::vector<std::string>{kept.begin()->first});
            EXPECT_LT(fs::file_size(qdir() / "index.log"), 4096u) << "a sound log in its place";
        }
        Quarantine again(qdir().string());
        EXPECT_EQ(listed(again), (std::vector<std::string>{"d", "c", "b", "a"}));
        EXPECT_EQ(undelivered(again), c.undelivered);
        EXPECT_FALSE(again.take_repair().has_value());
        for (const auto& item : items) EXPECT_TRUE(fs::exists(qdir() / item.id));
    }
}

}  // namespace
}  // namespace zelk::standin
