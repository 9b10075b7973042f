// Damage to the quarantine's own files, one kind at a time, on real files: a flipped byte in each part of a record
// of "index.json", "index.log" and "restored.json", a file cut inside a line and at a line boundary, a file
// deleted, a link or a folder in its place. Whatever the damage, no item file is deleted, no item is lost or listed
// under another path, no user file changes, no restore is undone, and every damage is named.
#include "engine/standin/quarantine.h"
#include "engine/standin/restored_files.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/epsdk_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelk::standin {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) { return zelk::read_file(p).value_or(""); }

// The lines of a file, each with its line feed.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> lines;
    const std::string text = file_text(p);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// Where a line starts in its file.
std::size_t line_start(const fs::path& p, std::size_t line) {
    std::size_t at = 0;
    const auto lines = lines_of(p);
    for (std::size_t i = 0; i < line; ++i) at += lines.at(i).size();
    return at;
}

void flip(const fs::path& p, std::size_t at, unsigned char bits = 0x01) {
    std::string text = file_text(p);
    ASSERT_LT(at, text.size()) << p;
    text[at] = static_cast<char>(text[at] ^ bits);
    ASSERT_TRUE(zelk::write_file(p, text));
}

void cut(const fs::path& p, std::size_t size) { fs::resize_file(p, size); }

// A quarantine as it stands after a day's work: items a to d folded into the snapshot, e in the log, two restored
// files (r1 before the compaction, r2 after) with their exemptions, and a user's own file beside them.
class QuarantineDamageTest : public ::testing::Test {
protected:
    static constexpr std::size_t kCompactAfter = 4;

    fs::path qdir() const { return tmp_.path() / "q"; }
    fs::path files() const { return tmp_.path() / "files"; }
    // The user's own file: one bit off the name of item e, two off b's.
    fs::path notes() const { return files() / "f"; }
    fs::path snapshot() const { return qdir() / "index.json"; }
    fs::path log() const { return qdir() / "index.log"; }
    fs::path restored_json() const { return qdir() / RestoredFiles::kFileName; }

    // Stages and commits the named files, then removes their originals as the engine does.
    void quarantine(Quarantine& q, const std::vector<std::string>& names) {
        std::vector<QuarantineItem> staged;
        for (const auto& name : names) {
            const fs::path src = files() / name;
            const std::string content = "malicious " + name;
            ASSERT_TRUE(zelk::write_file(src, content));
            Fd f(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            ASSERT_TRUE(f && ::fstat(f.get(), &st) == 0);
            QuarantineItem item;
            ASSERT_EQ(q.stage(f.get(), st, src.string(), "Threat", sha256_hex(content), ++time_, item), EPSDK_OK);
            staged.push_back(item);
        }
        ASSERT_EQ(q.commit(staged), EPSDK_OK);
        for (const auto& item : staged) {
            fs::remove(item.path);
            ids_[fs::path(item.path).filename().string()] = item.id;
        }
    }
    void restore(Quarantine& q, const std::string& name) {
        Quarantine::RestoreHooks hooks;
        hooks.exempt = true;
        ASSERT_EQ(q.restore(ids_.at(name), false, false, &hooks), EPSDK_OK);
    }

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(build()); }

    // The same quarantine afresh (a copy would lose the item files' record copies, extended attributes).
    void build() {
        fs::remove_all(qdir());
        fs::remove_all(files());
        ids_.clear();
        time_ = 1700000000;
        fs::create_directories(files());
        ASSERT_TRUE(zelk::write_file(notes(), "the user's own notes"));
        RestoredFiles restored(qdir().string());
        Quarantine q(qdir().string(), kCompactAfter, &restored);
        ASSERT_NO_FATAL_FAILURE(quarantine(q, {"a", "b", "c", "d", "r1"}));
        ASSERT_NO_FATAL_FAILURE(restore(q, "r1"));  // the change that folds the log
        ASSERT_NO_FATAL_FAILURE(quarantine(q, {"e", "r2"}));
        ASSERT_NO_FATAL_FAILURE(restore(q, "r2"));
        ASSERT_TRUE(restored.add("/nowhere/x.com", sha256_hex("x")));
        // head, a, b, c, d, end; head, A e, A r2, D r2; head, r1, r2, x, end
        ASSERT_EQ(lines_of(snapshot()).size(), 6u) << file_text(snapshot());
        ASSERT_EQ(lines_of(log()).size(), 4u) << file_text(log());
        ASSERT_EQ(lines_of(restored_json()).size(), 5u) << file_text(restored_json());
    }

