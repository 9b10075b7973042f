#include "storage/events/unjournaled_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/data_files.h"
#include "core/logging.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"

namespace zelk {
namespace {

JournalGroup group(const std::string& name, std::vector<std::string> items = {}, std::size_t events = 1) {
    JournalGroup g{std::move(items), {}};
    for (std::size_t i = 0; i < events; ++i) {
        g.events.push_back(NewEvent{28, R"({"eventType":28,"name":")" + name + "\"}", static_cast<std::int64_t>(i)});
    }
    return g;
}

std::vector<std::string> names(const std::vector<UnjournaledEvents::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        const std::string& text = e.group.events.front().raw_event;
        const auto at = text.find("\"name\":\"") + 8;
        out.push_back(text.substr(at, text.find('"', at) - at));
    }
    return out;
}

namespace fs = std::filesystem;

// The length of a record's body for a group of one event made by group().
std::size_t dump_size_of_group() {
    return std::string(R"({"events":[[28,0,"{\"eventType\":28,\"name\":\"n0\"}"]],"items":[]})").size();
}

class UnjournaledEventsTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    std::shared_ptr<spdlog::logger> logger = get_logger("sec-tsk");
    testing::TempDir dir;
    std::filesystem::path reserve = dir.path() / data_file_name(DataFile::unjournaled_events);
};

TEST_F(UnjournaledEventsTest, AnEntryIsClaimedByOneAtATimeAndGoesOnlyWhenRemoved) {
    UnjournaledEvents held(logger, UnjournaledEvents::Options{.max_events = 5});
    ASSERT_TRUE(held.add(group("a", {"qa"})));
    ASSERT_TRUE(held.add(group("b", {}, 2)));
    ASSERT_TRUE(held.add(group("c", {"qc1", "qc2"})));
    EXPECT_FALSE(held.add(group("d", {}, 2))) << "beyond five events";
    EXPECT_EQ(held.size(), 4u);

    EXPECT_TRUE(held.holds_items({"qa"}));
    EXPECT_TRUE(held.holds_items({"qc2", "qa"}));
    EXPECT_FALSE(held.holds_items({"qa", "qx"}));
    EXPECT_FALSE(held.holds_items({})) << "an event without items is never a repeat";

    // At most two events: "a" and then "b" would be three.
    const auto first = held.claim(2);
    EXPECT_EQ(names(first), (std::vector<std::string>{"a"}));
    const auto rest = held.claim();
    EXPECT_EQ(names(rest), (std::vector<std::string>{"b", "c"})) << "a claimed entry is nobody else's";
    EXPECT_TRUE(held.claim().empty());

    held.release(first);
    held.remove(rest);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(names(held.claim()), (std::vector<std::string>{"a"})) << "released: to be claimed again";
    EXPECT_FALSE(held.holds_items({"qc1"}));
}

