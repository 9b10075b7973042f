/*
 * Tests the journal on real database files in a temporary directory, with a disk layer that can be
 * told to be full. Most tests append through one connection and then check what read_after, remove
 * and count answer there, or on a second connection that stands for a restart. Journal and
 * connection are made in the test bodies, so a test chooses whether the disk is full when the
 * journal is first used. One test needs no database: it builds an event from an entry made by
 * hand.
 */
#include "storage/events/event_journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_root.h"
#include "storage/events/events.h"
#include "storage/testing/full_disk.h"

namespace zelk {
namespace {

class EventJournalTest : public ::testing::Test {
protected:
    // The full-disk test ends with the disk still full, and a failed assertion can leave any test
    // early, so the switch is put back here and not in the tests.
    void TearDown() override { disk.set_full(false); }

    static NewEvent event(std::int32_t type, std::string text, std::int64_t time) {
        return NewEvent{type, std::move(text), time};
    }
    // Reads at most 100 entries, enough for the few that these tests journal.
    std::vector<std::string> texts_after(EventJournal& journal, std::int64_t after) {
        std::vector<std::string> texts;
        for (const auto& entry : journal.read_after(after, 100)) texts.push_back(entry.raw_event);
        return texts;
    }

    // Members are made in this order: the layer is in place before a test body opens a connection,
    // and `dir` exists before `file` takes its path.
    testing::FullDisk& disk = testing::FullDisk::install();
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "db-non-service.dat";
};

TEST_F(EventJournalTest, EntriesComeBackInOrderOnAnotherConnectionAndAnIdIsNeverGivenTwice) {
    std::vector<std::int64_t> first;
    {
        // Declared before the journal and so destroyed after it: the journal refers to this
        // connection.
        SqliteDb db(file);
        EventJournal journal(db);
        first = journal.append({event(0, R"({"eventType":0,"n":1})", 10), event(28, R"({"eventType":28})", 11)});
        ASSERT_EQ(first.size(), 2u);
        EXPECT_LT(first[0], first[1]);
        EXPECT_TRUE(journal.remove(first[1]));
        EXPECT_FALSE(journal.remove(first[1]));  // gone already
    }
    // What the append answered for is on disk: a new connection reads it.
    SqliteDb db(file);
    EventJournal journal(db);
    ASSERT_EQ(journal.read_after(0, 10),
              (std::vector<JournalEntry>{{first[0], 0, 10, R"({"eventType":0,"n":1})"}}));
    // The removed highest id is not given out again.
    const auto next = journal.append({event(13, "{}", 12)});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GT(next[0], first[1]);

    const auto more = journal.append({event(1, "a", 1), event(1, "b", 2), event(1, "c", 3)});
    EXPECT_EQ(texts_after(journal, next[0]), (std::vector<std::string>{"a", "b", "c"}));
    // Three entries lie above next[0]; a limit of 2 keeps the oldest two, "a" and "b", so the last
    // one read is more[1].
    ASSERT_EQ(journal.read_after(next[0], 2).size(), 2u);
    EXPECT_EQ(journal.read_after(next[0], 2).back().id, more[1]);
    EXPECT_TRUE(journal.read_after(more[2], 10).empty());
    // Left are the first entry, the one of type 13 and the three of type 1: 1 + 1 + 3 = 5.
    EXPECT_EQ(journal.count(), 5);
}

TEST_F(EventJournalTest, AFullDiskWritesNothingAndTheJournalWorksOnceThereIsSpace) {
    SqliteDb db(file);
    db.exec("CREATE TABLE filler(x)");  // the database file exists; its journal table does not yet
    disk.set_full(true);
    EventJournal journal(db);  // cannot make its table now; a full disk must not stop the start
    try {
        journal.append({event(0, "lost?", 1)});
        ADD_FAILURE() << "appended on a full disk";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("full"), std::string::npos) << error.what();
    }
    disk.set_full(false);
    // The same object is used on purpose: its failed first use must not keep it from making the
    // table now.
    const auto ids = journal.append({event(0, "kept", 2), event(28, "generic", 2)});
    ASSERT_EQ(ids.size(), 2u);
    disk.set_full(true);
    // The table and the statements exist by now, so this time it is the writing of the entry
    // itself that is refused.
    EXPECT_THROW(journal.append({event(0, "x", 3)}), std::runtime_error);
    // Reading needs no space, and a failed append left nothing half written.
    EXPECT_EQ(texts_after(journal, 0), (std::vector<std::string>{"kept", "generic"}));
}

TEST_F(EventJournalTest, AJournaledEventIsTheEventAsItWasWritten) {
    // The keys stand in alphabetical order because nlohmann::json keeps the keys of an object
    // sorted; with another order the dump below would give a different text.
    const std::string text = R"({"eventData":{"filePath":"/home/u/x.com"},"eventType":0,"timeEpoch":1700000000123456})";
    const JournaledEvent event(JournalEntry{42, 0, 1700000000123456, text});
    EXPECT_EQ(event.journal_id(), 42);
    EXPECT_EQ(event.type(), EventType::OnAccessMalware);
    EXPECT_EQ(event.time_micro(), 1700000000123456);
    EXPECT_EQ(event.to_json(), nlohmann::json::parse(text));
    EXPECT_EQ(dump_json(event.to_json()), text);  // stored again, it is the same text
    EXPECT_FALSE(event.should_send_to_gui());
    EXPECT_FALSE(CoreDumpDetectedEvent().journal_id());  // made here, not read back
}

TEST_F(EventJournalTest, AGroupWhoseQuarantineItemsWereAllJournaledBeforeWritesNothing) {
    SqliteDb db(file);
    EventJournal journal(db);
    const auto group = [](std::vector<std::string> items, std::string text) {
        return JournalGroup{std::move(items), {event(0, std::move(text), 1)}};
    };
    // An item counts as known as soon as an earlier group of the same call brought it. "a" is new,
    // then known; {"b", "a"} is written whole because "b" is new; {"a", "b"} then brings nothing
    // new. Groups without items are written each time.
    EXPECT_EQ(journal.append(std::vector<JournalGroup>{group({"a"}, "1"), group({"a"}, "2"), group({"b", "a"}, "3"),
                                                       group({"a", "b"}, "4"), group({}, "5"), group({}, "6")}),
              (std::vector<bool>{true, false, true, false, true, true}));
    EXPECT_EQ(texts_after(journal, 0), (std::vector<std::string>{"1", "3", "5", "6"}));
    // Known on another connection, as after a restart.
    SqliteDb other(file);
    EventJournal again(other);
    EXPECT_EQ(again.append(std::vector<JournalGroup>{group({"b"}, "7"), group({"c"}, "8")}),
              (std::vector<bool>{false, true}));

    // Only the newest are remembered.
    std::vector<JournalGroup> many;
    // These groups carry an item and no event, so they fill the memory of items without adding
    // entries.
    for (std::int64_t i = 0; i < EventJournal::kItemsKept; ++i) many.push_back({{"n" + std::to_string(i)}, {}});
    again.append(many);
    // With "a", "b" and "c" there were 20003 items, so those three, the oldest, were dropped and
    // "a" counts as new again. Remembering "a" once more can push out "n0", which is why "n1" is
    // the one expected to be known.
    EXPECT_EQ(again.append(std::vector<JournalGroup>{group({"a"}, "9"), group({"n1"}, "10")}),
              (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zelk
