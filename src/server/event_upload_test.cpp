/*
 * Exercises event intake and upload through a real communicator task, with a simulated service
 * that records each post, a database whose disk can be made full, and captured log lines. A test
 * either hands the task a message (an event list or a tick) or calls one event operation directly
 * with the parts of the task's context it needs. Most tests enrol the task first, because events
 * that arrive before enrolment are dropped. Outcomes are read back from the tables, the event
 * journal and the recorded posts, where the number "n" of an event shows its order and whether it
 * went twice.
 */
#include "server/event_upload.h"

#include "server/testing/communicator/server_communicator_fixture.h"
#include "storage/events/event_journal.h"
#include "storage/events/events.h"
#include "storage/events/unjournaled_events.h"
#include "storage/sqlite_statement.h"
#include "storage/testing/full_disk.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sc = messages::server_communicator;
using namespace std::chrono_literals;

// Serves two purposes: it selects the recorded posts and it addresses the scripted replies, so
// both must name the path the upload really uses.
constexpr const char* kUpload = "/api/epp-online/endpoint/events/uploadV2";

// Every connection of this program, the fixtures' included, goes through a disk that a test can fill.
testing::FullDisk& g_disk = testing::FullDisk::install();

// A steady clock that moves on by a fixed step at every reading: an upload pass sees time pass per batch.
class SteppingClock final : public IClock {
public:
    explicit SteppingClock(std::chrono::seconds step) : step_(step) {}
    // Moves the clock before returning, so every reading counts: with a step of 5 s the first
    // gives 5 s, the second 10 s. An extra reading inside a pass would change the batch counts the
    // tests expect.
    std::chrono::steady_clock::time_point steady_now() const override { return now_ += step_; }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

private:
    std::chrono::seconds step_;
    // Mutable because reading the time is a const operation in the interface, yet here it advances
    // the clock.
    mutable std::chrono::steady_clock::time_point now_{};
};

// The event operations with the parts of the task's state they take, as the task hands them over.
void add_to(ServerCommunicatorContext& ctx, std::int64_t time_micro, const nlohmann::json& event) {
    add_event(ctx.events, ctx.report.status, ctx.shared, time_micro, event);
}
bool may_send(ServerCommunicatorContext& ctx) { return should_send_events(ctx.events, ctx.report.status, ctx.shared); }
Result<void> send_stored(ServerCommunicatorContext& ctx) {
    return send_events(ctx.events, ctx.event_target(), ctx.shared);
}
Result<void> send_from_memory(ServerCommunicatorContext& ctx) {
    return send_unjournaled_events(ctx.events, ctx.event_target(), ctx.shared);
}

class EventUploadTest : public testing::ServerCommunicatorFixture {
protected:
    void TearDown() override {
        // The disk is shared by the whole program, so a test that stops at a failed assertion
        // while it is full would otherwise leave it full for the next one. It is reset first so
        // that the base teardown can write too.
        g_disk.set_full(false);
        testing::ServerCommunicatorFixture::TearDown();
    }

    // Journals numbered events as the engine event intake does, and answers them as its refresh forwards them.
    EventList journaled(int from, int to) {
        // A second journal object over the fixture's database: entries appended here are the ones
        // the task later removes from its own journal.
        EventJournal journal(db_);
        std::vector<NewEvent> list;
        // The journal time 1000 + i equals the "timeEpoch" that numbered(i) writes into the text,
        // so both agree on when the event happened.
        for (int i = from; i < to; ++i) list.push_back({8, numbered(i).dump(), 1000 + i});
        const auto ids = journal.append(list);
        EventList events;
        // The lower bound is exclusive, hence the id just before the first new one: ids 4, 5, 6
        // are read as up to three entries after 3. The range must not be empty, since front()
        // needs at least one id.
        for (const auto& entry : journal.read_after(ids.front() - 1, ids.size())) {
            events.push_back(std::make_shared<JournaledEvent>(entry));
        }
        return events;
    }
    std::int64_t journal_entries() { return EventJournal(db_).count(); }

    std::int64_t rows_in(std::string_view table) {
        // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers
        // pass plain table names from the tests themselves.
        SqliteStatement count(db_, "SELECT COUNT(*) FROM " + std::string(table), false);
        // COUNT(*) yields exactly one row even for an empty table, so there is a row to read after
        // one step.
        count.step();
        return sqlite3_column_int64(count.handle(), 0);
    }

    // An event whose compact text is exactly `size` bytes long.
    static nlohmann::json event_of_size(std::size_t size) {
        nlohmann::json event = {{"eventType", 4}, {"p", ""}};
        // The text with an empty "p" is 22 bytes, and each 'x' needs no escaping and adds exactly
        // one. A size of 5242880 therefore takes 5242858 of them. A size below 22 would wrap
        // around in the unsigned subtraction.
        const auto base = event.dump().size();
        event["p"] = std::string(size - base, 'x');
        return event;
    }

