// Zip writer on a folder of logs (about 200 MB of mixed log text generated at start) beside `zip -6 -r` of the
// same folder: throughput of both and the size of both archives.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/temp_root.h"
#include "core/zip/zip_writer.h"

// Generates a folder of synthetic log files once, then archives it three times with ZipWriter and
// three times with the external zip tool, and compares speed and archive size. The generated text
// and its byte count are shared by both benchmarks, so generation has to finish before they run.
// Each benchmark leaves its fastest time and last archive size in a global Result, from which main
// prints the closing comparison after the library's own report.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 200 MiB, that is 209,715,200 bytes, so the figures printed in units of 1e6 bytes show about
// 209.7 MB.
constexpr std::uint64_t kTotalBytes = 200ull << 20;

struct Result {
    // Starts above any real duration so that the first run always replaces it.
    double best_seconds = 1e300;
    // Zero means that no run was recorded; main relies on this before it divides.
    std::uint64_t archive_bytes = 0;
};

// Borrowed from main, whose local TempDir must outlive every benchmark run.
zelk::testing::TempDir* g_dir = nullptr;
std::uint64_t g_input_bytes = 0;
Result g_writer;
Result g_zip;

// Log lines as the daemon and its neighbours write them: timestamps, levels, loggers, paths, ids, JSON bodies,
// hex digests, and stack-like repeats; different files weigh them differently.
std::string make_line(std::mt19937_64& random, int kind, std::uint64_t n) {
    // The moduli 6, 5 and 15 used below are the lengths of these tables written out by hand.
    // Change a table and its modulus together, or the index runs past the end or misses the new
    // entries.
    static const char* kLevels[] = {"I", "D", "W", "E", "T"};
    static const char* kLoggers[] = {"http", "sec-tsk", "scheduler", "gui-comm", "zip-utils", "main"};
    static const char* kWords[] = {"status", "update", "sent", "engine", "scan", "file", "queue", "timer",
                                   "request", "reply", "certificate", "profile", "quarantine", "event", "upload"};
    char stamp[64];
    // The line number drives the clock at 100 lines per second: n = 6100 gives 61 % 60 = 1 second
    // and 1 minute, so 00:01:01. The milliseconds are random, so they may run backwards within one
    // second.
    std::snprintf(stamp, sizeof stamp, "[2026-12-%02d %02d:%02d:%02d.%03d UTC]", int(1 + n / 3600000 % 28),
                  int(n / 360000 % 24), int(n / 6000 % 60), int(n / 100 % 60), int(random() % 1000));
    std::string line = stamp;
    line += fmt::format(" [{:<7}] [{}] [{:<5}] ", kLoggers[random() % 6], kLevels[random() % 5], random() % 40000);
    switch (kind) {
        case 0: {  // prose
            const int words = 5 + int(random() % 15);
            for (int i = 0; i < words; ++i) {
                line += kWords[random() % 15];
                line += ' ';
            }
            break;
        }
        case 1:  // JSON body with ids
            // Four random 64-bit numbers, each padded to 16 hex digits, form a 64-character digest
            // that gives the compressors little to match.
            line += fmt::format(R"(response of events/uploadV2: {{"isSuccessful":true,"id":{},"path":"/home/user{}/doc-{}.pdf","sha256":"{:016x}{:016x}{:016x}{:016x}"}})",
                                random() % 1000000, random() % 50, random() % 100000, random(), random(), random(),
                                random());
            break;
        default:  // repeated trace
            line += fmt::format("    at frame #{} in worker_loop (src/os/dispatch_queue.cpp:{})", n % 12, 100 + n % 12);
            break;
    }
    line += '\n';
    return line;
}

