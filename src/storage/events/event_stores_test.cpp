/*
 * Tests the four event tables on a real SQLite file: schema, routing by type, the rotation and
 * budgets of a fetch, removal, and the move of an event out of the journal. The tests add events
 * through EventStores, fetch and remove batches, and look at the tables with statements of their
 * own. SQLite's trace and commit hooks count what the results do not show, such as how many
 * commits a list takes. Refusals are real ones, made by a trigger or by a disk layer that reports
 * a full disk. Many expected batches depend on the rotation, which starts at table 0 with each new
 * EventStores.
 */
#include "storage/events/event_stores.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>

#include "core/testing/temp_root.h"
#include "storage/events/event_journal.h"
#include "storage/events/sqlite_event_store.h"
#include "storage/sqlite_statement.h"
#include "storage/testing/full_disk.h"

namespace zelk {
namespace {

// The table order written out once more, signed like StoredEvent::table, so that a change of the
// order in the code under test shows up here.
constexpr std::int32_t kIncidents = 0;
constexpr std::int32_t kEvents = 1;
constexpr std::int32_t kEdrAlerts = 2;
constexpr std::int32_t kOtherEvents = 3;

class EventStoresTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Also serves as a restart within a test. The stores go before the connection because they
    // refer to it.
    void open() {
        stores.reset();
        db.reset();
        db.emplace(dir.path() / "db-non-service.dat");
        stores = std::make_unique<EventStores>(*db);
    }

    std::int64_t rows_in(std::string_view table) {
        // The name is joined into the text because SQLite cannot bind a table name. A COUNT query
        // without grouping yields one row even for an empty table, so the step needs no check.
        SqliteStatement count(*db, "SELECT COUNT(*) FROM " + std::string(table), false);
        count.step();
        return sqlite3_column_int64(count.handle(), 0);
    }

    // A row whose text is `size` bytes long.
    static std::string text(std::size_t size, char fill = 'x') { return std::string(size, fill); }

    static std::vector<std::int64_t> ids_of(const std::vector<StoredEvent>& rows) {
        std::vector<std::int64_t> ids;
        for (const auto& row : rows) {
            ids.push_back(row.id);
        }
        return ids;
    }

    // Members are destroyed in reverse order: the stores, then the connection they use, then the
    // directory that holds its file.
    testing::TempDir dir;
    std::optional<SqliteDb> db;
    std::unique_ptr<EventStores> stores;
};

// sqlite_master keeps the text of the CREATE TABLE statement as it was written, so even the tab
// after "id" is part of the comparison.
TEST_F(EventStoresTest, SchemaTextIsExact) {
    for (auto name : EventStores::kTableNames) {
        SqliteStatement sql(*db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", false);
        sql.bind_text(1, name);
        ASSERT_TRUE(sql.step());
        EXPECT_EQ(sql.column_text(0),
                  "CREATE TABLE " + std::string(name) +
                      "(id\tINTEGER, raw_event TEXT NOT NULL, timestamp_micro BIGINT NOT NULL, size BIGINT NOT NULL, "
                      "PRIMARY KEY(id AUTOINCREMENT))");
    }
}

TEST_F(EventStoresTest, RoutingByTypeId) {
    const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
        {0, "events"},        {1, "events"},       {2, "events"},       {3, "events"},
        {10, "events"},       {29, "events"},      {15, "incidents"},   {6, "edr_alerts"},
        {4, "other_events"},  {5, "other_events"}, {7, "other_events"}, {24, "other_events"},
        {28, "other_events"}, {30, "other_events"}, {34, "other_events"}, {-1, "other_events"},
    };
    for (const auto& [type, table] : cases) {
        const auto before = rows_in(table);
        // The text says type 0 in each case while the argument varies, so the row's table shows
        // that routing goes by the argument and not by the text.
        stores->add_event(type, R"({"eventType":0})", 1);
        EXPECT_EQ(rows_in(table), before + 1) << type;
        EXPECT_EQ(EventStores::kTableNames[EventStores::table_for_type(type)], table) << type;
    }
    EXPECT_EQ(stores->count(), static_cast<std::int32_t>(cases.size()));
}

TEST_F(EventStoresTest, CountEmptyAndHasEvents) {
    EXPECT_EQ(stores->count(), 0);
    EXPECT_FALSE(stores->has_events());
    // One type for each table, in table order, so each table has a turn as the one that is not
    // empty.
    for (std::int32_t type : {15, 0, 6, 4}) {
        stores->add_event(type, "a", 1);
        EXPECT_TRUE(stores->has_events());
        // The row stays in its table, so the call goes round all four tables and the start index
        // is back at 0. That is why the second fetch below gives an equal batch.
        auto batch = stores->fetch_events(25, 1000);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_TRUE(stores->has_events()) << "fetching must not delete";
        EXPECT_EQ(stores->fetch_events(25, 1000), batch) << "the same rows come back until removed";
        stores->remove_events(batch);
        EXPECT_FALSE(stores->has_events());
    }
}

// Counts the runs of the delete statement and records their bound values.
struct DeleteTrace {
    std::vector<std::string> runs;