    // The "n" identifies the event in the posted batches. Type 8 is one of those kept in
    // "other_events", which is why many tests count the rows of that table.
    static nlohmann::json numbered(int n) { return {{"eventType", 8}, {"n", n}, {"timeEpoch", 1000 + n}}; }

    std::vector<nlohmann::json> uploads() const {
        std::vector<nlohmann::json> bodies;
        // Lists refused posts as well as accepted ones. The body was recorded as text, so it is
        // parsed a second time here.
        for (const auto& entry : sim_->requests_to(kUpload)) {
            bodies.push_back(nlohmann::json::parse(entry["body"].get<std::string>()));
        }
        return bodies;
    }

    // The "n" of every event posted in accepted batches, in order.
    std::vector<int> accepted_numbers() const {
        std::vector<int> numbers;
        for (const auto& entry : sim_->requests_to(kUpload)) {
            // A refused batch is skipped because its events are expected to be posted again;
            // counting it would look like a duplicate.
            if (!entry["events_batch"]["accepted"].get<bool>()) continue;
            const auto body = nlohmann::json::parse(entry["body"].get<std::string>());
            for (const auto& event : body["events"]) {
                // Every event of an accepted batch needs an integer "n": operator[] on a const
                // JSON object requires the key to exist. Tests that upload other kinds of events
                // read uploads() instead.
                numbers.push_back(event["n"].get<int>());
            }
        }
        return numbers;
    }

    // The "n" of the events of each post, in order.
    std::vector<std::vector<int>> posted_numbers() const {
        std::vector<std::vector<int>> posts;
        for (const auto& body : uploads()) {
            // Opens a list for each post before looking at its events, so a post without events
            // would show up as an empty list instead of vanishing.
            posts.emplace_back();
            for (const auto& event : body["events"]) posts.back().push_back(event["n"].get<int>());
        }
        return posts;
    }

    // The upper bound is excluded: range(25, 30) is 25 to 29, five numbers.
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i) out.push_back(i);
        return out;
    }
};

// Pins the size limit with literal numbers, so a changed constant makes the test fail instead of
// moving along with it. The limit itself still fits; the row count must stay at one after the
// larger event.
TEST_F(EventUploadTest, EventOfTheBatchBudgetIsStoredOneByteMoreIsRefused) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    add_to(ctx, 1, event_of_size(5242880));
    EXPECT_EQ(rows_in("other_events"), 1);
    add_to(ctx, 2, event_of_size(5242881));
    EXPECT_EQ(rows_in("other_events"), 1);
    EXPECT_TRUE(logs_.contains("Event size 5242881 exceeds batch max size, cannot add"));
}

// An event without a type, with a type that is a string or a fraction, or one that is not even an
// object falls back to "other_events". Integer types pick their own table, such as 15 for
// "incidents".
TEST_F(EventUploadTest, TableFollowsAnIntegerEventTypeOnly) {
    auto task = make();
    enrol(*task);
    const std::vector<std::pair<nlohmann::json, const char*>> cases = {
        {{{"timeEpoch", 1}}, "other_events"},
        {{{"eventType", "0"}}, "other_events"},
        {{{"eventType", 0.5}}, "other_events"},
        {nlohmann::json::array({1, 2}), "other_events"},
        {{{"eventType", 0}}, "events"},
        {{{"eventType", 15}}, "incidents"},
        {{{"eventType", 6}}, "edr_alerts"},
    };
    for (const auto& [event, table] : cases) {
        // Four cases share "other_events", so each is measured against the count just before it,
        // not against one.
        const auto before = rows_in(table);
        add_to(task->context(), 1, event);
        EXPECT_EQ(rows_in(table), before + 1) << event.dump();
    }
}

// Both ways in are tried before enrolment, the message and the direct call. Enrolling afterwards
// must not bring the events back, so the upload check finds nothing to send.
TEST_F(EventUploadTest, EventsWhileNotEnrolledAreDroppedAndNeverUploaded) {
    auto task = make();
    send<sc::Events>(*task, EventList{std::make_shared<CoreDumpDetectedEvent>()});
    add_to(task->context(), 1, numbered(1));
    EXPECT_EQ(task->context().events.stores.count(), 0);
    enrol(*task);
    EXPECT_FALSE(may_send(task->context()));
    EXPECT_TRUE(logs_.contains("Skipping sending events because there are no events to send"));
    EXPECT_TRUE(sim_->requests_to(kUpload).empty());
}

