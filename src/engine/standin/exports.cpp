// Entry points of the stand-in engine library and its test controls.
#include "engine/epsdk_api.h"
#include "engine/standin/controls.h"
#include "engine/standin/engine.h"
#include "engine/standin/standin_controls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

// C linkage keeps the names unmangled for a lookup by name, and default visibility exports them
// even when the library is built with hidden symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace zelk::standin {

Controls& controls() {
    static Controls c;
    return c;
}

// Lets a test stop the process at a named step. The kill is checked first and cannot be caught, so
// no destructor or exit handler runs. The hold needs both of its variables and blocks the calling
// thread.
void at_restore_step(const char* step) {
    const char* kill_at = std::getenv("EPSDK_STANDIN_KILL_AT");
    if (kill_at != nullptr && std::strcmp(kill_at, step) == 0) ::raise(SIGKILL);
    const char* hold_at = std::getenv("EPSDK_STANDIN_HOLD_AT");
    const char* hold_file = std::getenv("EPSDK_STANDIN_HOLD_FILE");
    if (hold_at == nullptr || hold_file == nullptr || std::strcmp(hold_at, step) != 0) return;
    // O_EXCL makes the file's creation the signal that the step was reached. If the file already
    // exists, the open fails and the step goes on without waiting.
    const int fd = ::open(hold_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat st {};
    // The wait ends when the test removes the file, or after two minutes, so a test that died
    // cannot hold the process forever.
    while (::lstat(hold_file, &st) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// The caller's handle points at the instance inside the box, and its internal field points back at
// the box; engine_of relies on this to find the engine.
struct Box {
    EPSDK_Instance instance{};
    std::shared_ptr<Engine> engine;
};

std::mutex& live_mu() {
    static std::mutex m;
    return m;
}
// Guarded by live_mu. The references are weak, so the list does not keep a released engine alive.
// New engines are added at the back.
std::vector<std::weak_ptr<Engine>>& live() {
    static std::vector<std::weak_ptr<Engine>> v;
    return v;
}

// Hands out owning references, so callers can use the engines without holding the lock, and an
// engine released meanwhile is not destroyed under them.
std::vector<std::shared_ptr<Engine>> live_engines() {
    std::lock_guard lk(live_mu());
    std::vector<std::shared_ptr<Engine>> out;
    for (const auto& w : live()) {
        if (auto e = w.lock()) out.push_back(std::move(e));
    }
    return out;
}

Engine* engine_of(EPSDK_Instance* instance) {
    if (instance == nullptr || instance->internal == nullptr) return nullptr;
    return static_cast<Box*>(instance->internal)->engine.get();
}

int op_reserved(EPSDK_Instance*) { return EPSDK_E_NOT_SUPPORTED; }

int op_run(EPSDK_Instance* instance, const char* batch, const char* context) {
    Engine* e = engine_of(instance);
    return e ? e->run(batch, context) : EPSDK_E_INVALID_ARGUMENT;
}

int op_register(EPSDK_Instance* instance, const EPSDK_Notifications* notifications, void* context) {
    Engine* e = engine_of(instance);
    return e ? e->register_notifications(notifications, context) : EPSDK_E_INVALID_ARGUMENT;
}

int op_unregister(EPSDK_Instance* instance, void*) {
    controls().count("Unregister");
    Engine* e = engine_of(instance);
    return e ? e->unregister_notifications() : EPSDK_E_INVALID_ARGUMENT;
}

// Returns the full length without the terminator, even when the text was cut. Ten characters into
// a buffer of 4 give three characters and a terminator, and the result is 10. A null buffer just
// asks for the length.
size_t copy_out(const std::string& text, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

}  // namespace
}  // namespace zelk::standin

using namespace zelk::standin;

// Builds the engine and its handle. Once the arguments are accepted, every failure leaves *out
// null, and exceptions become EPSDK_E_FAILED because they must not cross the C interface.
STANDIN_EXPORT int EPSDK_GetInstance(EPSDK_Instance** out, int flags) {
    controls().count("GetInstance");
    if (out == nullptr || flags != 0) return EPSDK_E_INVALID_ARGUMENT;
    *out = nullptr;
    if (controls().consume_failure("GetInstance")) return EPSDK_E_FAILED;
    try {
        Config config;
        std::string error;
        if (!load_config(library_dir(), config, error)) return EPSDK_E_FAILED;
        // Owned here until the handle is given out, so an exception on the way frees the box and
        // its engine.
        auto box = std::make_unique<Box>();
        box->engine = Engine::create(std::move(config));
        box->instance.version = 1;
        box->instance.internal = box.get();
        box->instance.Reserved = op_reserved;
        box->instance.Run = op_run;
        box->instance.Register = op_register;
        box->instance.Unregister = op_unregister;
        {
            std::lock_guard lk(live_mu());
            std::erase_if(live(), [](const auto& w) { return w.expired(); });
            live().push_back(box->engine);
        }
        *out = &box.release()->instance;
        return EPSDK_OK;
    } catch (...) {
        return EPSDK_E_FAILED;
    }
}

STANDIN_EXPORT void EPSDK_ReleaseInstance(EPSDK_Instance* instance) {
    controls().count("ReleaseInstance");
    if (instance == nullptr || instance->internal == nullptr) return;
    // Takes back the ownership that EPSDK_GetInstance gave away; the handle is invalid once this
    // function returns.
    std::unique_ptr<Box> box(static_cast<Box*>(instance->internal));
    // Runs before live_mu is taken, so other users of the list do not wait for the shutdown.
    box->engine->shutdown();
    std::lock_guard lk(live_mu());
    std::erase_if(live(), [&](const auto& w) { return w.expired() || w.lock() == box->engine; });
}

// Returns how many engines the event was posted to; engines without a registration are passed
// over.
STANDIN_EXPORT int standin_inject_event(const char* name, const char* json) {
    if (name == nullptr || json == nullptr) return 0;
    int n = 0;
    for (auto& e : live_engines()) {
        if (!e->registered()) continue;
        e->post_event(name, json);
        ++n;
    }
    return n;
}

STANDIN_EXPORT int standin_inject_unsolicited_reply(const char* json) {
    if (json == nullptr) return 0;
    int n = 0;
    for (auto& e : live_engines()) {
        if (!e->registered()) continue;
        e->post_unsolicited_reply(json);
        ++n;
    }
    return n;
}

STANDIN_EXPORT void standin_fail_method(const char* method, int count) {
    if (method == nullptr) return;
    auto& c = controls();
    std::lock_guard lk(c.mu);
    // Zero removes the entry; any other count replaces the one set before rather than adding to
    // it.
    if (count == 0) {
        c.fail.erase(method);
    } else {
        c.fail[method] = count;
    }
}

STANDIN_EXPORT void standin_delay_reply(int milliseconds) {
    auto& c = controls();
    std::lock_guard lk(c.mu);
    c.delay_ms = milliseconds > 0 ? milliseconds : 0;
}

STANDIN_EXPORT void standin_drop_reply(int count) {
    auto& c = controls();
    std::lock_guard lk(c.mu);
    c.drop = count > 0 ? count : 0;
}

STANDIN_EXPORT void standin_override_reply(const char* json) {
    auto& c = controls();
    std::lock_guard lk(c.mu);
    // A null pointer clears the override, whereas an empty string is kept as an override of its
    // own.
    c.override_reply = json ? std::optional<std::string>(json) : std::optional<std::string>();
}

STANDIN_EXPORT void standin_refuse_run(int refuse) {
    auto& c = controls();
    std::lock_guard lk(c.mu);
    c.refuse = refuse != 0;
}

STANDIN_EXPORT long standin_call_count(const char* method) {
    if (method == nullptr) return 0;
    auto& c = controls();
    std::lock_guard lk(c.mu);
    auto it = c.counts.find(method);
    return it == c.counts.end() ? 0 : it->second;
}

STANDIN_EXPORT size_t standin_last_batch(char* buffer, size_t size) {
    auto& c = controls();
    std::string copy;
    {
        std::lock_guard lk(c.mu);
        // Copied under the lock, so the caller's buffer is written after it has been released.
        copy = c.last_batch;
    }
    return copy_out(copy, buffer, size);
}

STANDIN_EXPORT size_t standin_state(char* buffer, size_t size) {
    auto engines = live_engines();
    // Without a live engine the text is "null", which is still valid JSON; otherwise the most
    // recently created engine answers.
    return copy_out(engines.empty() ? std::string("null") : engines.back()->state_json(), buffer, size);
}

STANDIN_EXPORT int standin_run_on_demand_scan(const char* folder) {
    if (folder == nullptr) return -1;
    auto engines = live_engines();
    // Searches from the newest engine back to the first one registered and scans on the caller's
    // thread. The result is -1 both when there is no such engine and when the folder cannot be
    // opened.
    for (auto it = engines.rbegin(); it != engines.rend(); ++it) {
        if ((*it)->registered()) return (*it)->on_demand_scan(folder);
    }
    return -1;
}

STANDIN_EXPORT void standin_reset(void) { controls().reset(); }