    // For SQLITE_TRACE_STMT the third argument is the statement about to run. Other statements on
    // the connection come through here too, hence the test for DELETE.
    static int callback(unsigned, void* self, void* statement, void*) {
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        if (std::string_view(sqlite3_sql(stmt)).starts_with("DELETE")) {
            // The SQL with its bound values filled in. SQLite allocates this text for the caller,
            // so it is copied into `runs` and then given back with sqlite3_free.
            char* expanded = sqlite3_expanded_sql(stmt);
            static_cast<DeleteTrace*>(self)->runs.emplace_back(expanded);
            sqlite3_free(expanded);
        }
        return 0;
    }
};

TEST_F(EventStoresTest, RemoveRunsTheDeleteStatementOncePerFiveIds) {
    SqliteEventStore store(*db, "events");
    // The table is new, so the nine rows get the ids 1 to 9 that the removals below name.
    for (int i = 0; i < 9; ++i) {
        store.insert(i, "e");
    }
    DeleteTrace trace;
    sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, &DeleteTrace::callback, &trace);

    store.remove({});
    EXPECT_TRUE(trace.runs.empty());

    store.remove({1, 2, 3, 4, 5});
    ASSERT_EQ(trace.runs.size(), 1u);
    EXPECT_EQ(trace.runs[0], "DELETE FROM events WHERE id IN (1, 2, 3, 4, 5)");
    EXPECT_EQ(store.count(), 4);

    trace.runs.clear();
    // Seven ids make two runs: 6, 7, 8, 9, 100 and then 6, 7, with the three free places filled by
    // -1, which is no row's id here. The unknown 100 and the repeated 6 and 7 do no harm.
    store.remove({6, 7, 8, 9, 100, 6, 7});
    ASSERT_EQ(trace.runs.size(), 2u);
    EXPECT_EQ(trace.runs[1], "DELETE FROM events WHERE id IN (6, 7, -1, -1, -1)");
    EXPECT_EQ(store.count(), 0);
    // The connection holds a pointer to the local `trace` and outlives it, so the callback must be
    // taken off before the test returns.
    sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
}

TEST_F(EventStoresTest, AllTablesEmptyVisitsOneTable) {
    EXPECT_TRUE(stores->fetch_events(25, 5242880).empty());
    // With nothing in any table a call stops after the first one, yet the start index moves on by
    // one each time: 0 to 1, then 1 to 2.
    EXPECT_EQ(stores->next_table(), 1u);
    EXPECT_TRUE(stores->fetch_events(25, 5242880).empty());
    EXPECT_EQ(stores->next_table(), 2u);
}