    // The listed items by original name; their paths must be where they came from.
    std::map<std::string, std::string> listed(Quarantine& q) {
        std::vector<QuarantineItem> items;
        std::uint64_t total = 0;
        EXPECT_EQ(q.list(0, 0, items, total), EPSDK_OK);
        std::map<std::string, std::string> by_name;
        for (const auto& item : items) by_name[fs::path(item.path).filename().string()] = item.id;
        return by_name;
    }

    std::size_t exempt_count(RestoredFiles& restored) {
        std::size_t n = 0;
        for (const auto& name : {"r1", "r2"}) {
            const fs::path file = files() / name;
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) continue;
            n += restored.exempt(file.string(), st, sha256_hex(std::string("malicious ") + name)) ? 1 : 0;
        }
        n += restored.exempt("/nowhere/x.com", sha256_hex("x")) ? 1 : 0;
        return n;
    }

    zelk::testing::TempDir tmp_;
    std::map<std::string, std::string> ids_;  // by original name
    double time_ = 1700000000;
};

TEST_F(QuarantineDamageTest, NoDamageLosesAnItemAFileOrARestore) {
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // A link's target: a sound copy of the file it stands for, which is never followed.
    const auto link_in_place = [&](const fs::path& file) {
        const fs::path target = elsewhere / file.filename();
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
        fs::remove(file);
        fs::create_symlink(target, file);
    };
    const auto folder_in_place = [&](const fs::path& file) {
        fs::remove(file);
        fs::create_directory(file);
        ASSERT_TRUE(zelk::write_file(file / "inside", "x"));
    };
    // Each part of a record line: its first byte, its kind or key, a digit of its check, its body (the last byte of
    // its path: unchecked, the record would name another file), its end.
    struct Part {
        const char* name;
        std::size_t at;
        unsigned char bits = 0x01;
    };
    const auto path_end = [&](const std::string& line, const std::string& name) {
        const std::size_t at = line.find("/files/" + name + "\"");
        return at == std::string::npos ? line.size() / 2 : at + 7;
    };
    const auto json_parts = [&](const std::string& line, const std::string& name) {
        const std::size_t length = line.size();
        return std::vector<Part>{{"head", 0},          {"key", 3},          {"check", 12},
                                 {"body: its path names the next item's file", path_end(line, name)},
                                 {"end", length - 3}, {"separator", length - 2}, {"line feed", length - 1}};
    };
    const auto log_parts = [&](const std::string& line, const std::string& name) {
        const std::size_t length = line.size();
        return std::vector<Part>{{"check", 0},
                                 {"separator", 8},
                                 {"kind", 9},
                                 {"body: its path names the user's file", path_end(line, name), 0x03},
                                 {"last byte", length - 2},
                                 {"line feed", length - 1}};
    };

    struct Damage {
        std::string name;
        std::function<void()> apply;
        bool named = true;
    };
    std::vector<Damage> damages;
    {
        const auto record = lines_of(snapshot()).at(2);  // b
        for (const auto& part : json_parts(record, "b")) {
            damages.push_back({std::string("index.json, b's record: ") + part.name,
                               [&, part] { flip(snapshot(), line_start(snapshot(), 2) + part.at, part.bits); }});
        }
        damages.push_back({"index.json, its head", [&] { flip(snapshot(), 5); }});
        damages.push_back({"index.json, its generation", [&] { flip(snapshot(), 14); }});
        damages.push_back({"index.json, its end", [&] { flip(snapshot(), line_start(snapshot(), 5)); }});
        damages.push_back({"index.json cut inside d's record",
                           [&] { cut(snapshot(), line_start(snapshot(), 4) + 20); }});
        damages.push_back({"index.json cut at a line boundary", [&] { cut(snapshot(), line_start(snapshot(), 5)); }});
        damages.push_back({"index.json deleted", [&] { fs::remove(snapshot()); }});
        damages.push_back({"index.json a link", [&] { link_in_place(snapshot()); }});
        damages.push_back({"index.json a folder", [&] { folder_in_place(snapshot()); }});
    }
    {
        const auto record = lines_of(log()).at(1);  // A e
        for (const auto& part : log_parts(record, "e")) {
            damages.push_back({std::string("index.log, e's record: ") + part.name,
                               [&, part] { flip(log(), line_start(log(), 1) + part.at, part.bits); }});
        }
        damages.push_back({"index.log, r2's removal", [&] { flip(log(), line_start(log(), 3) + 15); }});
        damages.push_back({"index.log, its head", [&] { flip(log(), 14); }});
        damages.push_back({"index.log cut inside r2's removal", [&] { cut(log(), line_start(log(), 3) + 20); }});
        damages.push_back({"index.log cut at a line boundary, r2's removal lost",
                           [&] { cut(log(), line_start(log(), 3)); }});
        damages.push_back({"index.log deleted", [&] { fs::remove(log()); }});
        damages.push_back({"index.log a link", [&] { link_in_place(log()); }});
        damages.push_back({"index.log a folder", [&] { folder_in_place(log()); }});
    }
    {
        const auto record = lines_of(restored_json()).at(1);  // r1
        auto parts = json_parts(record, "r1");
        parts[3].name = "body";  // its path is hex: the body's middle
        for (const auto& part : parts) {
            damages.push_back({std::string("restored.json, r1's record: ") + part.name,
                               [&, part] { flip(restored_json(), line_start(restored_json(), 1) + part.at); }});
        }
        damages.push_back({"restored.json, its head", [&] { flip(restored_json(), 3); }});
        damages.push_back({"restored.json, its head's line feed",
                           [&] { flip(restored_json(), line_start(restored_json(), 1) - 1); }});
        damages.push_back({"restored.json, the last entry's line feed",
                           [&] { flip(restored_json(), line_start(restored_json(), 4) - 1); }});
        damages.push_back({"restored.json, its end", [&] { flip(restored_json(), line_start(restored_json(), 4)); }});
        damages.push_back({"restored.json cut inside x's record",
                           [&] { cut(restored_json(), line_start(restored_json(), 3) + 30); }});
        damages.push_back({"restored.json cut at a line boundary",
                           [&] { cut(restored_json(), line_start(restored_json(), 4)); }});
        damages.push_back({"restored.json deleted", [&] { fs::remove(restored_json()); }});
        // What a link points at is not read: its copy gives the exemptions back.
        damages.push_back({"restored.json a link", [&] { link_in_place(restored_json()); }});
        damages.push_back({"restored.json a folder", [&] { folder_in_place(restored_json()); }});
        const fs::path copy = qdir() / RestoredFiles::kCopyName;
        damages.push_back({"restored.copy.json, r1's record", [&, copy] { flip(copy, line_start(copy, 1) + 30); }});
        damages.push_back({"restored.copy.json cut", [&, copy] { cut(copy, line_start(copy, 2)); }});
        damages.push_back({"restored.copy.json deleted", [&, copy] { fs::remove(copy); }});
        damages.push_back({"restored.copy.json a link", [&, copy] { link_in_place(copy); }});
        damages.push_back({"restored.copy.json a folder", [&, copy] { folder_in_place(copy); }});
    }
    {
        // The folder's other files.
        damages.push_back({"a listed item's file under its staging name", [&] {
                               fs::rename(qdir() / ids_.at("b"), qdir() / (ids_.at("b") + ".staging"));
                           }});
        damages.push_back({"a link under an item's name", [&] {
                               fs::create_symlink(notes(), qdir() / std::string(32, '7'));
                           }});
    }

    std::size_t lost = 0, deleted = 0, changed = 0, undone = 0, unnamed = 0;
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        ASSERT_NO_FATAL_FAILURE(build());
        const std::map<std::string, std::string> expected{
            {"a", ids_.at("a")}, {"b", ids_.at("b")}, {"c", ids_.at("c")}, {"d", ids_.at("d")}, {"e", ids_.at("e")}};
        ASSERT_NO_FATAL_FAILURE(damage.apply());

        RestoredFiles restored(qdir().string());
        Quarantine q(qdir().string(), kCompactAfter, &restored);
        const auto now = listed(q);
        for (const auto& [name, id] : expected) {
            const auto it = now.find(name);
            lost += it == now.end() || it->second != id ? 1 : 0;
            EXPECT_TRUE(it != now.end() && it->second == id) << name << " is not listed under its own path";
            deleted += file_text(qdir() / id) == "malicious " + name ? 0 : 1;
            EXPECT_EQ(file_text(qdir() / id), "malicious " + name) << "its item file";
        }
        EXPECT_EQ(now.size(), expected.size()) << "an item listed that was restored, or under another path";
        for (const auto& name : {"r1", "r2"}) {
            undone += now.count(name) + (file_text(files() / name) == std::string("malicious ") + name ? 0 : 1);
            EXPECT_EQ(now.count(name), 0u) << name << "'s restore undone";
        }
        changed += file_text(notes()) == "the user's own notes" ? 0 : 1;
        EXPECT_EQ(file_text(notes()), "the user's own notes");
        const std::size_t exempt = exempt_count(restored);
        undone += 3 - exempt;
        EXPECT_EQ(exempt, 3u) << "exemptions lost";

        const auto repair = q.take_repair();
        const auto restored_damage = restored.take_damage();
        const bool named = (repair && repair->repaired()) || restored_damage;
        unnamed += damage.named && !named ? 1 : 0;
        EXPECT_EQ(named, damage.named) << "the damage is named";
        // The damaged file is kept as it was (a link or a folder moved aside whole).
        if (damage.named && repair && !repair->set_aside.empty()) {
            for (const auto& kept : repair->set_aside) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(qdir() / kept))) << kept;
            }
        }

        // A restore now goes to each item's own path, and nothing else is written over.
        for (const auto& [name, id] : expected) {
            EXPECT_EQ(q.restore(id, true, false, nullptr), EPSDK_OK) << name;
            EXPECT_EQ(file_text(files() / name), "malicious " + name);
            fs::remove(files() / name);
        }
        EXPECT_EQ(file_text(notes()), "the user's own notes");

        // Sound from now on.
        Quarantine again(qdir().string(), kCompactAfter);
        EXPECT_EQ(listed(again), expected);
        EXPECT_FALSE(again.take_repair().has_value()) << "sound after the repair";
        EXPECT_FALSE(RestoredFiles(qdir().string()).take_damage().has_value());
    }
    std::printf("quarantine damage: %zu cases, %zu items lost, %zu item files deleted, %zu user files changed, %zu "
                "restores undone, %zu damages unnamed\n",
                damages.size(), lost, deleted, changed, undone, unnamed);
}

