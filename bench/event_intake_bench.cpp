// Event intake: events stored through EventStores the way the server communicator stores them (to_json, compact
// dump, type read back, a list per commit), then drained in upload batches at several backlogs; beside the same rows
// inserted by the sqlite3 command-line tool in one transaction. Both journals are measured: the rollback journal and
// the write-ahead log, each with synchronous=FULL.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/events/event_stores.h"
#include "storage/events/malware_events.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"

// POSIX leaves this declaration to the program; posix_spawn gets it below so that the sqlite3
// child runs with this process's environment.
extern char** environ;

namespace {

using zelk::EventStores;

// BM_Store checks stores.count() against this, and both store rates divide by it, so the timed
// code has to store exactly this many rows.
constexpr int kStoredEvents = 10'000;
// Both limits go into each fetch. At about 1 KB per event, 25 events come to some 25 KB, far below
// 5 MiB, so here the count and not the bytes ends a batch.
constexpr std::uint64_t kBatchCount = 25;
constexpr std::uint64_t kBatchBytes = 5'242'880;

// Figures of the code before lists were committed together and the fetch had its index (Release build, quiet
// 8-core machine): one commit per event; drain rates at 1,000 / 10,000 / 50,000 stored events.
constexpr double kBeforeStorePerS = 870;
// Keyed by backlog. The keys have to match the Arg values of BM_Drain, because main prints 0 as
// the earlier rate for a backlog it does not find here.
const std::map<int, double> kBeforeDrainPerS = {{1'000, 2'000}, {10'000, 718}, {50'000, 158}};

// An unscoped enum, because the values travel as integer benchmark arguments; 1 reads as true
// under the argument name "wal".
enum Journal : int { kRollback = 0, kWal = 1 };
const char* journal_name(int journal) { return journal == kWal ? "wal" : "rollback (delete)"; }

// About 1 KB of compact JSON per event.
std::shared_ptr<zelk::EventInfo> make_event(int i) {
    zelk::OnAccessMalwareData d;
    // The filler carries most of the row's size, so events differ only by the digits of i in the
    // path and by whatever the event adds itself.
    d.raw_event = std::string(760, 'r');
    d.file_path = "/home/user/Downloads/sample-" + std::to_string(i) + ".bin";
    d.threat_name = "EICAR-Test-File (not a virus)";
    d.sha256 = std::string(64, 'a');
    d.final_status = 6;
    d.actions_taken = {{1, 6}};
    d.operations = {"open"};
    d.process = zelk::ProcessInfo{1234, 1, "/usr/bin/cp", "cp a b"};
    return std::make_shared<zelk::OnAccessMalwareEventInfo>(std::move(d));
}

// Part of the timed work: store_all calls it for each event, so the store rate includes building
// the JSON and dumping it, not just the insert.
zelk::NewEvent to_new_event(const zelk::EventInfo& event) {
    const auto j = event.to_json();
    // j is const, and operator[] on a const json must not be given a missing key, so contains()
    // has to be asked first. An event without a type is stored as -1.
    return {j.contains("eventType") ? j["eventType"].get<std::int32_t>() : -1, zelk::dump_json(j), event.time_micro()};
}

// Built before the timed loops, so that constructing the events does not count towards a rate.
std::vector<std::shared_ptr<zelk::EventInfo>> make_events(int n) {
    std::vector<std::shared_ptr<zelk::EventInfo>> events;
    for (int i = 0; i < n; ++i) {
        events.push_back(make_event(i));
    }
    return events;
}

// For kRollback nothing is called, and the database stays in the mode SqliteDb opened it with.
// Both benchmarks call this before EventStores is built on the database.
void open_journal(zelk::SqliteDb& db, int journal) {
    if (journal == kWal) {
        db.use_write_ahead_log();
    }
}

// Stores the events as the server communicator does: one list (one commit) per `per_commit` events.
void store_all(EventStores& stores, const std::vector<std::shared_ptr<zelk::EventInfo>>& events,
               std::size_t per_commit) {
    std::vector<zelk::NewEvent> list;
    for (const auto& event : events) {
        list.push_back(to_new_event(*event));
        if (list.size() == per_commit) {
            stores.add_events(list);
            list.clear();
        }
    }
    // Stores the remainder. With 10,000 events at 25 per commit the loop has already sent 400 full
    // lists and this one is empty, so add_events has to accept an empty list.
    stores.add_events(list);
}

// Filled by the benchmarks and printed by main after they have run. A benchmark that was filtered
// out leaves its map empty or its number at 0, and main leaves out the lines that depend on it.
struct Results {
    std::map<std::pair<int, int>, double> store_per_s;  // (journal, events per commit)
    std::map<int, double> drain_per_s;                  // backlog
    // A setting rather than a result: BM_Drain opens its database with it, and the report names
    // the same journal.
    int drain_journal = kWal;
    double cli_per_s = 0;
    std::size_t bytes_per_event = 0;
};
Results g_results;

void BM_Store(benchmark::State& state) {
    const int journal = static_cast<int>(state.range(0));
    const auto per_commit = static_cast<std::size_t>(state.range(1));
    const auto events = make_events(kStoredEvents);
    // Measured on event 0 alone; a later event has a longer number in its path, so this is a close
    // figure and not an average.
    g_results.bytes_per_event = to_new_event(*events[0]).raw_event.size();
    for (auto _ : state) {
        // Each pass gets a new directory and database with timing paused, so that setup stays out
        // of the time and the count check below sees only this pass's rows.
        state.PauseTiming();
        zelk::testing::TempDir dir;
        zelk::SqliteDb db(dir.path() / "db-non-service.dat");
        open_journal(db, journal);
        EventStores stores(db);
        state.ResumeTiming();

        // The rate has its own clock because the benchmark's time also covers the count() check
        // and the teardown of the database and directory at the end of the pass.
        const auto start = std::chrono::steady_clock::now();
        store_all(stores, events, per_commit);
        const auto end = std::chrono::steady_clock::now();
        if (stores.count() != kStoredEvents) {
            state.SkipWithError("not every event was stored");
            return;
        }
        const double rate = kStoredEvents / std::chrono::duration<double>(end - start).count();
        g_results.store_per_s[{journal, static_cast<int>(per_commit)}] = rate;
        state.counters["events_per_s"] = rate;
    }
    state.SetItemsProcessed(state.iterations() * kStoredEvents);
}
// One iteration is a full run of 10,000 events. Real time is used because a commit spends much of
// its time waiting for the disk, which CPU time would not show.
BENCHMARK(BM_Store)
    ->ArgNames({"wal", "per_commit"})
    ->Args({kRollback, 1})
    ->Args({kWal, 1})
    ->Args({kRollback, 25})
    ->Args({kWal, 25})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Drains a backlog in upload batches: fetch 25 / 5 MiB, remove the batch, until nothing is left.
void BM_Drain(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    const auto events = make_events(backlog);
    for (auto _ : state) {
        state.PauseTiming();
        zelk::testing::TempDir dir;
        zelk::SqliteDb db(dir.path() / "db-non-service.dat");
        open_journal(db, g_results.drain_journal);
        EventStores stores(db);
        // The backlog is written 25 per commit while timing is paused; only the drain below is
        // measured.
        store_all(stores, events, 25);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        std::size_t drained = 0;
        // Progress depends on remove_events: without it has_events() would stay true and the loop
        // would not end. A backlog of 1,000 takes 40 rounds when each fetch returns 25.
        while (stores.has_events()) {
            auto batch = stores.fetch_events(kBatchCount, kBatchBytes);
            drained += batch.size();
            stores.remove_events(batch);
        }
        const auto end = std::chrono::steady_clock::now();
        if (drained != static_cast<std::size_t>(backlog)) {
            state.SkipWithError("not every event came back");
            return;
        }
        const double rate = backlog / std::chrono::duration<double>(end - start).count();
        g_results.drain_per_s[backlog] = rate;
        state.counters["events_per_s"] = rate;
    }
    state.SetItemsProcessed(state.iterations() * backlog);
}
// These backlogs are the keys of kBeforeDrainPerS, and main computes its ratio from 1,000 and
// 50,000, so change them together.
BENCHMARK(BM_Drain)->ArgName("backlog")->Arg(1'000)->Arg(10'000)->Arg(50'000)->Iterations(1)->Unit(
    benchmark::kMillisecond)->UseRealTime();

// Doubling is the only escape a SQL string literal needs: it's becomes 'it''s', and the
// backslashes of the JSON pass through unchanged.
std::string sql_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// Runs `sqlite3 DB` with the script on its standard input; no shell.
void run_sqlite3_cli(const std::string& db_path, const std::string& script_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the script as descriptor 0, which takes the place of a shell redirection.
    posix_spawn_file_actions_addopen(&actions, 0, script_path.c_str(), O_RDONLY, 0);
    // Held in a string of its own because argv needs a writable char pointer, which data() gives.
    std::string program = "/usr/bin/sqlite3";
    std::vector<char*> argv = {program.data(), const_cast<char*>(db_path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, so the result itself is
    // tested.
    if (rc != 0) {
        throw std::runtime_error("cannot start /usr/bin/sqlite3");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a tool
    // killed by a signal counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("sqlite3 failed");
    }
}

void BM_Sqlite3CliOneTransaction(benchmark::State& state) {
    zelk::testing::TempDir dir;
    const std::string script_path = (dir.path() / "insert.sql").string();
    {
        // The inner scope closes the stream, which flushes the script to disk before the tool
        // reads it.
        std::ofstream script(script_path, std::ios::binary);
        script << "CREATE TABLE IF NOT EXISTS events(id\tINTEGER, raw_event TEXT NOT NULL, timestamp_micro BIGINT "
                  "NOT NULL, size BIGINT NOT NULL, PRIMARY KEY(id AUTOINCREMENT));\nBEGIN;\n";
        for (int i = 0; i < kStoredEvents; ++i) {
            const auto event = make_event(i);
            const std::string text = zelk::dump_json(event->to_json());
            script << "INSERT INTO events(raw_event, timestamp_micro, size) VALUES(" << sql_quote(text) << ", "
                   << event->time_micro() << ", " << text.size() << ");\n";
        }
        script << "COMMIT;\n";
    }
    int round = 0;
    for (auto _ : state) {
        // A new file name for each pass keeps rows of an earlier pass out of the table. The time
        // measured includes starting the process and parsing the SQL text.
        const std::string db_path = (dir.path() / ("cli-" + std::to_string(round++) + ".db")).string();
        const auto start = std::chrono::steady_clock::now();
        run_sqlite3_cli(db_path, script_path);
        const auto end = std::chrono::steady_clock::now();
        g_results.cli_per_s = kStoredEvents / std::chrono::duration<double>(end - start).count();
        state.counters["events_per_s"] = g_results.cli_per_s;
    }
    state.SetItemsProcessed(state.iterations() * kStoredEvents);
}
BENCHMARK(BM_Sqlite3CliOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own, because the summary needs g_results, which is complete only after
// RunSpecifiedBenchmarks returns.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& r = g_results;
    std::printf("\nevents of %zu bytes, synchronous=FULL, %d events stored per run\n", r.bytes_per_event,
                kStoredEvents);
    std::printf("before: %.0f events/s stored (one commit per event)\n", kBeforeStorePerS);
    for (const auto& [key, rate] : r.store_per_s) {
        std::printf("store, %-17s journal, %2d per commit: %7.0f events/s", journal_name(key.first), key.second,
                    rate);
        // Guards the division: cli_per_s stays 0 when the command-line benchmark did not run.
        if (r.cli_per_s > 0) {
            std::printf("  (%.3f of the sqlite3 tool)", rate / r.cli_per_s);
        }
        std::printf("\n");
    }
    if (r.cli_per_s > 0) {
        std::printf("sqlite3 tool, one transaction: %.0f events/s\n", r.cli_per_s);
    }
    for (const auto& [backlog, rate] : r.drain_per_s) {
        const auto before = kBeforeDrainPerS.find(backlog);
        std::printf("drain %6d (%s journal, batches of %llu): %7.0f events/s, before %.0f\n", backlog,
                    journal_name(r.drain_journal), static_cast<unsigned long long>(kBatchCount), rate,
                    before != kBeforeDrainPerS.end() ? before->second : 0.0);
    }
    // A ratio near 1 means that the drain rate does not fall as the backlog grows; the earlier
    // figures give 158 / 2,000, about 0.08.
    const auto small = r.drain_per_s.find(1'000);
    const auto large = r.drain_per_s.find(50'000);
    if (small != r.drain_per_s.end() && large != r.drain_per_s.end()) {
        std::printf("drain 50,000 / drain 1,000: %.2f\n", large->second / small->second);
    }
    return 0;
}