TEST_F(EventStoresTest, AmpleBudgetVisitsEveryTableOnceFromTheStartIndex) {
    stores->fetch_events(25, 100);  // all empty: start moves to "events"
    ASSERT_EQ(stores->next_table(), 1u);
    stores->add_event(15, "i1", 5);
    stores->add_event(0, "e2", 7);
    stores->add_event(10, "e1", 3);
    stores->add_event(6, "d1", 1);
    stores->add_event(4, "o1", 2);
    const auto batch = stores->fetch_events(25, 5242880);
    std::vector<std::pair<std::int32_t, std::string>> got;
    for (const auto& row : batch) {
        got.emplace_back(row.table, row.raw_event);
    }
    // Time orders the rows within a table, not across tables: "e1" at 3 comes before "e2" at 7
    // though it was added later, while "d1" at 1 follows both. "i1" is last because the round
    // began at "events".
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {kEvents, "e1"}, {kEvents, "e2"}, {kEdrAlerts, "d1"}, {kOtherEvents, "o1"}, {kIncidents, "i1"}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(stores->next_table(), 1u);
    EXPECT_EQ(batch[0].timestamp_micro, 3);
}

TEST_F(EventStoresTest, CountRunsOutInsideOneTable) {
    // Added from the newest to the oldest, so the order of insertion cannot pass for the order of
    // time.
    for (int i = 30; i > 0; --i) {
        stores->add_event(0, "small" + std::to_string(i), i);
    }
    stores->add_event(4, "other", 0);
    const auto batch = stores->fetch_events(25, 5242880);
    ASSERT_EQ(batch.size(), 25u);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].timestamp_micro, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(batch[i].table, kEvents);
    }
    // "incidents" was empty and "events" gave all 25 rows, which ended the call there; the index
    // had already moved past "events".
    EXPECT_EQ(stores->next_table(), 2u);
    // The next call starts at "edr_alerts" and reaches "other_events" before "events" again.
    const auto next = stores->fetch_events(1, 5242880);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].raw_event, "other");
}

TEST_F(EventStoresTest, RowLargerThanBytesLeftBlocksItsTableForThatCallOnly) {
    stores->add_event(0, text(100), 1);
    stores->add_event(0, text(1000), 2);
    stores->add_event(0, text(10), 3);
    stores->add_event(4, text(50), 9);
    // The 100 byte row leaves 400. The 1000 byte row does not fit, and the 10 byte row behind it
    // is not taken in its place, so the order within the table holds. The 50 byte row of the last
    // table still fits.
    auto batch = stores->fetch_events(25, 500);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].timestamp_micro, 1);
    EXPECT_EQ(batch[1].table, kOtherEvents) << "the next table is still visited";
    stores->remove_events(batch);

    batch = stores->fetch_events(25, 500);
    EXPECT_TRUE(batch.empty()) << "the large row still does not fit";
    // 1000 + 10 uses the budget up exactly, which is allowed.
    batch = stores->fetch_events(25, 1010);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].raw_event.size(), 1000u);
    EXPECT_EQ(batch[1].raw_event.size(), 10u);
}

TEST_F(EventStoresTest, BudgetIsSharedAcrossTablesOfOneCall) {
    stores->add_event(15, text(300), 1);
    stores->add_event(0, text(300), 1);
    stores->add_event(4, text(150), 1);
    // The incident leaves 200 of the 500 bytes: too few for the 300 byte row of "events", enough
    // for the 150 byte row of "other_events".
    const auto batch = stores->fetch_events(25, 500);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].table, kIncidents);
    EXPECT_EQ(batch[1].table, kOtherEvents);
}

TEST_F(EventStoresTest, RowsOfOneTimestampLargerThanTheBudgetComeOutInBatches) {
    for (int i = 0; i < 30; ++i) {
        // The rows share one time and differ in their fill character, so the first character of a
        // text tells when it was added.
        stores->add_event(0, text(100, static_cast<char>('A' + i)), 42);
    }
    std::vector<std::string> seen;
    for (int call = 0; call < 3; ++call) {
        // Ten rows of 100 bytes fill the budget of 1000, so 30 rows take three calls. Each batch
        // must be removed before the next call, or the same ten would come back.
        const auto batch = stores->fetch_events(25, 1000);
        ASSERT_EQ(batch.size(), 10u) << call;
        for (const auto& row : batch) {
            seen.push_back(row.raw_event);
        }
        stores->remove_events(batch);
    }
    EXPECT_FALSE(stores->has_events());
    ASSERT_EQ(seen.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)][0], static_cast<char>('A' + i)) << "insertion order breaks ties";
    }
}

