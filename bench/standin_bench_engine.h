#pragma once

// A copy of the stand-in engine library loaded with dlopen, as the daemon loads it, beside a "standin.json" that
// names its watched folder and its quarantine; for the benchmarks that drive the engine directly.

#include "engine/epsdk_api.h"
#include "os/bounded_json.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelk::bench {

// The anti-malware test file, kept in two halves so no program is mistaken for it.
inline std::string test_file() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR").append("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

class BenchEngine {
public:
    // Copies `library` into `lib_dir` with its configuration; nothing is loaded yet.
    BenchEngine(const std::filesystem::path& lib_dir, const std::filesystem::path& library,
                const std::filesystem::path& watched, const std::filesystem::path& quarantine)
        : lib_dir_(lib_dir) {
        std::filesystem::create_directories(lib_dir);
        std::filesystem::create_directories(watched);
        std::filesystem::copy_file(library, lib_dir / "epsdk.so");
        std::ofstream(lib_dir / "standin.json")
            << nlohmann::json{{"watch", {watched.string()}}, {"quarantine_dir", quarantine.string()}}.dump();
    }
    ~BenchEngine() {
        if (instance_) {
            instance_->Unregister(instance_, nullptr);
            reinterpret_cast<EPSDK_ReleaseInstanceFn>(::dlsym(handle_, EPSDK_RELEASE_INSTANCE_SYMBOL))(instance_);
        }
        if (handle_) ::dlclose(handle_);
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

    // Loads and registers; `on_detection` runs on the engine's event thread for each on-access detection, and the
    // detection counts as handed over once it returned.
    void start(std::function<void()> on_detection) {
        on_detection_ = std::move(on_detection);
        handle_ = ::dlopen((lib_dir_ / "epsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<EPSDK_GetInstanceFn>(::dlsym(handle_, EPSDK_GET_INSTANCE_SYMBOL));
        if (!get || get(&instance_, 0) != EPSDK_OK) throw std::runtime_error("no engine instance");
        notes_.OnRan = [](void* self, const char*, int, const char* text) {
            auto& engine = *static_cast<BenchEngine*>(self);
            std::lock_guard lk(engine.mu_);
            engine.reply_ = text ? text : "null";
            engine.cv_.notify_all();
        };
        notes_.OnProductEvent = [](void* self, const char* name, const char*) {
            if (std::strcmp(name, "FileScan.OnAccess.Malware") == 0) static_cast<BenchEngine*>(self)->on_detection_();
        };
        if (instance_->Register(instance_, &notes_, this) != EPSDK_OK) throw std::runtime_error("Register failed");
    }

    // Runs a one-call batch and answers the call's output; throws when it fails or gets no reply.
    nlohmann::json call(const std::string& category, const std::string& method, const nlohmann::json& input) {
        const nlohmann::json batch = {
            {"data", {{category, nlohmann::json::array({{{"@name", method}, {"input", input}}})}}}, {"type", "epsdk"}};
        std::unique_lock lk(mu_);
        reply_.reset();
        lk.unlock();
        if (instance_->Run(instance_, batch.dump().c_str(), "BENCH") != EPSDK_OK) throw std::runtime_error("refused");
        lk.lock();
        if (!cv_.wait_for(lk, std::chrono::seconds(120), [&] { return reply_.has_value(); })) {
            throw std::runtime_error(method + " got no reply");
        }
        const nlohmann::json reply = zelk::parse_json(*reply_);
        if (reply["response"]["data"][category][0]["error"] != 0) throw std::runtime_error(method + " failed");
        return reply["response"]["data"][category][0].value("output", nlohmann::json());
    }

    // On-access scanning on, with a profile that quarantines what is infected.
    void quarantine_on_access() {
        const nlohmann::json profile = {
            {"profileName", "zelk"}, {"firstActionForInfected", 7}, {"secondActionForInfected", 7},
            {"firstActionForSuspicious", 1}, {"secondActionForSuspicious", 1},
            {"disableActionsFor", nlohmann::json::object()}, {"enableArchiveSizeLimit", false},
            {"enableFileSizeLimit", false}, {"maxArchiveScanDepth", 4}, {"maxArchiveSize", 0u}, {"maxFileSize", 0u},
            {"scanAdware", true}, {"scanApplications", true}, {"scanArchives", true}, {"scanDialers", true},
            {"scanKeyLoggers", true}, {"scanPUA", true}, {"scanPacked", true}, {"scanSpyware", true}};
        call("FileScan.OnAccess", "AddProfile", {{"profile", profile}});
        call("FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "zelk"}});
        call("FileScan.OnAccess", "SetEnabled", {{"status", true}});
    }

    nlohmann::json list(std::uint64_t count) {
        return call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", count}});
    }
    std::uint64_t total() { return list(1)["totalCount"]; }

private:
    std::filesystem::path lib_dir_;
    std::function<void()> on_detection_;
    void* handle_ = nullptr;
    EPSDK_Instance* instance_ = nullptr;
    EPSDK_Notifications notes_{};
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> reply_;
};

}  // namespace zelk::bench
