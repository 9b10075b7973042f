/*
 * Runs the restart loop with scripted program objects and checks its exit codes, its log lines and
 * the order in which objects are built and destroyed. A Script fixes what one FakeProgram answers;
 * the fixture's factory hands the scripts out in order, and the objects write their steps to a
 * shared journal that the tests compare. A warm reset here goes through the real start checks, so
 * one test prepares a data directory that they must refuse.
 */
#include "program/run_not_as_a_service.h"

#include "core/logging.h"
#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"
#include "core/testing/log_capture.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
namespace {

// With init_ok false the loop returns before run, so result then has no effect.
struct Script {
    bool init_ok = true;
    RunResult result = RunResult::exit;
};

// Records the life of each program object so that the order of construction and destruction shows.
class FakeProgram final : public IProgram {
public:
    FakeProgram(int id, Script script, std::vector<std::string>& journal)
        : id_(id), script_(script), journal_(journal) {
        note("construct");
    }
    ~FakeProgram() override { note("destroy"); }

    Result<void> init() override {
        note("init");
        // The note comes first, so a failed init still shows in the journal.
        if (!script_.init_ok) return fail("scripted failure");
        return {};
    }
    RunResult run() override {
        note("run");
        return script_.result;
    }
    bool stop() override { return true; }
    void on_startup(bool, bool) override {}
    void on_shutdown() override {}
    void on_stop() override {}
    void on_sleep() override {}
    void on_wakeup(bool) override {}

private:
    void note(const char* what) { journal_.push_back(std::string(what) + " " + std::to_string(id_)); }

    int id_;
    Script script_;
    // A reference: the journal must outlive the object, whose destructor still writes to it.
    std::vector<std::string>& journal_;
};

class RunNotAsAService : public ::testing::Test {
protected:
    testing::LogCapture logs;
    std::vector<std::string> journal;
    // Declared after the journal and so destroyed before it: the last program, still in the slot
    // when a test ends, can write its "destroy" entry.
    ProgramSlot slot;