// Records written by the version before carry no check: read as they stand, so an upgrade loses nothing, and
// written anew with their check at once.
TEST_F(QuarantineDamageTest, RecordsOfTheVersionBeforeAreReadAndWrittenAnewWithTheirCheck) {
    // The snapshot's records bare, as that version wrote them.
    std::string bare;
    for (const auto& line : lines_of(snapshot())) {
        const auto at = line.find(",\"item\":");
        if (line.starts_with("{\"check\"") && at != std::string::npos) {
            const bool comma = line.ends_with(",\n");
            bare += line.substr(at + 8, line.size() - at - 8 - (comma ? 3 : 2)) + (comma ? ",\n" : "\n");
        } else {
            bare += line;
        }
    }
    ASSERT_TRUE(zelk::write_file(snapshot(), bare));
    ASSERT_TRUE(zelk::write_file(restored_json(),
                                 "{\"restored\":[{\"pathHex\":\"" + bytes_to_hex((files() / "r1").string()) +
                                     "\",\"sha256\":\"" + sha256_hex("malicious r1") + "\"}]}"));
    {
        Quarantine q(qdir().string(), kCompactAfter);
        EXPECT_EQ(listed(q).size(), 5u);
        EXPECT_FALSE(q.take_repair().has_value()) << "not damage";
        RestoredFiles restored(qdir().string());
        EXPECT_TRUE(restored.exempt((files() / "r1").string(), sha256_hex("malicious r1")));
        EXPECT_FALSE(restored.take_damage().has_value());
        ASSERT_TRUE(restored.add("/nowhere/y.com", sha256_hex("y")));
    }
    for (const auto& line : lines_of(snapshot())) {
        if (line.starts_with("{\"generation\"") || line == "]}\n") continue;
        EXPECT_TRUE(line.starts_with("{\"check\":\"")) << line;
    }
    EXPECT_TRUE(lines_of(restored_json()).at(1).starts_with("{\"check\":\"")) << file_text(restored_json());
}

}  // namespace
}  // namespace zelk::standin
