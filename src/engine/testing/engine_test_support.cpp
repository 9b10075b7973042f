/*
 * Gives tests a driver that works against a library copied into a temporary root, and lets them
 * steer that library while it runs. The constructor lays out folders, library and configuration
 * before it builds the driver. load() or preload() must bring the library into the process before
 * a control is used, because controls are looked up by symbol name in the loaded copy. Product
 * events arrive through a handler that stores them under a mutex and wakes the waiting calls. At
 * the end the driver is dropped first and its destruction awaited.
 */
#include "engine/testing/engine_test_support.h"

#include "engine/epsdk_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace zelk::engine_testing {

namespace fs = std::filesystem;

EPSDKWrapperOptions fast_options(std::atomic<int>* load_waits) {
    EPSDKWrapperOptions o;
    o.command_timeout = std::chrono::seconds(10);
    o.exclusions_timeout = std::chrono::seconds(10);
    o.enable_retry_wait = std::chrono::milliseconds(10);
    o.library_check_wait = std::chrono::milliseconds(5000);
    o.sleep = [load_waits](std::chrono::milliseconds) {
        // Counts instead of sleeping. The counter is held by pointer, so it must outlive every
        // driver built with these options.
        if (load_waits != nullptr) ++*load_waits;
    };
    // EngineBed's copy of the library is created by the user running the tests, so that user is
    // the owner to accept.
    o.trusted_library_owner = ::getuid();
    return o;
}

std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR").append("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

EngineBed::EngineBed(EPSDKWrapperOptions options, Library library) {
    fs::create_directories(watched());
    const fs::path lib = epsdk_library_path();
    fs::create_directories(lib.parent_path());
    switch (library) {
        case Library::StandIn:
            fs::copy_file(ZELK_EPSDK_STANDIN_PATH, lib);
            break;
        case Library::MissingEntry:
            fs::copy_file(ZELK_EPSDK_MISSING_ENTRY_PATH, lib);
            break;
        case Library::NotALibrary:
            fs::copy_file(ZELK_EPSDK_NOT_A_LIBRARY_PATH, lib);
            break;
        case Library::None:
            break;
    }
    // Whatever the umask, the library and its folders are writable by their owner only.
    if (fs::exists(lib)) fs::permissions(lib, fs::perms(0755));
    // Stops only at the parent of root(), so root() itself is set too. The library path must lie
    // below root(), or the loop would never meet its end.
    for (fs::path dir = lib.parent_path(); dir != root().parent_path(); dir = dir.parent_path()) {
        fs::permissions(dir, fs::perms(0755));
    }
    const nlohmann::json config = {{"watch", {watched().string()}}, {"quarantine_dir", quarantine_dir().string()}};
    std::ofstream(lib.parent_path() / "standin.json") << config.dump();

    // The handler is among the last members the driver destroys.
    struct Sentinel {
        // Fulfilled when the last copy of the handler goes: once this constructor has returned,
        // only the handler still holds the sentinel.
        std::promise<void> gone;
        ~Sentinel() { gone.set_value(); }
    };
    auto sentinel = std::make_shared<Sentinel>();
    driver_gone_ = sentinel->gone.get_future();
    driver_ = EPSDKWrapper::create(
        (root() / "data").string(), (root() / "data/prod").string(), "https://127.0.0.1:1",
        [this, sentinel](const std::string& name, const std::string& json) {
            std::lock_guard lk(mu_);
            events_.push_back(ProductEvent{name, json});
            cv_.notify_all();
        },
        main_queue_, std::move(options));
}

EngineBed::~EngineBed() {
    // The driver goes first: it unregisters, so no callback reaches this object afterwards.
    release_driver();
}

