// The stand-in engine's quarantine at several sizes, on-access as in the daemon: a copy of the engine library
// is loaded with dlopen, quarantines what is written into its watched folder, and reports each detection.
//   close -> quarantined  a test file is written and closed; the time until its detection is reported (the
//                         file is then in quarantine, listed, and gone from its place), one file at a time
//   burst                 1,000 test files written at once; the time from the first write until the last
//                         detection is reported
//   newest 100            "Enum" of the 100 most recent items, as the status refresh asks every 10 seconds
// beside the reference on the same file system, in the same run: a copy + fsync (read a file, write it anew,
// fsync the new file), timed alternately with the single files, and as a loop over 1,000 files right before
// and right after the burst (the burst is compared with the mean of the two). A quarantine of a given size is
// stored before the engine starts, in the one-document index of earlier versions, which the engine rewrites
// once when it opens it (timed as "open"). The load average is printed with every figure: on a busy machine
// the disk's pace changes from one second to the next, so the ratios to the reference taken alongside are
// the figures to look at; --rounds repeats everything and prints the median ratios.
//
//   zelk_bench_quarantine [--sizes 0,1000,10000] [--samples 200] [--burst 1000] [--rounds 1] [--dir FOLDER]
#include "bench/standin_bench_engine.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using zelk::bench::test_file;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_file(const fs::path& p, const std::string& content) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("cannot write " + p.string());
    }
    ::close(fd);
}

// The reference: read, write anew, fsync.
void copy_and_sync(const fs::path& from, const fs::path& to) {
    char buf[4096];
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) throw std::runtime_error("cannot copy " + from.string());
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) throw std::runtime_error("cannot write");
    }
    if (::fsync(out) != 0) throw std::runtime_error("fsync failed");
    ::close(in);
    ::close(out);
}

// The reference: a loop of copies with fsync over `files` files.
double reference_loop(const fs::path& dir, int files) {
    fs::remove_all(dir);
    fs::create_directories(dir / "from");
    fs::create_directories(dir / "to");
    for (int i = 0; i < files; ++i) write_file(dir / "from" / std::to_string(i), test_file());
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) copy_and_sync(dir / "from" / std::to_string(i), dir / "to" / std::to_string(i));
    const double seconds = ms_since(start) / 1000;
    fs::remove_all(dir);
    return seconds;
}

// One loaded copy of the engine, quarantining what lands in `root`/watched.
class EngineUnderTest {
public:
    EngineUnderTest(const fs::path& root, const fs::path& library)
        : root_(root), engine_(root / "lib", library, root / "watched", root / "quarantine") {}

    fs::path watched() const { return root_ / "watched"; }
    fs::path quarantine() const { return root_ / "quarantine"; }

    void start() {
        engine_.start([this] {
            std::lock_guard lk(mu_);
            ++detections_;
            cv_.notify_all();
        });
    }
    void quarantine_on_access() { engine_.quarantine_on_access(); }
    std::uint64_t total() { return engine_.total(); }
    json list(std::uint64_t count) { return engine_.list(count); }

    long detections() {
        std::lock_guard lk(mu_);
        return detections_;
    }
    bool wait_detections(long count) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::minutes(10), [&] { return detections_ >= count; });
    }

private:
    fs::path root_;
    zelk::bench::BenchEngine engine_;
    std::mutex mu_;
    std::condition_variable cv_;
    long detections_ = 0;
};

// `count` items in the one-document index of earlier versions, each with its file.
void prefill(const fs::path& quarantine, int count) {
    fs::create_directories(quarantine);
    fs::permissions(quarantine, fs::perms::owner_all);
    if (count == 0) return;
    std::string doc = "{\"items\":[";
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - count - 60;
    for (int i = 0; i < count; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i + 1);
        write_file(quarantine / id, test_file());
        if (i > 0) doc += ',';
        doc += json{{"itemId", id},
                    {"filePath", "/home/user/Downloads/archive/sample-" + std::to_string(i) + ".bin"},
                    {"threatName", "EICAR-Test-File"},
                    {"sha256", "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"},
                    {"quarantinedTime", now + i},
                    {"mode", 0644},
                    {"uid", 1000},
                    {"gid", 1000}}
                   .dump();
    }
    doc += "]}";
    write_file(quarantine / "index.json", doc);
}

struct Figures {
    int items = 0;
    double open_ms = 0;
    double page_ms = 0;  // listing the newest 100
    double p50_ms = 0, p90_ms = 0, reference_p50_ms = 0;
    std::string latency_load;
    std::uint64_t burst_items_before = 0;
    double burst_s = 0, burst_cpu_s = 0, loop_before_s = 0, loop_after_s = 0;
    std::string burst_load;

    double latency_ratio() const { return p50_ms / reference_p50_ms; }
    double burst_ratio() const { return burst_s / ((loop_before_s + loop_after_s) / 2); }
};

