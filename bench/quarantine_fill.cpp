// Fills a stand-in engine's quarantine the way the engine fills it: a copy of the engine library is loaded with
// dlopen (beside a "standin.json" naming a scratch watched folder and the quarantine folder to fill), and test files
// written into the watched folder are caught on access and quarantined. The first ITEMS - UNDELIVERED are handed to
// a handler that returns, so their detections count as delivered; for the rest the handler never returns, so
// they stay quarantined and undelivered (as after a kill while the daemon took them), and the program ends with
// _exit once all are listed. The start-up benchmark (startup_quarantine.sh) starts the daemon against the result.
//
//   zelk_bench_quarantine_fill --library EPSDK_SO --quarantine FOLDER --scratch FOLDER --items N [--undelivered M]
#include "engine/epsdk_api.h"
#include "os/bounded_json.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The anti-malware test file, kept in two halves so this program is never mistaken for it.
std::string test_file() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

void write_file(const fs::path& p, const std::string& content) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("cannot write " + p.string());
    }
    ::close(fd);
}

class Filler {
public:
    Filler(const fs::path& library, const fs::path& quarantine, const fs::path& scratch) : scratch_(scratch) {
        fs::remove_all(scratch);
        fs::create_directories(scratch / "lib");
        fs::create_directories(watched());
        fs::copy_file(library, scratch / "lib" / "epsdk.so");
        std::ofstream(scratch / "lib" / "standin.json")
            << json{{"watch", {watched().string()}}, {"quarantine_dir", quarantine.string()}}.dump();
        handle_ = ::dlopen((scratch / "lib" / "epsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<EPSDK_GetInstanceFn>(::dlsym(handle_, EPSDK_GET_INSTANCE_SYMBOL));
        if (!get || get(&instance_, 0) != EPSDK_OK) throw std::runtime_error("no engine instance");
        notes_.OnRan = [](void* self, const char*, int result, const char* text) {
            static_cast<Filler*>(self)->on_ran(result, text);
        };
        notes_.OnProductEvent = [](void* self, const char* name, const char*) {
            if (std::strcmp(name, "FileScan.OnAccess.Malware") == 0) static_cast<Filler*>(self)->on_detection();
        };
        if (instance_->Register(instance_, &notes_, this) != EPSDK_OK) throw std::runtime_error("Register failed");
    }

    fs::path watched() const { return scratch_ / "watched"; }

    json call(const std::string& category, const std::string& method, const json& input) {
        const json batch = {{"data", {{category, json::array({{{"@name", method}, {"input", input}}})}}},
                            {"type", "epsdk"}};
        std::unique_lock lk(mu_);
        reply_.reset();
        lk.unlock();
        if (instance_->Run(instance_, batch.dump().c_str(), "FILL") != EPSDK_OK) throw std::runtime_error("refused");
        lk.lock();
        if (!cv_.wait_for(lk, std::chrono::minutes(2), [&] { return reply_.has_value(); })) {
            throw std::runtime_error(method + " got no reply");
        }
        const json reply = zelk::parse_json(*reply_);
        if (reply["response"]["data"][category][0]["error"] != 0) throw std::runtime_error(method + " failed");
        return reply["response"]["data"][category][0].value("output", json());
    }

    void quarantine_on_access() {
        const json profile = {{"profileName", "fill"}, {"firstActionForInfected", 7}, {"secondActionForInfected", 7},
                              {"firstActionForSuspicious", 1}, {"secondActionForSuspicious", 1},
                              {"disableActionsFor", json::object()}, {"enableArchiveSizeLimit", false},
                              {"enableFileSizeLimit", false}, {"maxArchiveScanDepth", 4}, {"maxArchiveSize", 0u},
                              {"maxFileSize", 0u}, {"scanAdware", true}, {"scanApplications", true},
                              {"scanArchives", true}, {"scanDialers", true}, {"scanKeyLoggers", true},
                              {"scanPUA", true}, {"scanPacked", true}, {"scanSpyware", true}};
        call("FileScan.OnAccess", "AddProfile", {{"profile", profile}});
        call("FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "fill"}});
        call("FileScan.OnAccess", "SetEnabled", {{"status", true}});
    }

    std::uint64_t total() {
        return call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 1}})["totalCount"];
    }

    // Writes `count` test files in rounds of at most 1,000 and waits until each round is quarantined: its
    // detections reported (delivered), or, once `hold` was called, listed.
    void write(const std::string& tag, long count, bool delivered) {
        for (long done = 0; done < count;) {
            const long round = std::min(1000L, count - done);
            const std::uint64_t listed = total();
            const long reported = detections();
            const fs::path folder = watched() / (tag + std::to_string(done));
            fs::create_directories(folder);
            for (long i = 0; i < round; ++i) write_file(folder / ("f" + std::to_string(i) + ".com"), test_file());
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
    long detections() {
        std::lock_guard lk(mu_);
        return detections_;
    }
    bool wait_detections(long count) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(1), [&] { return detections_ >= count; });
    }
    void on_ran(int, const char* text) {
        std::lock_guard lk(mu_);
        reply_ = text ? text : "null";
        cv_.notify_all();
    }
    void on_detection() {
        std::unique_lock lk(mu_);
        ++detections_;
        cv_.notify_all();
        // Held until the process ends.
        cv_.wait(lk, [&] { return !hold_; });
    }

    fs::path scratch_;
    void* handle_ = nullptr;
    EPSDK_Instance* instance_ = nullptr;
    EPSDK_Notifications notes_{};
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> reply_;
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