TEST_F(EventStoresTest, RemovalDeletesOnlyTheRowsOfTheBatch) {
    stores->add_event(0, "events-1", 1);
    stores->add_event(0, "events-2", 2);
    stores->add_event(4, "other-1", 1);
    stores->add_event(4, "other-2", 2);
    const auto batch = stores->fetch_events(3, 5242880);
    ASSERT_EQ(batch.size(), 3u);
    // Id 1 occurs twice, once in "events" and once in "other_events". A removal by id without the
    // table would also hit "other-2", which has the id 2 like "events-2".
    EXPECT_EQ(ids_of(batch), (std::vector<std::int64_t>{1, 2, 1}));
    stores->remove_events(batch);
    EXPECT_EQ(stores->count(), 1);
    const auto rest = stores->fetch_events(25, 5242880);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].raw_event, "other-2");
    EXPECT_EQ(rest[0].id, 2);
}

TEST_F(EventStoresTest, RowsSurviveAReopenAndIdsAreNotReused) {
    stores->add_event(0, "a", 1);
    stores->add_event(4, "b", 2);
    stores->remove_events(stores->fetch_events(1, 100));  // removes "a", id 1 of "events"
    open();
    EXPECT_EQ(stores->count(), 1);
    EXPECT_EQ(stores->next_table(), 0u) << "rotation starts anew with every object";
    stores->add_event(0, "c", 3);
    const auto batch = stores->fetch_events(25, 100);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].raw_event, "c");
    // "events" was empty when "c" came, but AUTOINCREMENT keeps the highest id given in the
    // database file, so the id 1 of the removed row is not used again after the reopen.
    EXPECT_EQ(batch[0].id, 2);
    EXPECT_EQ(batch[1].raw_event, "b");
}

TEST_F(EventStoresTest, TextIsStoredAsGivenAndSizeIsItsByteLength) {
    // The last letter of the word takes two bytes in UTF-8, so the text has 12 characters and 13
    // bytes, and a size counted in characters would fail here.
    const std::string raw = "{\"p\":\"caf\xc3\xa9\"}";
    stores->add_event(13, raw, 77);
    SqliteStatement row(*db, "SELECT raw_event, size, timestamp_micro FROM other_events", false);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), raw);
    EXPECT_EQ(sqlite3_column_int64(row.handle(), 1), static_cast<std::int64_t>(raw.size()));
    EXPECT_EQ(sqlite3_column_int64(row.handle(), 2), 77);
}

// Counts the commits of the connection.
struct CommitCounter {
    int commits = 0;
    static int hook(void* self) {
        ++static_cast<CommitCounter*>(self)->commits;
        // Zero lets the commit go on; any other value would make SQLite roll it back.
        return 0;
    }
};

TEST_F(EventStoresTest, AListIsStoredInOneCommitAndABadEventLosesNoOther) {
    // A real refusal by SQLite for one row of the list.
    db->exec("CREATE TRIGGER refuse BEFORE INSERT ON other_events WHEN NEW.raw_event = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<NewEvent> list;
    for (int i = 0; i < 25; ++i) {
        // Even positions go to "events", 13 of them, and odd ones to "other_events", 12 of them.
        // Position 7 is the refused one, which leaves 11 there.
        list.push_back({i % 2 == 0 ? 0 : 4, i == 7 ? "bad" : "e" + std::to_string(i), 1000 + i});
    }
    CommitCounter counter;
    sqlite3_commit_hook(db->handle(), &CommitCounter::hook, &counter);
    const auto failures = stores->add_events(list).failures;
    sqlite3_commit_hook(db->handle(), nullptr, nullptr);

    // Releasing a savepoint inside the transaction is not a commit, so a single one shows that the
    // list went through in the first pass. RAISE(ABORT) undoes its statement and leaves the
    // transaction open, which makes this possible.
    EXPECT_EQ(counter.commits, 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].index, 7u);
    EXPECT_NE(failures[0].error.find("refused"), std::string::npos) << failures[0].error;
    EXPECT_EQ(rows_in("events"), 13);
    EXPECT_EQ(rows_in("other_events"), 11);
    EXPECT_TRUE(stores->add_events({}).failures.empty());
}