Figures measure(const fs::path& dir, const fs::path& library, int items, int samples, int burst) {
    Figures f;
    f.items = items;
    const fs::path root = dir / ("q" + std::to_string(items));
    fs::remove_all(root);
    EngineUnderTest engine(root, library);
    prefill(engine.quarantine(), items);
    engine.start();
    auto t = Clock::now();
    if (engine.total() != static_cast<std::uint64_t>(items)) throw std::runtime_error("prefill not listed");
    f.open_ms = ms_since(t);
    // What the status refresh asks every 10 seconds.
    std::vector<double> pages;
    for (int i = 0; i < 50; ++i) {
        t = Clock::now();
        engine.list(100);
        pages.push_back(ms_since(t));
    }
    f.page_ms = percentile(pages, 0.5);
    engine.quarantine_on_access();

    const fs::path reference = dir / "reference";
    fs::create_directories(reference);
    std::vector<double> latency, copies;
    for (int i = 0; i < samples; ++i) {
        const fs::path from = reference / ("from-" + std::to_string(i));
        write_file(from, test_file());
        t = Clock::now();
        copy_and_sync(from, reference / ("to-" + std::to_string(i)));
        copies.push_back(ms_since(t));

        const long before = engine.detections();
        write_file(engine.watched() / ("one-" + std::to_string(i) + ".com"), test_file());
        t = Clock::now();
        if (!engine.wait_detections(before + 1)) throw std::runtime_error("no detection");
        latency.push_back(ms_since(t));
    }
    fs::remove_all(reference);
    f.p50_ms = percentile(latency, 0.5);
    f.p90_ms = percentile(latency, 0.9);
    f.reference_p50_ms = percentile(copies, 0.5);
    f.latency_load = load_average();

    f.loop_before_s = reference_loop(reference, burst);
    f.burst_items_before = engine.total();
    const long before = engine.detections();
    const double cpu = cpu_seconds();
    t = Clock::now();
    for (int i = 0; i < burst; ++i) write_file(engine.watched() / ("burst-" + std::to_string(i) + ".com"), test_file());
    if (!engine.wait_detections(before + burst)) throw std::runtime_error("burst not reported");
    f.burst_s = ms_since(t) / 1000;
    f.burst_cpu_s = cpu_seconds() - cpu;
    f.burst_load = load_average();
    f.loop_after_s = reference_loop(reference, burst);
    if (engine.total() != f.burst_items_before + static_cast<std::uint64_t>(burst)) {
        throw std::runtime_error("burst not listed whole");
    }
    return f;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

std::vector<int> parse_sizes(const std::string& text) {
    std::vector<int> out;
    std::stringstream ss(text);
    for (std::string part; std::getline(ss, part, ',');) out.push_back(std::stoi(part));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{0, 1000, 10000};
    int samples = 200;
    int burst = 1000;
    int rounds = 1;
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--sizes") {
            sizes = parse_sizes(argv[i + 1]);
        } else if (flag == "--samples") {
            samples = std::stoi(argv[i + 1]);
        } else if (flag == "--burst") {
            burst = std::stoi(argv[i + 1]);
        } else if (flag == "--rounds") {
            rounds = std::stoi(argv[i + 1]);
        } else if (flag == "--dir") {
            dir = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    dir /= "zelk-quarantine-bench-" + std::to_string(::getpid());
    std::printf("stand-in engine quarantine, %s; %d processors; work folder %s\n", ZELK_EPSDK_STANDIN_PATH,
                static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), dir.c_str());
    std::vector<std::vector<Figures>> all(sizes.size());
    try {
        for (int round = 1; round <= rounds; ++round) {
            for (std::size_t s = 0; s < sizes.size(); ++s) {
                const Figures f = measure(dir, ZELK_EPSDK_STANDIN_PATH, sizes[s], samples, burst);
                all[s].push_back(f);
                std::printf("\nround %d, %d items stored (open, rewriting the older index: %.1f ms; the newest 100 "
                            "listed in %.2f ms, p50 of 50)\n",
                            round, f.items, f.open_ms, f.page_ms);
                std::printf("  close -> quarantined, %d files one at a time: p50 %.2f ms, p90 %.2f ms; copy + fsync "
                            "alongside: p50 %.2f ms -> %.2fx (load %s)\n",
                            samples, f.p50_ms, f.p90_ms, f.reference_p50_ms, f.latency_ratio(), f.latency_load.c_str());
                std::printf("  burst of %d files at %llu items: %.3f s, %.2f s CPU of this process; copy + fsync loop "
                            "%.3f s before, %.3f s after -> %.2fx (load %s)\n",
                            burst, static_cast<unsigned long long>(f.burst_items_before), f.burst_s, f.burst_cpu_s,
                            f.loop_before_s, f.loop_after_s, f.burst_ratio(), f.burst_load.c_str());
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    std::printf("\nbefore (the whole index rewritten per item; quiet machine): p50 4.2 ms empty, 23.6 ms at 4,030 "
                "items; bursts 7.7 / 13.3 / 19.6 s at 30 / 1,030 / 2,030 items, the loop 0.58 s\n");
    std::printf("\nmedians of %d round(s)\n%-8s %-9s %-13s %-18s %-9s %-11s %-10s\n", rounds, "items", "p50 ms",
                "p50/copy", "p50/copy vs first", "burst s", "burst/loop", "newest 100 ms");
    const auto latency_ratio = [](const std::vector<Figures>& v) {
        std::vector<double> r;
        for (const auto& f : v) r.push_back(f.latency_ratio());
        return median(r);
    };
    for (const auto& v : all) {
        std::vector<double> p50, burst_s, burst_ratio, page;
        for (const auto& f : v) {
            page.push_back(f.page_ms);
            p50.push_back(f.p50_ms);
            burst_s.push_back(f.burst_s);
            burst_ratio.push_back(f.burst_ratio());
        }
        std::printf("%-8d %-9.2f %-13.2f %-18.2f %-9.3f %-11.2f %-10.2f\n", v.front().items, median(p50), latency_ratio(v),
                    latency_ratio(v) / latency_ratio(all.front()), median(burst_s), median(burst_ratio), median(page));
    }
    std::printf("load average now %s\n", load_average().c_str());
    return 0;
}
