#pragma once

// Loads a private copy of the stand-in engine library (with its own configuration beside it)
// and records what its callbacks deliver.

#include "core/testing/temp_root.h"
#include "engine/epsdk_api.h"
#include "engine/standin/standin_controls.h"
#include "core/testing/eventually.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::standin::testing {

using zelk::testing::kWaitLimit;

struct Reply {
    std::optional<std::string> context;
    int result = 0;
    std::optional<std::string> json;
    std::thread::id thread;
};

struct Event {
    std::string name;
    std::string json;
    std::thread::id thread;
};

// A notification record whose callbacks store what arrives.
class Recorder {
public:
    Recorder();
    const EPSDK_Notifications* notifications() const { return &notes_; }

    std::optional<Reply> wait_reply(const std::string& context);
    std::optional<Reply> wait_unsolicited_reply();
    std::optional<Event> wait_event(const std::string& name, size_t index = 0);
    std::vector<Event> events();
    size_t reply_count();

    // Called from the engine threads.
    void on_ran(const char* context, int result, const char* json);
    void on_event(const char* name, const char* json);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> replies;
    std::vector<Event> event_list;

private:
    EPSDK_Notifications notes_{};
};

// The text of a one-call batch, written as the daemon writes it (compact, members sorted).
std::string batch_text(const std::string& category, const std::string& method, const nlohmann::json& input);
std::string eicar();

class Engine {
public:
    // `config` is written as "standin.json" beside the copy; members left out take these defaults:
    // watch [<root>/watched], quarantine_dir <root>/quarantine.
    explicit Engine(nlohmann::json config = nlohmann::json::object(), bool register_now = true);
    ~Engine();

    std::filesystem::path root() const { return tmp_.path(); }
    std::filesystem::path watched() const { return tmp_.path() / "watched"; }
    std::filesystem::path quarantine_dir() const { return tmp_.path() / "quarantine"; }

    template <class F>
    F sym(const char* name) {
        return reinterpret_cast<F>(dlsym_checked(name));
    }
    void* dlsym_checked(const char* name);

    int get_instance();
    void release_instance();
    EPSDK_Instance* instance() { return instance_; }
    Recorder& recorder() { return recorder_; }

    // Runs a one-call batch and waits for its reply; nullopt when none arrived within the cap.
    std::optional<nlohmann::json> call(const std::string& category, const std::string& method,
                                       const nlohmann::json& input, int* result = nullptr);
    // The "error" of the first method result of a reply (-100 when there is none).
    int call_error(const std::string& category, const std::string& method, const nlohmann::json& input);
    int run_raw(const std::string& batch, const std::string& context);
    nlohmann::json state();

    // Applies a profile named "zelk" whose infected actions are given; report_only sets
    // disableActionsFor infected/suspicious to ["local"].
    void apply_profile(int first, int second, bool report_only = false);
    void enable_on_access();

private:
    zelk::testing::TempDir tmp_;
    void* handle_ = nullptr;
    EPSDK_Instance* instance_ = nullptr;
    Recorder recorder_;
    int next_context_ = 0;
};

nlohmann::json sample_profile(int first, int second, bool report_only);

}  // namespace zelk::standin::testing
