// Event intake: events stored through EventStores the way the server communicator stores them (to_json, compact
// dump, type read back, one insert each), then drained in upload batches; beside the same rows inserted by the
// sqlite3 command-line tool in one transaction.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

extern char** environ;

namespace {

using zelk::EventStores;

constexpr int kEvents = 10'000;
constexpr std::uint64_t kBatchCount = 25;
constexpr std::uint64_t kBatchBytes = 5'242'880;

// About 1 KB of compact JSON per event.
std::shared_ptr<zelk::EventInfo> make_event(int i) {
    zelk::OnAccessMalwareData d;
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

struct Rates {
    double store_per_s = 0;
    double drain_per_s = 0;
    double cli_per_s = 0;
    double fetch_share = 0;  // of the drain time
    std::string journal_mode;
    std::string synchronous;
    std::size_t bytes_per_event = 0;
};
Rates g_rates;

std::string pragma(zelk::SqliteDb& db, const char* name) {
    zelk::SqliteStatement s(db, std::string("PRAGMA ") + name, false);
    return s.step() ? std::string(s.column_text(0)) : "";
}

void BM_StoreThroughEventStores(benchmark::State& state) {
    std::vector<std::shared_ptr<zelk::EventInfo>> events;
    for (int i = 0; i < kEvents; ++i) {
        events.push_back(make_event(i));
    }
    for (auto _ : state) {
        state.PauseTiming();
        zelk::testing::TempDir dir;
        zelk::SqliteDb db(dir.path() / "db-non-service.dat");
        EventStores stores(db);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        for (const auto& event : events) {
            const auto j = event->to_json();
            const std::string text = zelk::dump_json(j);
            const auto type = j.contains("eventType") ? j["eventType"].get<std::int32_t>() : -1;
            stores.add_event(type, text, event->time_micro());
        }
        const auto stored = std::chrono::steady_clock::now();

        std::size_t drained = 0;
        std::chrono::steady_clock::duration fetching{};
        while (stores.has_events()) {
            const auto before_fetch = std::chrono::steady_clock::now();
            auto batch = stores.fetch_events(kBatchCount, kBatchBytes);
            fetching += std::chrono::steady_clock::now() - before_fetch;
            drained += batch.size();
            stores.remove_events(batch);
        }
        const auto end = std::chrono::steady_clock::now();
        if (drained != static_cast<std::size_t>(kEvents)) {
            state.SkipWithError("not every event came back");
            return;
        }

        g_rates.store_per_s = kEvents / std::chrono::duration<double>(stored - start).count();
        g_rates.drain_per_s = kEvents / std::chrono::duration<double>(end - stored).count();
        g_rates.fetch_share = std::chrono::duration<double>(fetching) / (end - stored);
        g_rates.journal_mode = pragma(db, "journal_mode");
        g_rates.synchronous = pragma(db, "synchronous");
        g_rates.bytes_per_event = zelk::dump_json(events[0]->to_json()).size();
        state.counters["store_events_per_s"] = g_rates.store_per_s;
        state.counters["drain_events_per_s"] = g_rates.drain_per_s;
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_StoreThroughEventStores)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    posix_spawn_file_actions_addopen(&actions, 0, script_path.c_str(), O_RDONLY, 0);
    std::string program = "/usr/bin/sqlite3";
    std::vector<char*> argv = {program.data(), const_cast<char*>(db_path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start /usr/bin/sqlite3");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("sqlite3 failed");
    }
}

void BM_Sqlite3CliOneTransaction(benchmark::State& state) {
    zelk::testing::TempDir dir;
    const std::string script_path = (dir.path() / "insert.sql").string();
    {
        std::ofstream script(script_path, std::ios::binary);
        script << "CREATE TABLE IF NOT EXISTS events(id\tINTEGER, raw_event TEXT NOT NULL, timestamp_micro BIGINT "
                  "NOT NULL, size BIGINT NOT NULL, PRIMARY KEY(id AUTOINCREMENT));\nBEGIN;\n";
        for (int i = 0; i < kEvents; ++i) {
            const auto event = make_event(i);
            const std::string text = zelk::dump_json(event->to_json());
            script << "INSERT INTO events(raw_event, timestamp_micro, size) VALUES(" << sql_quote(text) << ", "
                   << event->time_micro() << ", " << text.size() << ");\n";
        }
        script << "COMMIT;\n";
    }
    int round = 0;
    for (auto _ : state) {
        const std::string db_path = (dir.path() / ("cli-" + std::to_string(round++) + ".db")).string();
        const auto start = std::chrono::steady_clock::now();
        run_sqlite3_cli(db_path, script_path);
        const auto end = std::chrono::steady_clock::now();
        g_rates.cli_per_s = kEvents / std::chrono::duration<double>(end - start).count();
        state.counters["insert_events_per_s"] = g_rates.cli_per_s;
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Sqlite3CliOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_rates.store_per_s > 0 && g_rates.cli_per_s > 0) {
        std::printf("events of %zu bytes, journal_mode=%s synchronous=%s\n", g_rates.bytes_per_event,
                    g_rates.journal_mode.c_str(), g_rates.synchronous.c_str());
        std::printf("EventStores store: %.0f events/s, drain (fetch %llu / %llu bytes + remove): %.0f events/s\n",
                    g_rates.store_per_s, static_cast<unsigned long long>(kBatchCount),
                    static_cast<unsigned long long>(kBatchBytes), g_rates.drain_per_s);
        std::printf("fetching takes %.0f%% of the drain time\n", 100 * g_rates.fetch_share);
        std::printf("sqlite3 CLI, one transaction: %.0f events/s\n", g_rates.cli_per_s);
        std::printf("ratio store / CLI: %.3f\n", g_rates.store_per_s / g_rates.cli_per_s);
    }
    return 0;
}