TEST_F(EventUploadTest, SixtyEventsGoAsTwentyFiveTwentyFiveTenAndAreRemoved) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    // Sets the configuration in force on the context so that its values can be recognised in the
    // endpoint facts of the batch below.
    ctx.cfg.current.profileId = 42;
    ctx.cfg.current.profileName = "Servers";
    ctx.cfg.current.policy = PolicyInfo{3, "Strict"};
    for (int i = 0; i < 60; ++i) {
        add_to(ctx, 1000 + i, numbered(i));
    }
    ASSERT_TRUE(may_send(ctx));
    EXPECT_TRUE(send_stored(ctx));
    EXPECT_TRUE(logs_.contains("Starting to send events"));

    const auto bodies = uploads();
    ASSERT_EQ(bodies.size(), 3u);
    // The count limit splits these small events: 60 = 25 + 25 + 10, far below the byte budget.
    EXPECT_EQ(bodies[0]["events"].size(), 25u);
    EXPECT_EQ(bodies[1]["events"].size(), 25u);
    EXPECT_EQ(bodies[2]["events"].size(), 10u);
    EXPECT_EQ(accepted_numbers(), range(0, 60)) << "oldest first, each once";
    EXPECT_EQ(ctx.events.stores.count(), 0);
    EXPECT_FALSE(ctx.events.stores.has_events());

    const auto entry = sim_->requests_to(kUpload)[0];
    EXPECT_EQ(testing::MgmtSim::header(entry, "Content-Type"), "application/json");
    const auto& info = bodies[0]["endpoint_info"];
    EXPECT_EQ(info["machineName"], "lab-mac");
    EXPECT_EQ(info["osName"], ctx.report.client_status.endpointInfo.osName);
    EXPECT_EQ(info["profileId"], 42);
    EXPECT_EQ(info["profileName"], "Servers");
    EXPECT_EQ(info["policy"], (nlohmann::json{{"id", 3}, {"name", "Strict"}}));
    // These two facts are sent as null, not left out of the object.
    EXPECT_TRUE(info["userId"].is_null());
    EXPECT_TRUE(info["loggedInUser"].is_null());
    for (const char* key : {"osVersion", "version", "compilationDatetime", "compilationGitCommit", "macAddress",
                            "userEmail"}) {
        // Checks presence only, so a null or empty value would pass here too.
        EXPECT_TRUE(info.contains(key)) << key;
    }
}

TEST_F(EventUploadTest, RefusedBatchIsPostedAgainUntilThePassIsOverThenGoesOnceAccepted) {
    auto p = params();
    // The clock has to be in the parameters before the task is built, which is why this test
    // constructs the task itself instead of calling make().
    p.registration_options.clock = std::make_shared<SteppingClock>(5s);  // 5 s per post
    auto task = std::make_unique<ServerCommunicatorTask>(p);
    enrol(*task);
    auto& ctx = task->context();
    for (int i = 0; i < 30; ++i) {
        add_to(ctx, 1000 + i, numbered(i));
    }
    // 100 refusals are far more than one pass can use up, so only the time limit can end it. The
    // error text is 14 characters long, and the messages below report that length, not the text.
    sim_->set_state({{"events_refusals", 100}, {"events_error", "quota exceeded"}});
    const auto refused = send_stored(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the pass reached its time limit with 30 event(s) left (the service refused the batch with a text of "
              "14 bytes)");
    // Readings 5, 10, 15 s after the start post again; 20 s ends the pass: the same batch four times.
    EXPECT_EQ(posted_numbers(), (std::vector<std::vector<int>>(4, range(0, 25))));
    EXPECT_EQ(logs_.count("Server returned error: a text of 14 bytes"), 4u);
    EXPECT_TRUE(logs_.contains(
        "Sending events is taking too long. Events left 30. Taking a break from event sending..."));
    // A refused batch keeps its rows, so all 30 are still stored for the next pass.
    EXPECT_EQ(ctx.events.stores.count(), 30);

    sim_->set_state({{"events_refusals", 0}});
    EXPECT_TRUE(send_stored(ctx));
    EXPECT_EQ(accepted_numbers(), range(0, 30));
    EXPECT_EQ(ctx.events.stores.count(), 0);
}

// The first batch is refused once, posted again and accepted, then the last five follow. Nothing
// is left, yet the result carries the refusal, so a caller cannot conclude from a failure that
// events remain.
TEST_F(EventUploadTest, ABatchRefusedOnceGoesInTheSamePassButThePassStillCountsAsFailed) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    for (int i = 0; i < 30; ++i) {
        add_to(ctx, 1000 + i, numbered(i));
    }
    sim_->set_state({{"events_refusals", 1}, {"events_error", "quota exceeded"}});
    const auto sent = send_stored(ctx);
    ASSERT_FALSE(sent) << "a pass with a refused batch is not a pass where every batch was accepted";
    EXPECT_EQ(sent.error().message, "the service refused the batch with a text of 14 bytes");
    EXPECT_EQ(posted_numbers(), (std::vector<std::vector<int>>{range(0, 25), range(0, 25), range(25, 30)}));
    EXPECT_EQ(accepted_numbers(), range(0, 30));
    EXPECT_EQ(ctx.events.stores.count(), 0);
}

