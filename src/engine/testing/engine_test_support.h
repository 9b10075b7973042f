#pragma once

// A driver whose engine is a private copy of the stand-in library, installed at the library path below a
// temporary root, with the stand-in's test controls at hand.

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "engine/epsdk_wrapper.h"
#include "engine/standin/standin_controls.h"
#include "os/main_queue.h"
#include "core/testing/eventually.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::engine_testing {

using zelk::testing::kWaitLimit;

// Short waits; the load step's waits are counted instead of slept.
EPSDKWrapperOptions fast_options(std::atomic<int>* load_waits = nullptr);

struct ProductEvent {
    std::string name;
    std::string json;
};

std::string eicar();

class EngineBed {
public:
    enum class Library { StandIn, MissingEntry, NotALibrary, None };

    explicit EngineBed(EPSDKWrapperOptions options = fast_options(), Library library = Library::StandIn);
    ~EngineBed();

    // Loads and registers; fails the test when that does not succeed.
    void load();

    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path watched() const { return root_.path() / "watched"; }
    std::filesystem::path quarantine_dir() const { return root_.path() / "quarantine"; }
    std::filesystem::path library_dir() const;

    EPSDKWrapper& driver() { return *driver_; }
    std::shared_ptr<EPSDKWrapper>& driver_ptr() { return driver_; }
    // Drops the driver and waits until it is destroyed.
    void release_driver();
    zelk::testing::LogCapture& logs() { return logs_; }
    os::MainQueue& main_queue() { return main_queue_; }

    // Stand-in controls (the library must be loaded).
    void fail_method(const char* method, int count);
    void delay_reply(int ms);
    void drop_reply(int count);
    void override_reply(const char* json);
    void refuse_run(bool refuse);
    long call_count(const char* method);
    std::string last_batch();
    nlohmann::json engine_state();
    int inject_unsolicited_reply(const char* json);
    int inject_event(const char* name, const char* json);

    std::optional<ProductEvent> wait_event(const std::string& name);
    // Waits until a log line equal to `text` (or containing it) was captured.
    bool wait_log(const std::string& text);
    bool wait_log_substring(const std::string& text);
    // Index of the first captured line containing `text`, or -1.
    long log_index(const std::string& text);

    // Opens the library copy before the driver does, so that controls can be set for the load step.
    void preload();

private:
    void* library();
    template <class F>
    F sym(const char* name);

    zelk::testing::LogCapture logs_;  // first: the driver looks its logger up when it is built
    zelk::testing::TempRoot root_;
    os::MainQueue main_queue_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ProductEvent> events_;
    std::shared_ptr<EPSDKWrapper> driver_;
    // Ready once the driver is fully destroyed, wherever its last holder let go of it.
    std::future<void> driver_gone_;
};

// A completion of enable_on_access that tests can wait for.
class EnableResult {
public:
    std::function<void(bool)> callback();
    std::optional<bool> wait();
    std::thread::id thread();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<bool> value_;
    std::thread::id thread_;
};

}  // namespace zelk::engine_testing