void EngineBed::release_driver() {
    // A block still on its command queue may hold it a little longer, and hand it to the main queue.
    driver_.reset();
    // The future is only polled, not consumed with get(), so a second call (the destructor's,
    // after a test released the driver itself) finds it ready and returns at once.
    const bool gone = zelk::testing::eventually([&] {
        if (driver_gone_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        main_queue_.run_one(std::chrono::milliseconds(5));  // the last holder may have handed it there
        return false;
    });
    if (!gone) ADD_FAILURE() << "the driver was not released";
}

fs::path EngineBed::library_dir() const { return epsdk_library_path().parent_path(); }

void EngineBed::load() {
    // ASSERT leaves only this function: after a failure the calling test goes on unless it checks
    // for that itself.
    auto error = driver_->load_and_register();
    ASSERT_FALSE(error.has_value()) << error->localized_description;
    ASSERT_TRUE(driver_->is_registered());
}

void* EngineBed::library() {
    // The driver opened the library; this only finds it.
    void* handle = ::dlopen(fs::canonical(epsdk_library_path()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << "the engine library is not loaded";
    return handle;
}

template <class F>
F EngineBed::sym(const char* name) {
    void* handle = library();
    void* p = handle != nullptr ? ::dlsym(handle, name) : nullptr;
    // A missing control is reported by name instead of being called through null. F is not checked
    // against the symbol's real type, so the two must match.
    if (p == nullptr) throw std::runtime_error(std::string("missing stand-in control ") + name);
    return reinterpret_cast<F>(p);
}

void EngineBed::fail_method(const char* method, int count) { sym<standin_fail_method_fn>("standin_fail_method")(method, count); }
void EngineBed::delay_reply(int ms) { sym<standin_delay_reply_fn>("standin_delay_reply")(ms); }
void EngineBed::drop_reply(int count) { sym<standin_drop_reply_fn>("standin_drop_reply")(count); }
void EngineBed::override_reply(const char* json) { sym<standin_override_reply_fn>("standin_override_reply")(json); }
void EngineBed::refuse_run(bool refuse) { sym<standin_refuse_run_fn>("standin_refuse_run")(refuse ? 1 : 0); }
long EngineBed::call_count(const char* method) { return sym<standin_call_count_fn>("standin_call_count")(method); }
int EngineBed::inject_unsolicited_reply(const char* json) {
    return sym<standin_inject_unsolicited_reply_fn>("standin_inject_unsolicited_reply")(json);
}

int EngineBed::inject_event(const char* name, const char* json) {
    return sym<standin_inject_event_fn>("standin_inject_event")(name, json);
}

std::string EngineBed::last_batch() {
    return standin_read_text(sym<standin_last_batch_fn>("standin_last_batch"));
}

nlohmann::json EngineBed::engine_state() {
    return nlohmann::json::parse(standin_read_text(sym<standin_state_fn>("standin_state")));
}

std::optional<ProductEvent> EngineBed::wait_event(const std::string& name) {
    std::unique_lock lk(mu_);
    std::optional<ProductEvent> found;
    // Events stay in the list, so one that came before this call counts too, and repeated calls
    // for a name return its first event again. The result is nullopt after kWaitLimit.
    cv_.wait_for(lk, kWaitLimit, [&] {
        for (const auto& e : events_) {
            if (e.name == name) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool EngineBed::wait_log_substring(const std::string& text) { return logs_.wait_for_substring(text); }

long EngineBed::log_index(const std::string& text) {
    const auto messages = logs_.messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

void EngineBed::preload() {
    // RTLD_NODELETE keeps the copy and its globals in the process even after the last dlclose, so
    // what a control has set is not lost by unloading.
    void* handle = ::dlopen(fs::canonical(epsdk_library_path()).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle, nullptr) << ::dlerror();
}

std::function<void(bool)> EnableResult::callback() {
    // Captures this, so the object must outlive the callback. A second completion would overwrite
    // the first.
    return [this](bool ok) {
        std::lock_guard lk(mu_);
        value_ = ok;
        thread_ = std::this_thread::get_id();
        cv_.notify_all();
    };
}

std::optional<bool> EnableResult::wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWaitLimit, [&] { return value_.has_value(); });
    return value_;
}

std::thread::id EnableResult::thread() {
    // Before the callback has run this is the default id, which belongs to no thread, so call
    // wait() first.
    std::lock_guard lk(mu_);
    return thread_;
}

bool EngineBed::wait_log(const std::string& text) { return logs_.wait_for(text); }

}  // namespace zelk::engine_testing