TEST_F(UnjournaledEventsTest, ABatchTakesAtLeastOneEntryAndStopsAtItsByteBudget) {
    UnjournaledEvents held(logger);
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(held.add(group(name)));
    const std::size_t one = group("a").events.front().raw_event.size();
    EXPECT_EQ(names(held.claim(0, one * 2)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(held.claim(0, 1)), (std::vector<std::string>{"c"})) << "a larger entry still goes alone";
}

TEST_F(UnjournaledEventsTest, WhatIsLeftAtTheEndIsTakenBackAtTheNextStartOnce) {
    {
        UnjournaledEvents held(logger, reserve);
        ASSERT_TRUE(held.add(group("a", {"qa"})));
        ASSERT_TRUE(held.add(group("b", {}, 2)));
        ASSERT_TRUE(held.add(group("gone")));
        held.remove(held.claim(0, 1) /* "a" */);
    }
    EXPECT_TRUE(logs.contains_substring("3 event(s) that the database did not take are kept in the reserve file"));
    EXPECT_EQ(std::filesystem::file_size(reserve), UnjournaledEvents::Options{}.reserve_bytes) << "made whole";
    {
        UnjournaledEvents held(logger, reserve);
        EXPECT_EQ(held.size(), 3u);
        const auto back = held.claim();
        ASSERT_EQ(names(back), (std::vector<std::string>{"b", "gone"}));
        EXPECT_EQ(back[0].group.events.size(), 2u);
        EXPECT_EQ(back[0].group.events[1].timestamp_micro, 1);
        EXPECT_EQ(back[0].group.events[1].type_id, 28);
        // Journaled: the file must not hand them over again, whatever ends this run.
        held.remove(back);
        ASSERT_TRUE(held.add(group("new")));
        held.release(held.claim());
    }
    UnjournaledEvents held(logger, reserve);
    EXPECT_EQ(names(held.claim()), (std::vector<std::string>{"new"}));
}

// A kill leaves the reserve file as it is while the holder lives: a copy taken then is what the next start finds.
TEST_F(UnjournaledEventsTest, EachEntryIsInTheFileWhenAddedAndGoneFromItWhenRemoved) {
    UnjournaledEvents held(logger, reserve);
    ASSERT_TRUE(held.add(group("a", {"qa"})));
    ASSERT_TRUE(held.add(group("b", {}, 2)));
    ASSERT_TRUE(held.add(group("c")));
    const auto next_start = [&](const char* name) {
        const fs::path copy = dir.path() / name;
        fs::copy_file(reserve, copy);
        return std::make_unique<UnjournaledEvents>(logger, copy);
    };
    {
        const auto after_kill = next_start("killed-1");
        EXPECT_EQ(after_kill->size(), 4u);
        const auto back = after_kill->claim();
        EXPECT_EQ(names(back), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(back[0].group.quarantine_items, std::vector<std::string>{"qa"});
        EXPECT_TRUE(after_kill->holds_items({"qa"}));
        after_kill->release(back);
    }
    // Journaled or uploaded: gone from the file at once, whatever ends the run.
    const auto first = held.claim(1);
    held.remove(first);
    ASSERT_TRUE(held.add(group("d")));
    EXPECT_EQ(names(next_start("killed-2")->claim()), (std::vector<std::string>{"b", "c", "d"}));
    held.remove(held.claim());
    EXPECT_TRUE(next_start("killed-3")->empty());
    // Emptied, the file is used from its start again.
    ASSERT_TRUE(held.add(group("e")));
    EXPECT_EQ(names(next_start("killed-4")->claim()), (std::vector<std::string>{"e"}));
    EXPECT_EQ(fs::file_size(reserve), UnjournaledEvents::Options{}.reserve_bytes);
}

// Offsets of the records in a reserve file, by their magic.
std::vector<std::size_t> record_offsets(const std::string& content) {
    const std::string magic("\0ZEVREC\1", 8);
    std::vector<std::size_t> at;
    for (auto pos = content.find(magic, 24); pos != std::string::npos; pos = content.find(magic, pos + 1)) {
        at.push_back(pos);
    }
    return at;
}

std::string file_content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_content(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

TEST_F(UnjournaledEventsTest, ADamagedRecordIsSkippedAndTheOthersAreTakenBack) {
    struct Case {
        const char* name;
        // Damages the content of a file whose records "a", "b" and "c" start at the offsets given.
        std::function<void(std::string&, const std::vector<std::size_t>&)> damage;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"untouched", [](std::string&, const auto&) {}, {"a", "b", "c"}},
        {"a byte of the second body changed", [](std::string& f, const auto& at) { f[at[1] + 60] ^= 0x20; },
         {"a", "c"}},
        {"a byte of the second body and its length changed",
         [](std::string& f, const auto& at) {
             f[at[1] + 60] ^= 0x20;
             f[at[1] + 25] ^= 0x01;
         },
         {"a", "c"}},
        {"a byte of the first record's magic changed", [](std::string& f, const auto& at) { f[at[0] + 1] = 'z'; },
         {"a", "b", "c"}},
        {"the file's header damaged", [](std::string& f, const auto&) { f[3] = '#'; }, {"a", "b", "c"}},
        {"cut in the middle of the last record",
         [](std::string& f, const auto& at) { f.resize(at[2] + 30); }, {"a", "b"}},
        {"the second record copied after the last, as a move cut short leaves it",
         [](std::string& f, const auto& at) {
             const std::string second = f.substr(at[1], at[2] - at[1]);
             const std::size_t end = record_offsets(f).back() + (at[2] - at[1]) + 40;
             f.replace(end, second.size(), second);
         },
         {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(reserve);
        {
            UnjournaledEvents held(logger, reserve);
            for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(held.add(group(name)));
            std::string content = file_content(reserve);
            const auto at = record_offsets(content);
            ASSERT_EQ(at.size(), 3u);
            c.damage(content, at);
            put_content(reserve, content);
        }  // as a kill leaves the file: the holder's end writes nothing more (all were in the file)
        {
            UnjournaledEvents held(logger, reserve);
            const auto back = held.claim();
            EXPECT_EQ(names(back), c.expected);
            held.remove(back);
        }
        EXPECT_TRUE(UnjournaledEvents(logger, reserve).empty()) << "each is taken back once";
    }
    EXPECT_TRUE(logs.contains_substring("damaged record(s) in the reserve file for events were skipped"));
}

// A flipped bit in a record's head loses no event whose body passes its own check sum: any state but gone counts
// as live (one sent twice does no harm), and a head failing its check still has its body tried.
TEST_F(UnjournaledEventsTest, AFlippedBitInARecordsHeadLosesNoEvent) {
    struct Flip {
        std::string name;
        int byte;  // in the second record's head
        int bit;
    };
    std::vector<Flip> flips;
    for (int bit = 0; bit < 64; ++bit) flips.push_back({"state bit " + std::to_string(bit), 8 + bit / 8, bit % 8});
    for (int bit : {0, 9, 63}) flips.push_back({"id bit " + std::to_string(bit), 16 + bit / 8, bit % 8});
    for (int bit : {0, 3, 8, 20, 40, 63}) flips.push_back({"length bit " + std::to_string(bit), 24 + bit / 8, bit % 8});
    flips.push_back({"body check sum bit 5", 32, 5});
    flips.push_back({"head check sum bit 62", 47, 6});
    const UnjournaledEvents::Options small{.max_events = 100, .reserve_bytes = 64 * 1024};
    for (const auto& flip : flips) {
        SCOPED_TRACE(flip.name);
        fs::remove(reserve);
        {
            UnjournaledEvents held(logger, reserve, small);
            for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(held.add(group(name)));
            std::string content = file_content(reserve);
            const auto at = record_offsets(content);
            ASSERT_EQ(at.size(), 3u);
            content[at[1] + static_cast<std::size_t>(flip.byte)] ^= static_cast<char>(1 << flip.bit);
            put_content(reserve, content);
        }
        {
            UnjournaledEvents held(logger, reserve, small);
            const auto back = held.claim();
            auto got = names(back);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
            held.remove(back);
            // Once taken back, it is marked gone like any other; one added now does not take its place.
            ASSERT_TRUE(held.add(group("d")));
        }
        const auto next = UnjournaledEvents(logger, reserve, small).claim();
        EXPECT_EQ(names(next), (std::vector<std::string>{"d"})) << "each is taken back once";
    }
    EXPECT_FALSE(logs.contains_substring("damaged record(s) in the reserve file for events were skipped"));
}

// One damaged byte anywhere in a record, or a cut, costs at most the record it hits, and every record lost is named
// with its place. The file holds "a", "b", a record "g" marked gone, and "c", followed by the unused zeros.
TEST_F(UnjournaledEventsTest, OneDamagedByteCostsAtMostTheRecordItHitsAndEachLossIsNamed) {
    struct Places {
        std::size_t a, b, g, c, end;  // the records' offsets and the end of the last one
    };
    struct Case {
        std::string name;
        std::function<void(std::string&, const Places&)> damage;
        std::vector<std::string> back;  // sorted
        // Parts of the error lines told, given the places; none: no error line at all.
        std::function<std::vector<std::string>(const Places&)> told;
    };
    const auto flip = [](std::size_t Places::*record, std::size_t byte, unsigned char mask = 0x01) {
        return [=](std::string& f, const Places& p) { f[p.*record + byte] ^= static_cast<char>(mask); };
    };
    const auto cut_at = [](std::size_t Places::*record, std::size_t byte) {
        return [=](std::string& f, const Places& p) { f.resize(p.*record + byte); };
    };
    const auto nothing = [](const Places&) { return std::vector<std::string>(); };
    const auto lost = [](std::size_t Places::*record, std::size_t Places::*until) {
        return [=](const Places& p) {
            return std::vector<std::string>{"1 damaged record(s) in the reserve file for events were skipped, their "
                                            "events are lost (" +
                                            std::to_string(p.*until - p.*record) + " bytes at offset " +
                                            std::to_string(p.*record) + ")"};
        };
    };
    const std::string cut_line = "inside its records: it was cut there";
    const std::vector<std::string> all{"a", "b", "c"};
    const std::vector<std::string> without_b{"a", "c"};
    std::vector<Case> cases = {
        {"untouched", [](std::string&, const Places&) {}, all, nothing},
        {"the file's magic", [](std::string& f, const Places&) { f[2] ^= 0x01; }, all, nothing},
        // "ZEVRSV02" made the earlier version's "ZEVRSV01": its zero length tells it is not.
        {"the file's version byte", [](std::string& f, const Places&) { f[7] = '1'; }, all, nothing},
        {"the file's check sum", [](std::string& f, const Places&) { f[20] ^= 0x40; }, all, nothing},
        {"the state", flip(&Places::b, 8), all, nothing},
        {"the state's last byte", flip(&Places::b, 15, 0x80), all, nothing},
        {"the id", flip(&Places::b, 16), all, nothing},
        {"the id's top byte", flip(&Places::b, 23, 0x80), all, nothing},
        {"the length", flip(&Places::b, 24, 0x04), all, nothing},
        {"the length's top byte", flip(&Places::b, 31, 0x10), all, nothing},
        {"the body's check sum", flip(&Places::b, 33), all, nothing},
        {"the head's check sum", flip(&Places::b, 46), all, nothing},
        {"the body's first byte", flip(&Places::b, 48), without_b, lost(&Places::b, &Places::g)},
        {"the body's middle", flip(&Places::b, 80, 0x20), without_b, lost(&Places::b, &Places::g)},
        {"the last record's body", flip(&Places::c, 60), {"a", "b"}, lost(&Places::c, &Places::end)},
        {"the last record's magic", flip(&Places::c, 5), all, nothing},
        {"the zeros after the last record", [](std::string& f, const Places& p) { f[p.end] = 'x'; }, all, nothing},
        {"the zeros further on", [](std::string& f, const Places& p) { f[p.end + 300] = '\1'; }, all, nothing},
        {"the gone record's magic", flip(&Places::g, 4), all, nothing},
        {"the gone record's body", flip(&Places::g, 60), all, nothing},
        // Its gone mark hit: taken for live, sent once more rather than a live one lost.
        {"the gone record's state", flip(&Places::g, 9), {"a", "b", "c", "g"}, nothing},
        {"cut inside a head", cut_at(&Places::b, 20), {"a"}, [&](const Places&) { return std::vector{cut_line}; }},
        {"cut inside a body", cut_at(&Places::b, 70), {"a"},
         [&](const Places& p) {
             return std::vector<std::string>{cut_line, "(" + std::to_string(70) + " bytes at offset " +
                                                           std::to_string(p.b) + ")"};
         }},
        {"cut at a record's end", cut_at(&Places::g, 0), {"a", "b"},
         [&](const Places&) { return std::vector{cut_line}; }},
        // A file cut right after its last record cannot be told from one cut before others: said all the same.
        {"cut after the last record", cut_at(&Places::end, 0), all, [&](const Places&) { return std::vector{cut_line}; }},
        {"bytes cut out of a body", [](std::string& f, const Places& p) { f.erase(p.b + 60, 20); }, without_b,
         [](const Places& p) {
             return std::vector<std::string>{"(" + std::to_string(p.g - p.b - 20) + " bytes at offset " +
                                             std::to_string(p.b) + ")"};
         }},
    };
    for (std::size_t byte = 0; byte < 8; ++byte) {
        cases.push_back({"the magic's byte " + std::to_string(byte), flip(&Places::b, byte, 0x10), all, nothing});
    }
    const UnjournaledEvents::Options small{.max_events = 100, .reserve_bytes = 64 * 1024};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(reserve);
        {
            UnjournaledEvents held(logger, reserve, small);
            for (const char* name : {"a", "b", "g", "c"}) ASSERT_TRUE(held.add(group(name)));
            auto entries = held.claim();
            held.remove({entries[2]});
            entries.erase(entries.begin() + 2);
            held.release(entries);
        }
        std::string content = file_content(reserve);
        const auto at = record_offsets(content);
        ASSERT_EQ(at.size(), 4u);
        const Places places{at[0], at[1], at[2], at[3], at[3] + (at[3] - at[2])};
        ASSERT_EQ(content.find_first_not_of('\0', places.end), std::string::npos);
        c.damage(content, places);
        put_content(reserve, content);
        logs.clear();
        {
            UnjournaledEvents held(logger, reserve, small);
            const auto back = held.claim();
            auto got = names(back);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.back);
            held.remove(back);
        }
        std::vector<std::string> errors;
        for (const auto& line : logs.lines()) {
            if (line.level >= spdlog::level::err) errors.push_back(line.message);
        }
        const auto told = c.told(places);
        if (told.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>());
        }
        for (const auto& part : told) {
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [&](const std::string& e) { return e.find(part) != std::string::npos; }))
                << part << "\nin:\n" << ::testing::PrintToString(errors);
        }
        EXPECT_TRUE(UnjournaledEvents(logger, reserve, small).empty()) << "each is taken back once";
    }
}