TEST_F(EventStoresTest, ABatchIsRemovedInOneCommit) {
    for (int i = 0; i < 30; ++i) {
        // Every third event is an incident: 10 rows there and 20 in "events". The batch of 25
        // takes all 10 and then 15 of the others, so its removal has to delete from two tables,
        // and 5 rows stay.
        stores->add_event(i % 3 == 0 ? 15 : 0, "e", i);
    }
    const auto batch = stores->fetch_events(25, 5242880);
    ASSERT_EQ(batch.size(), 25u);
    CommitCounter counter;
    sqlite3_commit_hook(db->handle(), &CommitCounter::hook, &counter);
    stores->remove_events(batch);
    sqlite3_commit_hook(db->handle(), nullptr, nullptr);
    EXPECT_EQ(counter.commits, 1);
    EXPECT_EQ(stores->count(), 5);
}

TEST_F(EventStoresTest, ADatabaseWithoutTheIndexGainsItAndKeepsItsRows) {
    stores.reset();
    db.reset();
    const auto file = dir.path() / "older.dat";
    {
        SqliteDb older(file);
        older.exec("CREATE TABLE events(id\tINTEGER, raw_event TEXT NOT NULL, timestamp_micro BIGINT NOT NULL, "
                   "size BIGINT NOT NULL, PRIMARY KEY(id AUTOINCREMENT))");
        // The later event is inserted first and gets the lower id, so the order checked at the end
        // must come from the time and not from the id.
        older.exec("INSERT INTO events(raw_event, timestamp_micro, size) VALUES('old-2', 20, 5), ('old-1', 10, 5)");
    }
    db.emplace(file);
    // Making the stores is what adds the index to the table that is already there.
    stores = std::make_unique<EventStores>(*db);
    for (auto name : EventStores::kTableNames) {
        // An INTEGER primary key is the row id itself and has no index of its own, so the first
        // index found for the table is the one by time.
        SqliteStatement index(*db, "SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name=?", false);
        index.bind_text(1, name);
        ASSERT_TRUE(index.step()) << name;
        EXPECT_EQ(index.column_text(0), "CREATE INDEX " + std::string(name) + "_by_time ON " + std::string(name) +
                                            "(timestamp_micro, id)");
    }
    // The fetch reads the oldest rows through the index instead of sorting the table.
    SqliteStatement plan(*db,
                         "EXPLAIN QUERY PLAN SELECT id, timestamp_micro, size FROM events "
                         "ORDER BY timestamp_micro ASC, id ASC LIMIT 25",
                         false);
    std::string details;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
    while (plan.step()) {
        details += std::string(plan.column_text(3)) + "\n";
    }
    EXPECT_NE(details.find("events_by_time"), std::string::npos) << details;
    // SQLite names a temporary B-tree in the plan when it has to sort. The index holds time and id
    // in the order asked for, so no sort is needed.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;

    const auto batch = stores->fetch_events(25, 5242880);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].raw_event, "old-1");
    EXPECT_EQ(batch[1].raw_event, "old-2");
}


