#include "engine/standin/testing/standin_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

namespace zelk::standin::testing {

namespace fs = std::filesystem;

// The callbacks are captureless, so the recorder travels as the ctx pointer given to Register.
// That pointer has to be this Recorder, and it has to stay valid for as long as the engine may
// call back.
Recorder::Recorder() {
    notes_.size = 0;
    notes_.OnRan = [](void* ctx, const char* batch_ctx, int result, const char* json) {
        static_cast<Recorder*>(ctx)->on_ran(batch_ctx, result, json);
    };
    notes_.OnProductEvent = [](void* ctx, const char* name, const char* json) {
        static_cast<Recorder*>(ctx)->on_event(name, json);
    };
}

// Null pointers become nullopt, which keeps a missing context or body distinct from an empty
// string. The thread id is that of the delivering thread, so a test can compare it with its own.
void Recorder::on_ran(const char* context, int result, const char* json) {
    std::lock_guard lk(mu);
    replies.push_back(Reply{context ? std::optional<std::string>(context) : std::nullopt, result,
                            json ? std::optional<std::string>(json) : std::nullopt, std::this_thread::get_id()});
    cv.notify_all();
}

void Recorder::on_event(const char* name, const char* json) {
    std::lock_guard lk(mu);
    event_list.push_back(Event{name, json, std::this_thread::get_id()});
    cv.notify_all();
}

// Returns a copy, since the list may grow and move once the lock is dropped. Replies are not
// consumed: asking again for the same context gives the same first match. nullopt means kWaitLimit
// ran out.
std::optional<Reply> Recorder::wait_reply(const std::string& context) {
    std::unique_lock lk(mu);
    std::optional<Reply> found;
    cv.wait_for(lk, kWaitLimit, [&] {
        for (const auto& r : replies) {
            if (r.context == context) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// A reply counts as unsolicited when the engine passed a null context. Repeated calls return the
// same earliest one.
std::optional<Reply> Recorder::wait_unsolicited_reply() {
    std::unique_lock lk(mu);
    std::optional<Reply> found;
    cv.wait_for(lk, kWaitLimit, [&] {
        for (const auto& r : replies) {
            if (!r.context) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The index is zero-based and counts only events of this name. With A, B, A recorded, index 1 of A
// skips B and returns the third event.
std::optional<Event> Recorder::wait_event(const std::string& name, size_t index) {
    std::unique_lock lk(mu);
    std::optional<Event> found;
    cv.wait_for(lk, kWaitLimit, [&] {
        // Reset on every wake-up because the whole list is scanned again; a count kept across
        // wake-ups would include earlier events twice.
        size_t seen = 0;
        for (const auto& e : event_list) {
            if (e.name == name && seen++ == index) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<Event> Recorder::events() {
    std::lock_guard lk(mu);
    return event_list;
}

size_t Recorder::reply_count() {
    std::lock_guard lk(mu);
    return replies.size();
}

// Wraps one method call in the batch envelope, for example
// {"data":{"FileScan.OnAccess":[{"@name":"SetEnabled","input":{"status":true}}]},"type":"epsdk"}.
// The explicit array call keeps the single method inside a list.
std::string batch_text(const std::string& category, const std::string& method, const nlohmann::json& input) {
    nlohmann::json call = {{"@name", method}, {"input", input}};
    nlohmann::json b = {{"data", {{category, nlohmann::json::array({call})}}}, {"type", "epsdk"}};
    return b.dump();
}

// Joined at run time so that this source does not hold the whole antivirus test string in one
// piece, which a scanner could flag.
std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR").append("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

nlohmann::json sample_profile(int first, int second, bool report_only) {
    // Starts as an explicit empty object, because a default json value would be written as null.
    nlohmann::json off = nlohmann::json::object();
    if (report_only) off = {{"infected", {"local"}}, {"suspicious", {"local"}}};
    return {{"profileName", "zelk"},
            {"firstActionForInfected", first},
            {"secondActionForInfected", second},
            {"firstActionForSuspicious", 1},
            {"secondActionForSuspicious", 1},
            {"disableActionsFor", off},
            {"enableArchiveSizeLimit", false},
            {"enableFileSizeLimit", false},
            {"maxArchiveScanDepth", 44},
            {"maxArchiveSize", 0u},
            {"maxFileSize", 0u},
            {"scanAdware", true},
            {"scanApplications", true},
            {"scanArchives", true},
            {"scanDialers", true},
            {"scanKeyLoggers", true},
            {"scanPUA", true},
            {"scanPacked", true},
            {"scanSpyware", true}};
}

Engine::Engine(nlohmann::json config, bool register_now) {
    const fs::path lib_dir = tmp_.path() / "lib";
    fs::create_directories(lib_dir);
    fs::create_directories(watched());
    fs::copy_file(ZELK_EPSDK_STANDIN_PATH, lib_dir / "epsdk.so");
    // Settings supplied by the test win; only absent keys are filled in. The braces make watch a
    // list with one folder.
    if (!config.contains("watch")) config["watch"] = {watched().string()};
    if (!config.contains("quarantine_dir")) config["quarantine_dir"] = quarantine_dir().string();
    // The temporary stream is closed at the end of this statement, so the configuration is
    // completely written before the library is loaded.
    std::ofstream(lib_dir / "standin.json") << config.dump();
    // A private copy is a library of its own: its controls and instances are this test's only.
    handle_ = dlopen((lib_dir / "epsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    // EXPECT records a failure and carries on, so the handle and the instance are each tested
    // again before use.
    if (register_now && handle_) {
        EXPECT_EQ(get_instance(), EPSDK_OK);
        if (instance_) {
            EXPECT_EQ(instance_->Register(instance_, recorder_.notifications(), &recorder_), EPSDK_OK);
        }
    }
}

// The release function lives in the library, so the instance has to go before dlclose.
Engine::~Engine() {
    release_instance();
    if (handle_) dlclose(handle_);
}

void* Engine::dlsym_checked(const char* name) {
    void* p = handle_ ? dlsym(handle_, name) : nullptr;
    EXPECT_NE(p, nullptr) << name;
    return p;
}

int Engine::get_instance() {
    auto get = sym<EPSDK_GetInstanceFn>(EPSDK_GET_INSTANCE_SYMBOL);
    return get ? get(&instance_, 0) : -1;
}

// Clearing the pointer makes a second call do nothing, so a test may release early and the
// destructor will not release again.
void Engine::release_instance() {
    if (!instance_) return;
    auto release = sym<EPSDK_ReleaseInstanceFn>(EPSDK_RELEASE_INSTANCE_SYMBOL);
    if (release) release(instance_);
    instance_ = nullptr;
}

// Sends the text unchanged and returns only Run's immediate result; the reply arrives through the
// recorder. instance_ must already be set.
int Engine::run_raw(const std::string& batch, const std::string& context) {
    return instance_->Run(instance_, batch.c_str(), context.c_str());
}

// The growing counter gives each call its own context, so wait_reply cannot pick up an older
// answer. nullopt covers a refused batch, a timeout and a reply without JSON; result is written
// only when a body came back.
std::optional<nlohmann::json> Engine::call(const std::string& category, const std::string& method,
                                           const nlohmann::json& input, int* result) {
    const std::string context = "CTX-" + std::to_string(++next_context_);
    if (run_raw(batch_text(category, method, input), context) != EPSDK_OK) return std::nullopt;
    auto reply = recorder_.wait_reply(context);
    if (!reply || !reply->json) return std::nullopt;
    if (result) *result = reply->result;
    return nlohmann::json::parse(*reply->json);
}

// Reads the error of the first result, as batch_text sends a single method. -100 means there was
// no usable reply or no result list for the category.
int Engine::call_error(const std::string& category, const std::string& method, const nlohmann::json& input) {
    auto reply = call(category, method, input);
    if (!reply) return -100;
    // Indexing a missing key here inserts null instead of failing, so an absent category ends up
    // in the is_array check below.
    const auto& results = (*reply)["response"]["data"][category];
    if (!results.is_array() || results.empty()) return -100;
    EXPECT_EQ(results[0]["@name"], method);
    return results[0]["error"].get<int>();
}

nlohmann::json Engine::state() {
    return nlohmann::json::parse(standin_read_text(sym<standin_state_fn>("standin_state")));
}

// A failed ASSERT leaves only this helper, so the profile is not selected if adding it failed, but
// the calling test goes on.
void Engine::apply_profile(int first, int second, bool report_only) {
    ASSERT_EQ(call_error("FileScan.OnAccess", "AddProfile", {{"profile", sample_profile(first, second, report_only)}}), 0);
    ASSERT_EQ(call_error("FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "zelk"}}), 0);
}

void Engine::enable_on_access() {
    ASSERT_EQ(call_error("FileScan.OnAccess", "SetEnabled", {{"status", true}}), 0);
}

}  // namespace zelk::standin::testing