// Bytes cut out of a record's body (the rest of the file moved up over them) cost that record alone: the records
// its old length would cover are found by their own magic, and the log counts the one lost.
TEST_F(UnjournaledEventsTest, ACutInsideARecordLosesThatRecordAlone) {
    {
        UnjournaledEvents held(logger, reserve);
        ASSERT_TRUE(held.add(group("big", {}, 100)));
        for (int i = 0; i < 14; ++i) ASSERT_TRUE(held.add(group("s" + std::to_string(i))));
        std::string content = file_content(reserve);
        const auto at = record_offsets(content);
        ASSERT_EQ(at.size(), 15u);
        content.erase(at[0] + 1000, 500);
        put_content(reserve, content);
    }
    UnjournaledEvents held(logger, reserve);
    const auto back = held.claim();
    std::vector<std::string> expected;
    for (int i = 0; i < 14; ++i) expected.push_back("s" + std::to_string(i));
    EXPECT_EQ(names(back), expected);
    EXPECT_TRUE(logs.contains_substring("1 damaged record(s) in the reserve file for events were skipped"));
}

// A file beyond its size is no file the daemon wrote: not read (a sparse giant would fill the memory), kept for a
// look (renamed, not deleted) and made anew.
TEST_F(UnjournaledEventsTest, AFileLargerThanItsSizeIsSetAsideUnreadAndMadeAnew) {
    {
        UnjournaledEvents held(logger, reserve);
        ASSERT_TRUE(held.add(group("before")));
    }
    const std::uintmax_t giant = std::uintmax_t{1} << 30;
    fs::resize_file(reserve, giant);  // sparse
    {
        UnjournaledEvents held(logger, reserve);
        EXPECT_TRUE(held.empty()) << "not read";
        EXPECT_EQ(fs::file_size(reserve), UnjournaledEvents::Options{}.reserve_bytes);
        ASSERT_TRUE(held.add(group("after")));
    }
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(std::string(data_file_name(DataFile::unjournaled_events)) + ".oversized-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), giant) << "kept as it was";
    EXPECT_TRUE(logs.contains_substring("more than its 8388608: not read, set aside as " + aside[0].string()));
    EXPECT_EQ(names(UnjournaledEvents(logger, reserve).claim()), (std::vector<std::string>{"after"}));

    // A second one in the same second does not replace the first.
    fs::resize_file(reserve, giant);
    { UnjournaledEvents held(logger, reserve); }
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        count += entry.path().filename().string().starts_with(std::string(data_file_name(DataFile::unjournaled_events)) + ".oversized-");
    }
    EXPECT_EQ(count, 2u);
}

