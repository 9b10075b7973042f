// Loads the stand-in engine library given as its argument, quarantines whatever lands in the folders its
// configuration watches, says "ready" on stdout once on-access scanning is on and then "detected" for every
// detection (with its quarantine item), until it is killed. The quarantine's crash test kills it at random moments.
#include "engine/epsdk_api.h"
#include "engine/standin/testing/standin_fixture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

using zelk::standin::testing::batch_text;
using zelk::standin::testing::sample_profile;

// Each finished batch's context is filed under one of the two sets, both guarded by mu. Entries
// are never removed, so a context has to be unique within the process; a reused one would end the
// next wait at once with the old outcome.
struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> ok;
    std::set<std::string> failed;
};

// Goes straight to the descriptor, because a line held in a stdio buffer would be lost when the
// process is killed. The caller supplies the newline.
void say(const char* line) {
    const std::size_t n = std::strlen(line);
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line, n);
}

// Turns the asynchronous Run into a blocking step: OnRan files the context, and this wakes to see
// which set it is in. A refused batch, a failed reply and 30 seconds of silence all give false.
bool call(EPSDK_Instance* inst, Replies& replies, const std::string& context, const std::string& category,
          const std::string& method, const nlohmann::json& input) {
    if (inst->Run(inst, batch_text(category, method, input).c_str(), context.c_str()) != EPSDK_OK) return false;
    std::unique_lock lk(replies.mu);
    // The predicate is tested before the first sleep, so a reply that arrives between Run and the
    // lock is still seen.
    replies.cv.wait_for(lk, std::chrono::seconds(30),
                        [&] { return replies.ok.count(context) != 0 || replies.failed.count(context) != 0; });
    return replies.ok.count(context) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    auto get = reinterpret_cast<EPSDK_GetInstanceFn>(::dlsym(lib, EPSDK_GET_INSTANCE_SYMBOL));
    EPSDK_Instance* inst = nullptr;
    if (get == nullptr || get(&inst, 0) != EPSDK_OK) return 1;

    // Static storage lets the lambdas below use it without a capture, which they need to convert
    // to plain function pointers.
    static Replies replies;
    EPSDK_Notifications notes{};
    notes.OnRan = [](void*, const char* context, int result, const char* json) {
        if (context == nullptr) return;
        bool ok = false;
        if (result == EPSDK_OK && json != nullptr) {
            // With exceptions turned off, malformed JSON gives a discarded value instead of
            // throwing out of the callback into the engine.
            const auto reply = nlohmann::json::parse(json, nullptr, false);
            ok = !reply.is_discarded();
        }
        std::lock_guard lk(replies.mu);
        (ok ? replies.ok : replies.failed).insert(context);
        replies.cv.notify_all();
    };
    notes.OnProductEvent = [](void*, const char* name, const char* json) {
        if (std::strcmp(name, "FileScan.OnAccess.Malware") != 0) return;
        const auto event = nlohmann::json::parse(json, nullptr, false);
        // An event without a quarid still prints its line, with nothing after the space.
        const std::string line = "detected " + (event.is_object() ? event.value("quarid", std::string()) : "") + "\n";
        say(line.c_str());
    };
    if (inst->Register(inst, &notes, nullptr) != EPSDK_OK) return 1;
    // The || chain stops at the first failure, so scanning is switched on only after the profile
    // was added and selected.
    if (!call(inst, replies, "1", "FileScan.OnAccess", "AddProfile", {{"profile", sample_profile(7, 7, false)}}) ||
        !call(inst, replies, "2", "FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "zelk"}}) ||
        !call(inst, replies, "3", "FileScan.OnAccess", "SetEnabled", {{"status", true}})) {
        return 1;
    }
    say("ready\n");
    // pause returns after a handled signal, hence the loop. Never leaving main keeps the library
    // loaded and the callbacks valid.
    for (;;) ::pause();
}