    int run(std::deque<Script> scripts, const std::string& folder = "/data") {
        int built = 0;
        auto factory = [&](const std::string& data_dir, bool run_as_service) -> std::unique_ptr<IProgram> {
            EXPECT_EQ(data_dir, folder);
            EXPECT_FALSE(run_as_service);
            // A warm reset with no script left lands here; the loop catches the exception and
            // answers 1.
            if (scripts.empty()) {
                throw std::runtime_error("no more programs");
            }
            Script next = scripts.front();
            scripts.pop_front();
            // Ids start at 1 in each call of run, so "construct 2" is the second object of that
            // run.
            return std::make_unique<FakeProgram>(++built, next, journal);
        };
        return run_not_as_a_service(folder, slot, factory);
    }
};

TEST_F(RunNotAsAService, WarmResetBuildsTheNextObjectBeforeDestroyingThePrevious) {
    EXPECT_EQ(run({{true, RunResult::warm_reset}, {true, RunResult::warm_reset}, {true, RunResult::exit}}), 0);
    // "construct 2" stands before "destroy 1" because the factory returns before the slot is
    // exchanged, and "init 2" follows because the old object goes first. There is no "destroy 3":
    // the slot still holds that object.
    const std::vector<std::string> expected = {"construct 1", "init 1",    "run 1",     "construct 2",
                                               "destroy 1",   "init 2",    "run 2",     "construct 3",
                                               "destroy 2",   "init 3",    "run 3"};
    EXPECT_EQ(journal, expected);
    // The last object lives on in the slot until the entry lets it go.
    ASSERT_NE(slot.current, nullptr);
    // Logged ahead of the loop, so once for three programs, while the restart line comes once for
    // each of the two warm resets.
    EXPECT_EQ(logs.count("Starting program (not as a service)"), 1u);
    EXPECT_EQ(logs.count("Program requested to restart"), 2u);
    EXPECT_TRUE(logs.contains("Program finished"));
}

// A warm reset makes the next program read config.ini and make its environment anew: lost meanwhile beside an
// enrolled environment, the restart is refused as a start would be, before a new device is made.
TEST_F(RunNotAsAService, AWarmResetIsRefusedWhatAStartWouldBe) {
    testing::TempRoot root;
    const auto data_dir = root.data_dir();
    std::filesystem::create_directories(data_dir / "local");
    {
        // The inner block ends the database object's life before the loop starts.
        SqliteDb db(data_dir / "local" / "db-non-service.dat");
        create_world_storage_table(db);
        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        DbAtomicUnitStorage<ServerCommunicatorStatus>(kWorldStorageTable, "server_communication_status", db)
            .store(enrolled);
    }
    ASSERT_TRUE(write_file(data_dir / "config.ini", "[general]\nenv=local\n"));
    // The first program runs in "local"; while it runs, config.ini is lost.
    std::deque<Script> scripts = {{true, RunResult::warm_reset}, {true, RunResult::exit}};
    int built = 0;
    const int code = run_not_as_a_service(data_dir.string(), slot, [&](const std::string&, bool) {
        if (built == 1) ADD_FAILURE() << "a second program was made";
        // The loop runs the start checks only after a warm reset, so a file removed during the
        // first build is first missed at the restart.
        if (built == 0) std::filesystem::remove(data_dir / "config.ini");
        Script next = scripts.front();
        scripts.pop_front();
        return std::make_unique<FakeProgram>(++built, next, journal);
    });
    EXPECT_EQ(code, kExitBadConfiguration);
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(logs.contains_substring("Cannot restart: "));
    EXPECT_TRUE(logs.contains_substring("while the endpoint is enrolled in 'local'"));
    // Without general.env the environment falls back to "prod"; such a folder would mean that a
    // new environment had been made.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "prod"));
}

TEST_F(RunNotAsAService, ExitCodes) {
    struct Case {
        std::deque<Script> scripts;
        int code;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{{true, RunResult::exit}}, 0, "Program finished"},
        {{{false, RunResult::exit}}, 1, "Failed to init program"},
        {{{true, RunResult::cold_reset}}, 1, "Should not have gotten here with cold_reset!"},
        {{{true, RunResult::error}}, 1, "Failed to run program"},
        {{{true, RunResult::warm_reset}, {false, RunResult::exit}}, 1, "Failed to init program"},
        {{{true, RunResult::warm_reset}}, 1, "Failed to construct program: no more programs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        logs.clear();
        journal.clear();
        EXPECT_EQ(run(c.scripts), c.code);
        EXPECT_TRUE(logs.contains(c.line));
        // Otherwise the next case would start with this object in the slot and destroy it after
        // its own first construction.
        slot.current.reset();
    }
}

TEST_F(RunNotAsAService, ReachesRunOnlyAfterASuccessfulInit) {
    EXPECT_EQ(run({{false, RunResult::exit}}), 1);
    // No "run 1", and no "destroy 1" either, since the slot keeps an object whose init failed.
    const std::vector<std::string> expected = {"construct 1", "init 1"};
    EXPECT_EQ(journal, expected);
}

TEST(RunNotAsAServiceDeathTest, InvalidRunResultAborts) {
    // In this style the child process runs the test binary anew instead of going on from a fork,
    // which is safer when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setup_logging_with_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
            std::vector<std::string> journal;
            ProgramSlot slot;
            run_not_as_a_service("/data", slot, [&](const std::string&, bool) -> std::unique_ptr<IProgram> {
                // No case of the switch takes 7, so control falls out of it to the critical line
                // and the abort. The line is matched on the child's standard error, which is why
                // the sink above writes there.
                return std::make_unique<FakeProgram>(1, Script{true, static_cast<RunResult>(7)}, journal);
            });
        },
        "non-service RunResult had an invalid enum variant 7");
}

}  // namespace
}  // namespace zelk