void generate(const fs::path& root) {
    // The fixed seed gives the same text on every run of one build, so archive sizes can be
    // compared between runs.
    std::mt19937_64 random(20261216);
    const std::vector<fs::path> files = {
        "logs/epp.log", "logs/epp.1.log", "logs/epp.2.log", "logs/epp.3.log", "logs/old/epp.4.log",
        "logs/old/epp.5.log", "support/installer.log", "support/engine/scan.log", "support/engine/update.log",
        "ZelkEndpointProtectionLogs/gui.log",
    };
    const std::uint64_t per_file = kTotalBytes / files.size();
    std::uint64_t n = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const auto path = root / "bundle" / files[f];
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string block;
        std::uint64_t written = 0;
        while (written < per_file) {
            const int r = int(random() % 100);
            // Prose stays at 60%, while JSON grows with the file index at the expense of the
            // trace: file 0 has 10% JSON and 30% trace, file 9 has 28% and 12%.
            const int kind = r < 60 ? 0 : (r < 60 + 10 + int(f) * 2 ? 1 : 2);
            block += make_line(random, kind, n++);
            // The size counts only after a flush, so the loop can end only with an empty block and
            // no generated line is lost. With 20 MiB per file, each file slightly overshoots its
            // share.
            if (block.size() >= (1 << 20)) {
                out << block;
                written += block.size();
                block.clear();
            }
        }
        g_input_bytes += written;
    }
}

void record(Result& result, double seconds, const fs::path& archive) {
    // Keeps the fastest time but the latest size.
    result.best_seconds = std::min(result.best_seconds, seconds);
    result.archive_bytes = fs::file_size(archive);
}

void BM_ZipWriter(benchmark::State& state) {
    const auto archive = g_dir->path() / "writer.zip";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        zelk::ZipWriter zip(archive);
        zip.add_directory(g_dir->path() / "bundle", true);
        // The clock stops only after close(), so finishing the archive is part of the measured
        // time.
        if (!zip.close()) {
            state.SkipWithError("archive incomplete");
            return;
        }
        record(g_writer, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), archive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_input_bytes));
    state.counters["archive_MB"] = double(g_writer.archive_bytes) / 1e6;
}

void BM_ZipTool(benchmark::State& state) {
    const auto archive = g_dir->path() / "tool.zip";
    for (auto _ : state) {
        // zip updates an archive that already exists, so the previous one is removed, before the
        // clock starts, to make each run a full one.
        fs::remove(archive);
        const auto start = std::chrono::steady_clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child starts in the temporary folder, so the relative name "bundle" resolves there
        // and entries are stored under it, without the temporary path.
        posix_spawn_file_actions_addchdir_np(&actions, g_dir->path().c_str());
        std::vector<std::string> args = {"/usr/bin/zip", "-q", "-6", "-r", archive.string(), "bundle"};
        // These pointers refer to the strings in args, which must stay unchanged until the spawn;
        // the null pointer ends the list as posix_spawn requires.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = -1;
        // The order matters: waitpid runs only when the spawn succeeded and pid is valid, and the
        // status is decoded only once waitpid has filled it.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("zip failed");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        record(g_zip, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), archive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_input_bytes));
    state.counters["archive_MB"] = double(g_zip.archive_bytes) / 1e6;
}

// Wall time is used because zip's work happens in a child process, which this process's CPU time
// would miss. The 3 iterations match the "best of 3" printed by main.
BENCHMARK(BM_ZipWriter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZipTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zelk::testing::TempDir dir;
    g_dir = &dir;
    generate(dir.path());
    std::printf("input: %.1f MB of log text in %s\n", double(g_input_bytes) / 1e6, (dir.path() / "bundle").c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Skips the comparison when either side has no recorded run, for example when a benchmark
    // filter selects only one of them.
    if (g_writer.archive_bytes != 0 && g_zip.archive_bytes != 0) {
        const double writer_rate = double(g_input_bytes) / 1e6 / g_writer.best_seconds;
        const double zip_rate = double(g_input_bytes) / 1e6 / g_zip.best_seconds;
        std::printf("best of 3: ZipWriter %.1f MB/s, archive %.2f MB (%.2f%% of the input)\n", writer_rate,
                    double(g_writer.archive_bytes) / 1e6, 100.0 * double(g_writer.archive_bytes) / double(g_input_bytes));
        std::printf("best of 3: zip -6 -r %.1f MB/s, archive %.2f MB (%.2f%% of the input)\n", zip_rate,
                    double(g_zip.archive_bytes) / 1e6, 100.0 * double(g_zip.archive_bytes) / double(g_input_bytes));
        // A speed ratio above 1 means ZipWriter was faster; a size ratio below 1 means its archive
        // was smaller.
        std::printf("speed ZipWriter / zip: %.2f; size ZipWriter / zip: %.3f\n", writer_rate / zip_rate,
                    double(g_writer.archive_bytes) / double(g_zip.archive_bytes));
    }
    return 0;
}