TEST_F(EventUploadTest, FailingUploadsLoseAndDuplicateNothing) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    struct Case {
        const char* name;
        nlohmann::json reply;
    };
    // Three replies that must not count as acceptance: a body that is not JSON, a JSON answer that
    // claims success but lacks the "error" member, and a 400 about the certificate. Each is given
    // once, so the next pass meets the simulator's usual answer.
    const Case cases[] = {
        {"not JSON", {{"path", kUpload}, {"status", 502}, {"body", "<html>bad gateway</html>"}, {"times", 1}}},
        {"no error member", {{"path", kUpload}, {"json", {{"isSuccessful", true}}}, {"times", 1}}},
        {"certificate refused",
         {{"path", kUpload}, {"status", 400}, {"body", "400 Bad Request: The SSL certificate error"}, {"times", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the case from an empty table even if an expectation of the previous one failed
        // and left rows behind.
        db_.exec("DELETE FROM other_events");
        for (int i = 0; i < 40; ++i) {
            add_to(ctx, 1000 + i, numbered(i));
        }
        // Clears the simulator's record of requests, not the event journal in the database, so the
        // counts below belong to this case alone.
        sim_->clear_journal();
        logs_.clear();
        // The first batch goes through (the newest reply wins), the second fails.
        sim_->add_reply(c.reply);
        // Added last so that it answers first: batch 0 to 24 is accepted and only then does the
        // failing reply meet batch 25 to 39.
        sim_->add_reply({{"path", kUpload}, {"json", {{"isSuccessful", true}, {"error", ""}}}, {"times", 1}});
        const auto failed = send_stored(ctx);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message.starts_with("sending failed: ")) << failed.error().message;
        EXPECT_TRUE(logs_.contains_substring("Failed sending events/upload to server: "));
        EXPECT_EQ(sim_->requests_to(kUpload).size(), 2u);
        // 40 stored less the 25 accepted: the accepted rows went at once, before the second batch
        // failed.
        EXPECT_EQ(ctx.events.stores.count(), 15);

        EXPECT_TRUE(send_stored(ctx));
        // The failed batch goes again as it was; the accepted one never again.
        EXPECT_EQ(posted_numbers(), (std::vector<std::vector<int>>{range(0, 25), range(25, 40), range(25, 40)}));
        EXPECT_EQ(ctx.events.stores.count(), 0);
    }
}

// The limit lies between the third and the fourth reading: 15 s still allows another batch, 20 s
// does not. Four batches of 25 take 100 of the 200 events.
TEST_F(EventUploadTest, APassEndsAfterSixteenSeconds) {
    auto p = params();
    p.registration_options.clock = std::make_shared<SteppingClock>(5s);  // 5 s per batch
    auto task = std::make_unique<ServerCommunicatorTask>(p);
    enrol(*task);
    auto& ctx = task->context();
    for (int i = 0; i < 200; ++i) {
        add_to(ctx, 1000 + i, numbered(i));
    }
    const auto ended = send_stored(ctx);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "the pass reached its time limit with 100 event(s) left");
    // Readings 5, 10, 15 s after the start go on; 20 s ends the pass after the fourth batch.
    EXPECT_EQ(sim_->requests_to(kUpload).size(), 4u);
    EXPECT_TRUE(logs_.contains(
        "Sending events is taking too long. Events left 100. Taking a break from event sending..."));
    EXPECT_EQ(ctx.events.stores.count(), 100);
}

TEST_F(EventUploadTest, PassStartsOnlyWhenConnectedAndEnrolled) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    add_to(ctx, 1, numbered(1));
    // The event is already stored and the device enrolled, so the missing connection alone holds
    // back the pass.
    ctx.report.status.connected = false;
    EXPECT_FALSE(may_send(ctx));
    EXPECT_TRUE(logs_.contains("Skipping sending events because the endpoint is not connected"));
    send<sc::Tick>(*task);
    EXPECT_TRUE(sim_->requests_to(kUpload).empty());

    ctx.report.status.connected = true;
    // Now the connection is there but the enrolment is not: both conditions are checked, each with
    // its own log line.
    ctx.report.status.onboarding_state.status = OnboardingStatus::NeedsToken;
    EXPECT_FALSE(may_send(ctx));
    EXPECT_TRUE(logs_.contains("Skipping sending events because the endpoint is not registered (but somehow connected)"));

    ctx.report.status.onboarding_state.status = OnboardingStatus::Certified;
    send<sc::Tick>(*task);
    EXPECT_EQ(sim_->requests_to(kUpload).size(), 1u);
    EXPECT_EQ(ctx.events.stores.count(), 0);
}

