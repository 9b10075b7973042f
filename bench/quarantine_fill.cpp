// Fills a stand-in engine's quarantine the way the engine fills it: a copy of the engine library is loaded with
// dlopen (beside a "standin.json" naming a scratch watched folder and the quarantine folder to fill), and test files
// written into the watched folder are caught on access and quarantined. The first ITEMS - UNDELIVERED are handed to
// a handler that returns, so their detections count as delivered; for the rest the handler never returns, so
// they stay quarantined and undelivered (as after a kill while the daemon took them), and the program ends with
// _exit once all are listed. The start-up benchmark (startup_quarantine.sh) starts the daemon against the result.
//
//   zelk_bench_quarantine_fill --library EPSDK_SO --quarantine FOLDER --scratch FOLDER --items N [--undelivered M]
#include "bench/standin_bench_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& content) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("cannot write " + p.string());
    }
    ::close(fd);
}

class Filler {
public:
    Filler(const fs::path& library, const fs::path& quarantine, const fs::path& scratch)
        : watched_(scratch / "watched"), engine_(prepared(scratch) / "lib", library, watched_, quarantine) {
        engine_.start([this] { on_detection(); });
    }

    fs::path watched() const { return watched_; }
    std::uint64_t total() { return engine_.total(); }
    void quarantine_on_access() { engine_.quarantine_on_access(); }

    // Writes `count` test files in rounds of at most 1,000 and waits until each round is quarantined: its
    // detections reported (delivered), or, once hold() was called, listed.
    void write(const std::string& tag, long count, bool delivered) {
        for (long done = 0; done < count;) {
            const long round = std::min(1000L, count - done);
            const std::uint64_t listed = total();
            const long reported = detections();
            const fs::path folder = watched() / (tag + std::to_string(done));
            fs::create_directories(folder);
            for (long i = 0; i < round; ++i) {
                write_file(folder / ("f" + std::to_string(i) + ".com"), zelk::bench::test_file());
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            for (;;) {
                if (delivered ? wait_detections(reported + round) : total() >= listed + round) break;
                if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("files not quarantined");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            done += round;
        }
    }

    // From now on the handler never returns: every later detection stays undelivered.
    void hold() {
        std::lock_guard lk(mu_);
        hold_ = true;
    }

private:
    static fs::path prepared(const fs::path& scratch) {
        fs::remove_all(scratch);
        return scratch;
    }
    long detections() {
        std::lock_guard lk(mu_);
        return detections_;
    }
    bool wait_detections(long count) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(1), [&] { return detections_ >= count; });
    }
    void on_detection() {
        std::unique_lock lk(mu_);
        ++detections_;
        cv_.notify_all();
        // Held until the process ends.
        cv_.wait(lk, [&] { return !hold_; });
    }

    fs::path watched_;
    zelk::bench::BenchEngine engine_;
    std::mutex mu_;
    std::condition_variable cv_;
    long detections_ = 0;
    bool hold_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* required : {"--library", "--quarantine", "--scratch", "--items"}) {
        if (!args.count(required)) {
            std::fprintf(stderr,
                         "usage: %s --library EPSDK_SO --quarantine FOLDER --scratch FOLDER --items N "
                         "[--undelivered M]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        const long items = std::stol(args["--items"]);
        const long undelivered = args.count("--undelivered") ? std::stol(args["--undelivered"]) : 0;
        if (items < 0 || undelivered < 0 || undelivered > items) throw std::runtime_error("bad counts");
        Filler filler(args["--library"], args["--quarantine"], args["--scratch"]);
        const std::uint64_t before = filler.total();
        filler.quarantine_on_access();
        filler.write("delivered", items - undelivered, true);
        filler.hold();
        filler.write("undelivered", undelivered, false);
        const std::uint64_t after = filler.total();
        std::printf("quarantine %s: %llu items before, %llu now (%ld of them undelivered)\n",
                    args["--quarantine"].c_str(), static_cast<unsigned long long>(before),
                    static_cast<unsigned long long>(after), undelivered);
        std::fflush(stdout);
        fs::remove_all(filler.watched());
        // The held handler never returns; nothing is released, as after a kill.
        ::_exit(after == before + static_cast<std::uint64_t>(items) ? 0 : 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fill failed: %s\n", e.what());
        return 1;
    }
}