// Events of the journal: an entry leaves with its event's row, in the same transaction, or not at all.
TEST_F(EventStoresTest, AJournaledEventIsStoredOnceAndLeavesTheJournalWithItsRow) {
    EventJournal journal(*db);
    const auto ids = journal.append({{0, "first", 1}, {0, "second", 2}, {28, "third", 3}});
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(journal.remove(ids[1]));  // as if stored before a restart forwarded it again

    struct Case {
        const char* name;
        NewEvent event;
        bool stored;
        bool already;
    };
    // The cases run in this order on one database, and the last depends on the first having taken
    // ids[0] out of the journal.
    const Case cases[] = {
        {"entry in the journal", {0, "first", 1, ids[0]}, true, false},
        {"entry gone: stored before", {0, "second", 2, ids[1]}, false, true},
        {"not from the journal", {4, "fourth", 4}, true, false},
        {"the first again, now gone", {0, "first", 1, ids[0]}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = stores->count();
        const auto result = stores->add_events({c.event}, &journal);
        EXPECT_TRUE(result.failures.empty());
        // Each list holds a single event, so an event stored before is reported at position 0.
        EXPECT_EQ(result.already_stored, c.already ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
        EXPECT_EQ(stores->count(), before + (c.stored ? 1 : 0));
    }
    EXPECT_EQ(journal.count(), 1);  // only the third is left
    // "first" went in once and "second" not at all; the one row of "other_events" is "fourth".
    EXPECT_EQ(rows_in("events"), 1);
    EXPECT_EQ(rows_in("other_events"), 1);
}

TEST_F(EventStoresTest, AnEventThatCannotBeStoredKeepsItsJournalEntry) {
    db->exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.raw_event = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EventJournal journal(*db);
    const auto ids = journal.append({{0, "good", 1}, {0, "bad", 2}, {0, "fine", 3}});
    std::vector<NewEvent> list;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The texts differ from those in the journal, apart from the bad one: entry and event are
        // matched by the id alone.
        list.push_back({0, i == 1 ? "bad" : "ok", 1, ids[i]});
    }
    const auto result = stores->add_events(list, &journal);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].index, 1u);
    EXPECT_EQ(rows_in("events"), 2);
    // The entry of the bad event was already taken out when the trigger refused its row. Going
    // back to the savepoint restored it, while the other two left with their rows.
    const auto left = journal.read_after(0, 10);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, ids[1]);
}

TEST_F(EventStoresTest, OnAFullDiskNothingIsStoredAndEveryEntryStaysUntilThereIsSpace) {
    // SetUp has opened a connection before this point, without the layer.
    auto& disk = testing::FullDisk::install();
    // Opened again through the full-disk layer.
    stores.reset();
    db.reset();
    db.emplace(dir.path() / "db-non-service.dat");
    db->use_write_ahead_log();
    stores = std::make_unique<EventStores>(*db);
    EventJournal journal(*db);
    const auto ids = journal.append({{0, "a", 1}, {28, "b", 1}});
    std::vector<NewEvent> list{{0, "a", 1, ids[0]}, {28, "b", 1, ids[1]}};

    disk.set_full(true);
    const auto refused = stores->add_events(list, &journal);
    // Put back before the first assertion: this fixture does not do it after the test, and a
    // failed ASSERT would return with the disk still full.
    disk.set_full(false);
    // The list as a whole fails and then each event on its own, but the positions noted are those
    // of the second pass, so each event appears once.
    ASSERT_EQ(refused.failures.size(), 2u);
    EXPECT_NE(refused.failures[0].error.find("full"), std::string::npos) << refused.failures[0].error;
    EXPECT_EQ(stores->count(), 0);
    EXPECT_EQ(journal.count(), 2);

    // The same list with the same ids goes through now. An empty already_stored shows that the
    // refused attempt had not taken any entry out of the journal.
    const auto stored = stores->add_events(list, &journal);
    EXPECT_TRUE(stored.failures.empty());
    EXPECT_TRUE(stored.already_stored.empty());
    EXPECT_EQ(stores->count(), 2);
    EXPECT_EQ(journal.count(), 0);
}

}  // namespace
}  // namespace zelk