TEST_F(EventUploadTest, EventsMessageStoresItsListAndTheCoreDumpMarkerBecomesAnEvent) {
    // The marker has to lie in the folder before the tick that looks for it; its content does not
    // matter, an empty file is enough.
    fs::create_directories(data_ / "core_dumps");
    { std::ofstream(data_ / "core_dumps" / ".new_core_dump") << ""; }
    auto task = make();
    enrol(*task);
    const std::string text = "scan finished";
    // A null entry in the list is skipped without harming its neighbours: three entries give two
    // stored events.
    send<sc::Events>(*task, EventList{std::make_shared<StringEvent>(text.data(), text.size()), nullptr,
                                      std::make_shared<CoreDumpDetectedEvent>()});
    EXPECT_EQ(task->context().events.stores.count(), 2);
    send<sc::Tick>(*task);  // the first tick takes the marker, then uploads
    EXPECT_FALSE(fs::exists(data_ / "core_dumps" / ".new_core_dump"));
    std::vector<int> types;
    for (const auto& body : uploads()) {
        for (const auto& event : body["events"]) types.push_back(event["eventType"].get<int>());
    }
    const int core_dump = static_cast<int>(EventType::CoreDumpDetected);
    // One core-dump event came with the message and one from the marker; with the text event that
    // makes three.
    EXPECT_EQ(std::count(types.begin(), types.end(), core_dump), 2);
    EXPECT_EQ(types.size(), 3u);
}

// The legacy cache: [[events...], n] per element.
TEST_F(EventUploadTest, CachedEventsFileIsTakenOverOnlyWhenWhole) {
    const fs::path file = data_ / "cached_events.json";
    ServerCommunicatorStatus enrolled;
    enrolled.onboarding_state.status = OnboardingStatus::Certified;
    struct Case {
        const char* name;
        std::function<void()> write;
        std::int64_t stored;
        bool file_stays;
        bool warns;
    };
    // Taking over is all or nothing. In the case without "timeEpoch" the first event is fine, yet
    // nothing is stored and the file stays. A folder of that name is not read at all: it is
    // removed without a warning.
    const Case cases[] = {
        {"valid",
         [&] {
             std::ofstream(file) << R"([[[{"eventType":8,"timeEpoch":5},{"eventType":0,"timeEpoch":6}],1],)"
                                    R"([[{"timeEpoch":7}],2]])";
         },
         3, false, false},
        {"not JSON", [&] { std::ofstream(file) << "[[[{\"eventType\":8"; }, 0, true, true},
        {"event without timeEpoch",
         [&] { std::ofstream(file) << R"([[[{"eventType":8,"timeEpoch":5},{"eventType":0}],1]])"; }, 0, true, true},
        {"wrong shape", [&] { std::ofstream(file) << R"({"events":[]})"; }, 0, true, true},
        {"a folder", [&] { fs::create_directories(file); }, 0, false, false},
    };
    EventStores tables(db_);  // created before the first task, so that each case starts empty
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        db_.exec("DELETE FROM events; DELETE FROM other_events");
        // The enrolled status must be in the store before make(), because the takeover runs while
        // the task is being built and events of a device that is not enrolled are dropped.
        world_.server_communication_status().store(enrolled);
        c.write();
        logs_.clear();
        auto task = make();
        EXPECT_EQ(task->context().events.stores.count(), c.stored);
        if (c.stored == 3) {
            // Type 8 and the event without a type land in "other_events" with times 5 and 7; the
            // one of type 0, time 6, goes to "events" and is counted separately.
            SqliteStatement times(db_, "SELECT timestamp_micro FROM other_events ORDER BY id", false);
            std::vector<std::int64_t> seen;
            while (times.step()) seen.push_back(sqlite3_column_int64(times.handle(), 0));
            EXPECT_EQ(seen, (std::vector<std::int64_t>{5, 7})) << "each at its timeEpoch, in file order";
            EXPECT_EQ(rows_in("events"), 1);
        }
        // Asks about the directory entry itself and does not follow a symbolic link.
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.file_stays);
        EXPECT_EQ(logs_.contains_substring("Failed reading from cached events file: "), c.warns);
    }
}