// Entries leave in any order while new ones come: the records move to the start of the file where that overwrites
// none that is still needed, and a kill at any time finds each entry held exactly once.
TEST_F(UnjournaledEventsTest, RecordsMoveToTheStartWhenTheEndIsReachedAndNoneIsLostOrDoubled) {
    const std::size_t record = 48 + dump_size_of_group();
    const UnjournaledEvents::Options small{.max_events = 2000, .reserve_bytes = 24 + 10 * record};
    UnjournaledEvents held(logger, reserve, small);
    std::vector<std::string> expected;
    int next = 0;
    const auto add = [&] {
        const std::string name = "n" + std::to_string(next++ % 10);
        ASSERT_TRUE(held.add(group(name)));
        expected.push_back(name);
    };
    for (int i = 0; i < 6; ++i) add();
    for (int round = 0; round < 30; ++round) {
        // The oldest two leave, two more come: the end of the file is reached again and again.
        held.remove(held.claim(2));
        expected.erase(expected.begin(), expected.begin() + 2);
        add();
        add();
        const fs::path copy = dir.path() / ("kill-" + std::to_string(round));
        fs::copy_file(reserve, copy);
        UnjournaledEvents after_kill(logger, copy, small);
        EXPECT_EQ(names(after_kill.claim()), expected) << "round " << round;
        fs::remove(copy);
    }
    EXPECT_FALSE(logs.contains_substring("no room for more")) << "there was room at the start each time";
}

