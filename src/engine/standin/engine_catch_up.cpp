// Catching up at the start of on-access scanning: files changed while nobody watched (the daemon down, killed in
// the middle of a burst) are scanned as if they had just been closed.
#include "engine/standin/engine.h"
#include "engine/standin/fs_util.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <pthread.h>

namespace zelk::standin {

namespace {

using nlohmann::json;

const char* const kMarkName = "watched.mark";
const char* const kCatchUpEvent = "FileScan.OnAccess.CatchUp";
const char* const kRepairedEvent = "FileScan.Quarantine.Repaired";
// Changes this long before the mark are looked at again: file times come from a coarse clock, and a file written
// just before the mark may be closed just after it.
constexpr int kMarkSlackSeconds = 2;
// Bounds of one catch-up: files looked at, and the time spent.
constexpr std::size_t kCatchUpLimit = 100000;
constexpr auto kCatchUpTime = std::chrono::minutes(5);
// How long the catch-up waits for a scan profile (without one a detection is only reported).
constexpr auto kProfileWait = std::chrono::seconds(30);
constexpr std::size_t kCatchUpBatch = 128;

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::optional<struct timespec> Engine::read_mark() const {
    const auto text = read_small_file(config_.quarantine_dir + "/" + kMarkName);
    if (!text) return std::nullopt;
    // "<seconds>.<nanoseconds>\n"
    struct timespec t {};
    long long sec = 0;
    long nsec = 0;
    const char* p = text->data();
    const char* end = p + text->size();
    auto [after_sec, ec1] = std::from_chars(p, end, sec);
    if (ec1 != std::errc() || after_sec == end || *after_sec != '.') return std::nullopt;
    auto [after_nsec, ec2] = std::from_chars(after_sec + 1, end, nsec);
    if (ec2 != std::errc() || nsec < 0 || nsec >= 1000000000L) return std::nullopt;
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = nsec;
    return t;
}

void Engine::write_mark(const struct timespec& handled_before) {
    // Callers hold mark_mu_.
    if (!before(mark_written_, handled_before)) return;
    if (!make_private_dir(config_.quarantine_dir)) return;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld\n", static_cast<long long>(handled_before.tv_sec),
                  static_cast<long>(handled_before.tv_nsec));
    if (write_file_atomic(config_.quarantine_dir + "/" + kMarkName, text)) mark_written_ = handled_before;
}

void Engine::on_quiet(const struct timespec& handled_before) {
    std::lock_guard lk(mark_mu_);
    if (before(handled_before_, handled_before)) handled_before_ = handled_before;
    if (!catching_up_) write_mark(handled_before_);
}

bool Engine::start_watching() {
    const auto mark = read_mark();
    std::optional<Watcher::CatchUp> changed_since;
    if (mark) {
        Watcher::CatchUp c;
        c.since = *mark;
        c.since.tv_sec -= kMarkSlackSeconds;
        c.limit = kCatchUpLimit;
        changed_since = c;
    }
    {
        // The watcher may fall quiet before the catch-up starts: the mark stays until it is done.
        std::lock_guard lk(mark_mu_);
        catching_up_ = true;
        handled_before_ = {};
        mark_written_ = {};
    }
    auto w = std::make_unique<Watcher>(
        config_.watch, std::vector<std::string>{config_.quarantine_dir},
        [this](const std::vector<std::string>& paths) { on_access_files(paths); },
        [this](const struct timespec& handled_before) { on_quiet(handled_before); }, changed_since);
    if (!w->start()) return false;
    std::size_t over_limit = 0;
    std::vector<std::string> files = w->take_changed(over_limit);
    {
        std::lock_guard lk(mark_mu_);
        if (before(handled_before_, w->started_at())) handled_before_ = w->started_at();
    }
    watcher_ = std::move(w);
    {
        std::lock_guard lk(state_mu_);
        catch_up_stop_ = false;
    }
    catch_up_thread_ = std::thread([this, files = std::move(files), over_limit, after_a_mark = mark.has_value()] {
        pthread_setname_np(pthread_self(), "epsdk-catchup");
        catch_up(files, over_limit, after_a_mark);
    });
    return true;
}

void Engine::stop_catch_up() {
    {
        std::lock_guard lk(state_mu_);
        catch_up_stop_ = true;
    }
    profile_cv_.notify_all();
    if (catch_up_thread_.joinable()) catch_up_thread_.join();
    // A catch-up cut short keeps the mark where it was: the next start looks at its files again.
}

void Engine::catch_up(const std::vector<std::string>& files, std::size_t over_limit, bool after_a_mark) {
    const auto started = std::chrono::steady_clock::now();
    if (!files.empty()) {
        // The profile's actions apply to what is found: the daemon sets the profile right after enabling.
        std::unique_lock lk(state_mu_);
        profile_cv_.wait_for(lk, kProfileWait, [&] { return catch_up_stop_ || current_profile_.has_value(); });
    }
    std::size_t scanned = 0;
    std::size_t found = 0;
    bool stopped = false;
    for (std::size_t begin = 0; begin < files.size(); begin += kCatchUpBatch) {
        {
            std::lock_guard lk(state_mu_);
            stopped = catch_up_stop_;
        }
        if (stopped || std::chrono::steady_clock::now() - started > kCatchUpTime) break;
        const std::size_t end = std::min(files.size(), begin + kCatchUpBatch);
        found += on_access_files(std::vector<std::string>(files.begin() + static_cast<std::ptrdiff_t>(begin),
                                                          files.begin() + static_cast<std::ptrdiff_t>(end)));
        scanned = end;
    }
    // Stopped (on-access off, or the engine released): the mark stays, and the next start catches up again.
    if (stopped) return;
    if (after_a_mark) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The event's name is in its data too: the daemon hands the data on without the name.
        post_event(kCatchUpEvent,
                   json{{"eventName", kCatchUpEvent},
                        {"scanned", scanned},
                        {"found", found},
                        {"notScanned", files.size() - scanned + over_limit},
                        {"seconds", static_cast<double>(static_cast<long long>(seconds * 1000)) / 1000}}
                       .dump());
    }
    std::lock_guard lk(mark_mu_);
    catching_up_ = false;
    write_mark(handled_before_);
}

void Engine::report_repair() {
    auto repair = quarantine_.take_repair();
    const auto restored = restored_.take_damage();
    if (!repair && !restored) return;
    if (!repair) repair.emplace();
    if (restored && restored->kept_as) {
        repair->set_aside.push_back(restored->kept_as->substr(restored->kept_as->rfind('/') + 1));
    }
    post_event(kRepairedEvent, json{{"eventName", kRepairedEvent},
                                    {"skipped", repair->skipped},
                                    {"dropped", repair->dropped},
                                    {"healed", repair->healed},
                                    {"recovered", repair->recovered},
                                    {"recoveredWithoutRecord", repair->unknown_path},
                                    {"removedUnlisted", repair->removed_unlisted},
                                    {"restoredSkipped", restored ? restored->skipped : 0},
                                    {"keptAs", repair->set_aside},
                                    {"removedOlderCopies", repair->removed},
                                    {"keptOlderCopiesForUnknownPaths", repair->kept_for_unknown_paths}}
                                   .dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zelk::standin