TEST_F(EventUploadTest, AJournaledEventIsStoredOnceEvenWhenForwardedAgain) {
    auto task = make();
    enrol(*task);
    // The list is kept because the same entries are sent twice; the second time their ids are no
    // longer in the journal, which is how they are recognised as stored.
    const EventList events = journaled(0, 3);
    send<sc::Events>(*task, events);
    EXPECT_EQ(rows_in("other_events"), 3);
    EXPECT_EQ(journal_entries(), 0) << "each entry left with its row";

    // The same entries once more, as after a restart that forwarded them again: recognised, not stored twice.
    send<sc::Events>(*task, events);
    EXPECT_EQ(rows_in("other_events"), 3);
    EXPECT_TRUE(logs_.contains("3 event(s) were stored before and are not stored again"));
    send<sc::Tick>(*task);
    EXPECT_EQ(accepted_numbers(), range(0, 3));
    // The text the service got is the text the intake journaled.
    EXPECT_EQ(uploads().at(0)["events"][1], numbered(1));
}

TEST_F(EventUploadTest, EventsWhileTheDiskIsFullWaitAndArriveOnceThereIsSpace) {
    auto task = make();
    enrol(*task);
    const EventList events = journaled(0, 3);

    g_disk.set_full(true);
    send<sc::Events>(*task, events);
    // Each tick tries the waiting events again and fails again, which gives the error line three
    // more chances to be repeated.
    for (int i = 0; i < 3; ++i) send<sc::Tick>(*task);  // the status cannot be stored either: no exception
    EXPECT_EQ(task->context().events.unstored.size(), 3u);
    EXPECT_EQ(journal_entries(), 3);
    EXPECT_TRUE(sim_->requests_to(kUpload).empty());
    std::size_t errors = 0;
    for (const auto& line : logs_.lines()) {
        if (line.level == spdlog::level::err && line.message.starts_with("Failed to store to the database; 3 event(s) "
                                                                          "wait in memory for the next pass: ")) {
            // The line has to carry the database's own reason, here that the disk is full.
            EXPECT_NE(line.message.find("full"), std::string::npos) << line.message;
            ++errors;
        }
    }
    EXPECT_EQ(errors, 1u) << "once per episode";
    // Another try fails with the database's reason; the events keep waiting.
    auto& ctx = task->context();
    const auto stored = store_unstored_events(ctx.events, ctx.report.status, ctx.shared);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message.find("full"), std::string::npos) << stored.error().message;
    EXPECT_EQ(ctx.events.unstored.size(), 3u);

    g_disk.set_full(false);
    // One tick does the whole recovery in order: the waiting events are stored, their journal
    // entries leave in the same transaction, and the rows are then uploaded.
    send<sc::Tick>(*task);
    EXPECT_TRUE(logs_.contains("The database takes writes again"));
    EXPECT_TRUE(task->context().events.unstored.empty());
    EXPECT_EQ(journal_entries(), 0);
    EXPECT_EQ(accepted_numbers(), range(0, 3));
    send<sc::Tick>(*task);
    EXPECT_EQ(accepted_numbers(), range(0, 3)) << "each once";
}

TEST_F(EventUploadTest, BeyondTheMemoryBoundTheNewestAreDroppedAndCountedButStayJournaled) {
    auto p = params();
    // With room for two, events 0 and 1 wait and event 2 is dropped from memory. Its journal entry
    // stays, since an entry leaves only together with a stored row.
    p.max_unstored_events = 2;
    auto task = std::make_unique<ServerCommunicatorTask>(p);
    enrol(*task);
    const EventList events = journaled(0, 3);
    g_disk.set_full(true);
    send<sc::Events>(*task, events);
    EXPECT_EQ(task->context().events.dropped, 1u);
    EXPECT_TRUE(logs_.contains_substring("1 event(s) dropped: 2 wait in memory to be stored already"));

    g_disk.set_full(false);
    send<sc::Tick>(*task);
    EXPECT_EQ(accepted_numbers(), range(0, 2)) << "the oldest were kept";
    const auto left = EventJournal(db_).read_after(0, 10);
    ASSERT_EQ(left.size(), 1u) << "forwarded again at the next start";
    EXPECT_EQ(nlohmann::json::parse(left[0].raw_event), numbered(2));
}