// A file of the earlier version (one body with its check sum, written at the stop) is taken back and from then on
// kept as records.
TEST_F(UnjournaledEventsTest, AFileOfTheEarlierVersionIsTakenBack) {
    const std::string body =
        R"([{"items":["qa"],"events":[[28,5,"{\"eventType\":28,\"name\":\"a\"}"]]},)"
        R"({"items":[],"events":[[28,6,"{\"eventType\":28,\"name\":\"b\"}"]]}])";
    std::uint64_t sum = 1469598103934665603ull;
    for (unsigned char ch : body) sum = (sum ^ ch) * 1099511628211ull;
    std::string content("ZEVRSV01", 8);
    const std::uint64_t length = body.size();
    content.append(reinterpret_cast<const char*>(&length), 8);
    content.append(reinterpret_cast<const char*>(&sum), 8);
    content += body;
    content.resize(UnjournaledEvents::Options{}.reserve_bytes, '\0');
    put_content(reserve, content);

    UnjournaledEvents held(logger, reserve);
    EXPECT_TRUE(held.holds_items({"qa"}));
    const fs::path copy = dir.path() / "killed";
    fs::copy_file(reserve, copy);
    const auto back = UnjournaledEvents(logger, copy).claim();
    ASSERT_EQ(names(back), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back[0].group.events[0].timestamp_micro, 5);
    held.remove(held.claim());
    EXPECT_TRUE(UnjournaledEvents(logger, reserve).empty());
}

TEST_F(UnjournaledEventsTest, AReserveTooSmallKeepsTheOldestThatFitAndCountsTheRest) {
    const UnjournaledEvents::Options small{.max_events = 2000, .reserve_bytes = 24 + 200};
    {
        UnjournaledEvents held(logger, reserve, small);
        for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(held.add(group(name)));
    }
    UnjournaledEvents held(logger, reserve, small);
    const auto back = held.claim();
    ASSERT_FALSE(back.empty());
    EXPECT_LT(back.size(), 5u);
    EXPECT_EQ(names(back).front(), "a");
    EXPECT_TRUE(logs.contains_substring(std::to_string(5 - back.size()) +
                                        " event(s) that waited in memory for the event journal are lost"));
}

TEST_F(UnjournaledEventsTest, WithoutAReserveFileWhatIsLeftIsLostAndSaid) {
    {
        UnjournaledEvents held(logger);
        ASSERT_TRUE(held.add(group("a", {}, 3)));
    }
    EXPECT_TRUE(logs.contains("3 event(s) that waited in memory for the event journal are lost"));
}

}  // namespace
}  // namespace zelk
