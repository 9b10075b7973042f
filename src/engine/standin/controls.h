#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::standin {

// Process-wide knobs set through the exported test controls; read by every instance.
struct Controls {
    std::mutex mu;
    std::map<std::string, int> fail;  // method -> calls still to fail (-1: every call)
    int delay_ms = 0;
    int drop = 0;
    bool refuse = false;
    std::optional<std::optional<std::string>> override_reply;  // one-shot; inner nullopt = null text
    std::map<std::string, long> counts;
    std::string last_batch;

    void count(const std::string& name) {
        std::lock_guard lk(mu);
        ++counts[name];
    }
    // True when the next call of `name` is to fail (and uses up one of the failures).
    bool consume_failure(const std::string& name) {
        std::lock_guard lk(mu);
        auto it = fail.find(name);
        if (it == fail.end() || it->second == 0) return false;
        if (it->second > 0) --it->second;
        return true;
    }

    void reset() {
        std::lock_guard lk(mu);
        fail.clear();
        delay_ms = 0;
        drop = 0;
        refuse = false;
        override_reply.reset();
        counts.clear();
        last_batch.clear();
    }
};

Controls& controls();

// A step of a restore (Quarantine::on_restore_step) where a test of the whole daemon stops it or holds it, told by
// the process's environment, since such a test cannot call into the daemon: at the step named by
// "EPSDK_STANDIN_KILL_AT" the process kills itself (SIGKILL, as a crash or a power cut would end it); at the one
// named by "EPSDK_STANDIN_HOLD_AT" it creates the file named by "EPSDK_STANDIN_HOLD_FILE" and waits, at most two
// minutes, until the test removes it.
void at_restore_step(const char* step);

}  // namespace zelk::standin