// Acceptance by the service and removal of the rows are separate steps, and here the second fails.
// The accepted rows are remembered, and the next pass must remove them before it may post again.
TEST_F(EventUploadTest, ABatchTheServiceTookIsNotSentAgainWhileItsRowsCannotBeRemoved) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    for (int i = 0; i < 3; ++i) add_to(ctx, 1000 + i, numbered(i));

    g_disk.set_full(true);
    // The events were stored while there was space, so reading and posting still work; only the
    // removal fails, and that makes the pass fail.
    EXPECT_FALSE(send_stored(ctx));  // taken by the service, but the rows stay
    EXPECT_EQ(ctx.events.stores.count(), 3);
    EXPECT_FALSE(send_stored(ctx));
    EXPECT_EQ(sim_->requests_to(kUpload).size(), 1u) << "nothing posted while the rows cannot go";

    g_disk.set_full(false);
    // Nothing is left to post: the pass removes the remembered rows, finds the tables empty and
    // succeeds.
    EXPECT_TRUE(send_stored(ctx));
    EXPECT_EQ(ctx.events.stores.count(), 0);
    EXPECT_EQ(accepted_numbers(), range(0, 3)) << "the service got each once";
}

// A stored row whose text no longer parses (torn, edited by hand) leaves the table with one error line; it
// holds back neither the events around it nor later passes.
TEST_F(EventUploadTest, AStoredEventThatCannotBeReadIsRemovedAndTheOthersGo) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    add_to(ctx, 1000, numbered(0));
    const std::string torn = R"({"eventType":8,"n":1,"timeE)";
    // Written by SQL because add_event takes a parsed value and could not produce a torn text. Its
    // time lies between its neighbours, so it sits in the middle of the batch.
    db_.exec("INSERT INTO other_events(raw_event, timestamp_micro, size) VALUES ('" + torn + "', 1001, " +
             std::to_string(torn.size()) + ")");
    add_to(ctx, 1002, numbered(2));
    ASSERT_EQ(rows_in("other_events"), 3);

    EXPECT_TRUE(send_stored(ctx));
    EXPECT_EQ(accepted_numbers(), (std::vector<int>{0, 2}));
    EXPECT_EQ(rows_in("other_events"), 0);
    std::vector<std::string> errors;
    for (const auto& line : logs_.lines()) {
        // Collects every line at error level or above, so an additional error of any kind fails
        // the count of one.
        if (line.level >= spdlog::level::err) errors.push_back(line.message);
    }
    ASSERT_EQ(errors.size(), 1u);
    // The id is 2 because the row was the second one inserted into an empty table.
    EXPECT_TRUE(errors[0].starts_with("Removing a stored event that cannot be read (table \"other_events\", id 2): "))
        << errors[0];

    // Later events go as usual.
    add_to(ctx, 1003, numbered(3));
    EXPECT_TRUE(send_stored(ctx));
    EXPECT_EQ(accepted_numbers(), (std::vector<int>{0, 2, 3}));
}

// A batch of nothing but unreadable rows posts nothing; the pass goes on to the readable ones after it.
TEST_F(EventUploadTest, ABatchOfUnreadableRowsPostsNothingAndThePassGoesOn) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    // 30 rows exceed one batch of 25, so the first fetch holds no readable event at all. The
    // second brings the other five and the good one, and a pass that took an empty batch for the
    // end would never reach it.
    for (int i = 0; i < 30; ++i) {
        db_.exec("INSERT INTO other_events(raw_event, timestamp_micro, size) VALUES ('[1,', " + std::to_string(i) +
                 ", 3)");
    }
    add_to(ctx, 1000, numbered(0));

    EXPECT_TRUE(send_stored(ctx));
    // Exactly one post with one event; a post made for the unreadable batch would appear as an
    // additional empty list.
    EXPECT_EQ(posted_numbers(), (std::vector<std::vector<int>>{{0}}));
    EXPECT_EQ(rows_in("other_events"), 0);
}

// A journal entry whose text no longer parses is dropped with one error line and leaves the journal; the
// entries around it are stored.
TEST_F(EventUploadTest, AJournaledEventThatCannotBeReadIsDroppedAndLeavesTheJournal) {
    auto task = make();
    enrol(*task);
    EventJournal journal(db_);
    // The journal takes the text as it is, so the cut-off middle entry is only noticed when the
    // task reads it to store it.
    const auto ids = journal.append({{8, numbered(0).dump(), 1000}, {8, R"({"eventType":8,"n")", 1001},
                                     {8, numbered(2).dump(), 1002}});
    EventList events;
    for (const auto& entry : journal.read_after(ids.front() - 1, 10)) {
        events.push_back(std::make_shared<JournaledEvent>(entry));
    }
    send<sc::Events>(*task, events);
    EXPECT_EQ(rows_in("other_events"), 2);
    EXPECT_EQ(journal_entries(), 0);
    // An event that can never be parsed would fail at each retry, so it must not join those
    // waiting for the database.
    EXPECT_TRUE(task->context().events.unstored.empty()) << "not waiting to be stored again";
    EXPECT_TRUE(logs_.contains_substring("Dropping an event that cannot be read: "));
    send<sc::Tick>(*task);
    EXPECT_EQ(accepted_numbers(), (std::vector<int>{0, 2}));
}

// Only a journal entry that is an event of a known type goes to a table: anything else would be posted to the
// service as an event. Each is dropped with one error line and leaves the journal.
TEST_F(EventUploadTest, OnlyJournalEntriesThatAreEventsOfAKnownTypeAreStored) {
    struct Case {
        const char* name;
        std::int32_t type;
        std::string text;
        const char* why;
    };
    // The type is held twice, in the entry and in its text, and both must agree on a known one.
    // The last case agrees on 99 and is still dropped, because no such type is known.
    const Case cases[] = {
        {"a JSON array", 8, "[1,2]", "not a JSON object"},
        {"a JSON text", 8, R"("n")", "not a JSON object"},
        {"no event type", 8, R"({"n":1})", "its \"eventType\" is not the entry's type 8"},
        {"another event type", 8, R"({"eventType":10,"n":1})", "its \"eventType\" is not the entry's type 8"},
        {"an unknown type", 99, R"({"eventType":99,"n":1})", "unknown event type 99"},
    };
    auto task = make();
    enrol(*task);
    EventJournal journal(db_);
    // Good entries surround the bad ones, so the test also shows that a dropped entry does not
    // stop the rest of the list.
    std::vector<NewEvent> rows{{8, numbered(0).dump(), 1000}};
    for (const auto& c : cases) rows.push_back({c.type, c.text, 1001});
    rows.push_back({8, numbered(1).dump(), 1002});
    const auto ids = journal.append(rows);
    EventList events;
    for (const auto& entry : journal.read_after(ids.front() - 1, 10)) {
        events.push_back(std::make_shared<JournaledEvent>(entry));
    }
    send<sc::Events>(*task, events);
    EXPECT_EQ(journal_entries(), 0);
    // Both tables are summed so that a bad entry stored in either of them would be noticed.
    EXPECT_EQ(rows_in("other_events") + rows_in("events"), 2);
    const auto messages = logs_.messages();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The leading good entry shifts the ids by one: case 0 has ids[1], case 4 has ids[5].
        const std::string line = "Dropping a journal entry that is not an event (entry " + std::to_string(ids[i + 1]) +
                                 "): " + cases[i].why;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
    }
    send<sc::Tick>(*task);
    EXPECT_EQ(accepted_numbers(), (std::vector<int>{0, 1}));
    // Stored as journaled: the very text, not one printed again.
    EXPECT_EQ(uploads().at(0)["events"][0].dump(), numbered(0).dump());
}

// What the intake could not journal is uploaded from memory while the service is reachable, each once.
TEST_F(EventUploadTest, EventsTheJournalDidNotTakeAreUploadedFromMemoryWhileTheDiskIsFull) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    // The pointer may be null in the state, so the test supplies its own waiting list.
    ctx.events.unjournaled = std::make_shared<UnjournaledEvents>(ctx.shared.logger);
    for (int i = 0; i < 30; ++i) {
        // Each event is added as a group of its own, yet the upload still fills batches of 25 from
        // them.
        ASSERT_TRUE(ctx.events.unjournaled->add(JournalGroup{{}, {{8, numbered(i).dump(), 1000 + i}}}));
    }
    g_disk.set_full(true);

    ctx.report.status.connected = false;
    send<sc::Tick>(*task);
    EXPECT_TRUE(sim_->requests_to(kUpload).empty()) << "not while the service is out of reach";
    EXPECT_EQ(ctx.events.unjournaled->size(), 30u);

    ctx.report.status.connected = true;
    sim_->set_state({{"events_refusals", 1}, {"events_error", "quota exceeded"}});
    // Unlike a pass over stored rows, this one ends at the first refusal. Posting again at once
    // would have succeeded, as only one refusal is set, and fewer than 30 events would remain.
    const auto refused = send_from_memory(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the service refused the batch with a text of 14 bytes");
    EXPECT_EQ(ctx.events.unjournaled->size(), 30u) << "a refused batch stays";

    // The tick uploads from memory although the disk is still full: the refused 25 go again, then
    // the remaining five.
    send<sc::Tick>(*task);
    EXPECT_EQ(posted_numbers(), (std::vector<std::vector<int>>{range(0, 25), range(0, 25), range(25, 30)}));
    EXPECT_EQ(accepted_numbers(), range(0, 30));
    EXPECT_TRUE(ctx.events.unjournaled->empty());
    send<sc::Tick>(*task);
    EXPECT_EQ(accepted_numbers(), range(0, 30)) << "each once";
}

}  // namespace
}  // namespace zelk
