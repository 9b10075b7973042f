// Catching up at the start of on-access scanning: files changed while nobody watched (the daemon down, killed in
// the middle of a burst) are scanned as if they had just been closed.
#include "engine/standin/engine.h"
#include "engine/standin/checked_record.h"
#include "engine/standin/fs_util.h"
#include "engine/standin/index_repair.h"
#include "engine/standin/index_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <pthread.h>

namespace zelk::standin {

namespace {

using nlohmann::json;

const char* const kMarkName = "watched.mark";
constexpr char kMarkKind = 'M';
// A mark is one time: anything longer is damage.
constexpr std::size_t kMaxMark = 4096;
const char* const kCatchUpEvent = "FileScan.OnAccess.CatchUp";
const char* const kRepairedEvent = "FileScan.Quarantine.Repaired";
// Changes this long before the mark are looked at again: file times come from a coarse clock, and a file written
// just before the mark may be closed just after it.
constexpr int kMarkSlackSeconds = 2;
// Where a catch-up cut short goes on (catch_up_walk.h): the slices' end so far.
const char* const kProgressName = "catchup.progress";
constexpr char kProgressKind = 'P';
// A path is at most 4 KiB; its hex and the times fit well within this.
constexpr std::size_t kMaxProgress = 64 * 1024;
// Bound of the time of one slice (its files are bounded by the configuration).
constexpr auto kCatchUpTime = std::chrono::minutes(5);
// How long the catch-up waits for a scan profile (without one a detection is only reported).
constexpr auto kProfileWait = std::chrono::seconds(30);
constexpr std::size_t kCatchUpBatch = 128;

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::string time_text(const struct timespec& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), static_cast<long>(t.tv_nsec));
    return text;
}

std::optional<struct timespec> parse_time(std::string_view text) {
    // "<seconds>.<nanoseconds>"
    long long sec = 0;
    long nsec = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    auto [after_sec, ec1] = std::from_chars(p, end, sec);
    if (ec1 != std::errc() || after_sec == end || *after_sec != '.') return std::nullopt;
    auto [after_nsec, ec2] = std::from_chars(after_sec + 1, end, nsec);
    if (ec2 != std::errc() || nsec < 0 || nsec >= 1000000000L) return std::nullopt;
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = nsec;
    return t;
}


Fd open_folder(const std::string& dir) {
    return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Engine::Mark Engine::read_mark(int dir, IndexRepair& repair) const {
    // The earlier form, "<seconds>.<nanoseconds>\n" without a check, is read as it stands (and written anew in
    // this form once the catch-up is done); one a byte changed so that it no longer reads is damage.
    const auto earlier = [](const std::string& text) -> std::optional<std::string> {
        if (!text.ends_with('\n')) return std::nullopt;
        const std::string body = text.substr(0, text.size() - 1);
        if (body.find_first_not_of("0123456789.") != std::string::npos || !parse_time(body)) return std::nullopt;
        return body;
    };
    const auto read = checked_record::read_file(dir, kMarkName, kMarkKind, kMaxMark, earlier);
    Mark mark;
    switch (read.state) {
        case checked_record::State::kMissing:
            mark.doubt = "is missing";
            mark.missing = true;
            return mark;
        case checked_record::State::kWrongKind:
            mark.doubt = "is not a regular file";
            break;
        case checked_record::State::kError:
            mark.doubt = "cannot be read";
            break;
        case checked_record::State::kDamaged:
            mark.doubt = "failed its check";
            break;
        case checked_record::State::kSound: {
            const auto t = parse_time(read.payload);
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (!t || t->tv_sec < 0) {
                mark.doubt = "does not hold a time";
            } else if (before(now, *t)) {
                mark.doubt = "is in the future (" + read.payload + ")";
            } else {
                mark.time = t;
                return mark;
            }
            break;
        }
    }
    // Kept as it was; a folder or a link leaves the name, so that the mark can be written there again.
    index_repair::set_aside(dir, kMarkName, repair);
    return mark;
}

void Engine::write_mark(const struct timespec& handled_before) {
    // Callers hold mark_mu_.
    if (!before(mark_written_, handled_before)) return;
    if (!make_private_dir(config_.quarantine_dir)) return;
    const Fd dir = open_folder(config_.quarantine_dir);
    if (dir && checked_record::write_file(dir.get(), kMarkName, kMarkKind, time_text(handled_before))) {
        mark_written_ = handled_before;
    }
}

void Engine::on_quiet(const struct timespec& handled_before) {
    std::lock_guard lk(mark_mu_);
    if (before(handled_before_, handled_before)) handled_before_ = handled_before;
    if (!catching_up_) write_mark(handled_before_);
}

std::optional<Engine::CatchUpProgress> Engine::read_progress(bool& damaged) const {
    const Fd dir = open_folder(config_.quarantine_dir);
    const auto read = dir ? checked_record::read_file(dir.get(), kProgressName, kProgressKind, kMaxProgress,
                                                      checked_record::sha256_form)
                          : checked_record::Read{};
    // A damaged one is as none, and the catch-up starts over.
    damaged = read.state != checked_record::State::kMissing;
    if (read.state != checked_record::State::kSound) return std::nullopt;
    const auto j = json::parse(read.payload, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto member = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    const auto since = parse_time(member("since"));
    const auto scanned_since = parse_time(member("scannedSince"));
    const auto after = hex_to_bytes(member("afterHex"));
    if (!since || !scanned_since || !after || after->empty() || after->front() != '/') return std::nullopt;
    damaged = false;
    return CatchUpProgress{*since, *after, *scanned_since};
}

void Engine::write_progress(const std::optional<CatchUpProgress>& progress) {
    const Fd dir = open_folder(config_.quarantine_dir);
    if (!dir) return;
    if (!progress) {
        ::unlinkat(dir.get(), kProgressName, 0);
        return;
    }
    checked_record::write_file(dir.get(), kProgressName, kProgressKind,
                               json{{"since", time_text(progress->since)},
                                    {"afterHex", bytes_to_hex(progress->after)},
                                    {"scannedSince", time_text(progress->scanned_since)}}
                                   .dump());
}

bool Engine::start_watching() {
    // The quarantine's opening, which checks every item, is the event thread's since the registration: the watcher
    // needs none of it, what it quarantines waits for it, and so does the catch-up (catch_up()), so restores cut
    // short are settled before any walk: their temporaries are no files to catch up with.
    const Fd dir = open_folder(config_.quarantine_dir);
    // No folder yet (the quarantine's opening makes it, maybe after this): no mark either.
    const bool no_folder = !dir && errno == ENOENT;
    IndexRepair kept_aside;
    const Mark mark = dir       ? read_mark(dir.get(), kept_aside)
                      : no_folder ? Mark{std::nullopt, "is missing", true}
                                  : Mark{std::nullopt, "cannot be read", false};
    std::optional<CatchUpWalk> walk;
    // Missing with no index beside it: a first start, with nothing to catch up with.
    if (mark.time || kept_before_ || !mark.missing) {
        walk.emplace();
        if (mark.time) {
            walk->since = *mark.time;
            walk->since.tv_sec -= kMarkSlackSeconds;
        } else {
            // A mark that cannot be believed costs a walk over everything, never a detection. It is written anew
            // only once that walk is done: until then a stop or a kill leaves it missing, and the next start walks
            // everything again, going on from the progress.
            if (dir) index_repair::prune_set_aside(dir.get(), {kMarkName}, false, kept_aside);
            post_event(kCatchUpEvent,
                       json{{"eventName", kCatchUpEvent},
                            {"markNotBelieved", mark.doubt},
                            {"keptAs", kept_aside.set_aside},
                            {"warning", std::string("the on-access mark (") + kMarkName + ") " + mark.doubt +
                                            "; every file of the watched folders is scanned again"}}
                           .dump(-1, ' ', false, json::error_handler_t::replace));
        }
        walk->limit = config_.catch_up_limit;
        walk->skip = {config_.quarantine_dir};
        // A catch-up that a stop or a kill cut short goes on where its last slice ended.
        bool damaged = false;
        if (const auto progress = read_progress(damaged);
            progress && progress->since.tv_sec == walk->since.tv_sec && progress->since.tv_nsec == walk->since.tv_nsec) {
            walk->after = progress->after;
            walk->scanned_since = progress->scanned_since;
        }
        if (damaged) {
            // Said once: what failed its check is no record of ours any more, and the catch-up starts over. What is
            // not a file at all leaves the name, so that the progress can be written there again.
            struct stat progress_st {};
            if (dir && ::fstatat(dir.get(), kProgressName, &progress_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(progress_st.st_mode)) {
                index_repair::set_aside(dir.get(), kProgressName, kept_aside);
                index_repair::prune_set_aside(dir.get(), {kProgressName}, false, kept_aside);
            } else {
                ::unlink((config_.quarantine_dir + "/" + kProgressName).c_str());
            }
            post_event(kRepairedEvent,
                       json{{"eventName", kRepairedEvent},
                            {"damagedCatchUpProgress", 1},
                            {"warning", std::string("the catch-up's progress (") + kProgressName +
                                            ") failed its check; the catch-up starts over from the mark"}}
                           .dump());
        }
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
        [this](const struct timespec& handled_before) { on_quiet(handled_before); });
    if (!w->start()) return false;
    {
        std::lock_guard lk(mark_mu_);
        if (before(handled_before_, w->started_at())) handled_before_ = w->started_at();
    }
    Watcher* watcher = w.get();
    const struct timespec started_at = w->started_at();
    watcher_ = std::move(w);
    {
        std::lock_guard lk(state_mu_);
        catch_up_stop_ = false;
    }
    // The watcher outlives this thread: it is joined before the watcher goes.
    catch_up_thread_ = std::thread([this, walk = std::move(walk), watcher, started_at] {
        pthread_setname_np(pthread_self(), "epsdk-catchup");
        catch_up(walk, started_at);
        // Quiet is told again past the catch-up's own removals, so that the mark passes the folders it changed.
        watcher->poke();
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
    // A catch-up cut short keeps the mark where it was, and its progress: the next start goes on from there.
}

void Engine::catch_up(std::optional<CatchUpWalk> walk, const struct timespec& started_at) {
    const auto started = std::chrono::steady_clock::now();
    const auto stopping = [&] {
        std::lock_guard lk(state_mu_);
        return catch_up_stop_;
    };
    std::size_t scanned = 0;
    std::size_t found = 0;
    bool waited_for_profile = false;
    // Files before where the chain of slices began were scanned in an earlier run: taken again when changed since.
    // A plain time, not an optional copy of the walk's: the optimiser cannot follow the copy's engaged flag.
    struct timespec scanned_since = started_at;
    if (walk && walk->scanned_since) scanned_since = *walk->scanned_since;
    std::string furthest = walk ? walk->after : std::string();
    const auto wait_for_profile = [&] {
        if (waited_for_profile) return;
        // The profile's actions apply to what is found: the daemon sets the profile right after enabling.
        std::unique_lock lk(state_mu_);
        profile_cv_.wait_for(lk, kProfileWait, [&] { return catch_up_stop_ || current_profile_.has_value(); });
        waited_for_profile = true;
    };
    // Originals of dropped items whose detection was never handed over, whatever their times: found anew first.
    // Asking opens the quarantine, or waits for its opening: nothing is walked before restores cut short are settled
    // (their temporaries are no files to catch up with) and the originals a batch cut short left are gone.
    if (const auto again = quarantine_.to_scan_again(); !again.empty()) {
        wait_for_profile();
        if (stopping()) return;
        std::vector<std::string> paths;
        for (const auto& note : again) paths.push_back(note.path);
        on_access_files(paths);
        // Once scanned, a detection is listed or on its way: the notes go. A stop or a kill before keeps them.
        quarantine_.scanned_again(again);
    }
    while (walk) {
        std::size_t more = 0;
        const std::vector<std::string> files = walk->slice(config_.watch, more);
        if (!files.empty()) wait_for_profile();
        const auto slice_started = std::chrono::steady_clock::now();
        std::size_t done = 0;
        bool stopped = false;
        for (std::size_t begin = 0; begin < files.size(); begin += kCatchUpBatch) {
            // A slice past its time ends early; the next goes on from there.
            if ((stopped = stopping()) || std::chrono::steady_clock::now() - slice_started > kCatchUpTime) break;
            const std::size_t end = std::min(files.size(), begin + kCatchUpBatch);
            found += on_access_files(std::vector<std::string>(files.begin() + static_cast<std::ptrdiff_t>(begin),
                                                              files.begin() + static_cast<std::ptrdiff_t>(end)));
            done = end;
        }
        scanned += done;
        const std::size_t waiting = more + (files.size() - done);
        if (done != 0 && CatchUpWalk::walk_order(furthest, files[done - 1])) furthest = files[done - 1];
        if (waiting == 0 && !stopped) break;
        // On record before the next slice: a start after a stop or a kill goes on from here. Files up to where it
        // ended are taken again only when they changed since this chain began.
        if (!furthest.empty()) {
            write_progress(CatchUpProgress{walk->since, furthest, scanned_since});
        }
        if (stopped) return;  // the mark stays, and the next start goes on from the progress
        post_event(kCatchUpEvent,
                   json{{"eventName", kCatchUpEvent},
                        {"scanned", scanned},
                        {"found", found},
                        {"waiting", waiting},
                        {"warning", std::to_string(waiting) + " changed file(s) wait to be scanned; the catch-up goes "
                                                               "on in slices of " +
                                        std::to_string(walk->limit)}}
                       .dump(-1, ' ', false, json::error_handler_t::replace));
        // Within this run the watcher handles what changes from here: nothing up to the slice's end is taken again.
        if (done != 0) walk->after = files[done - 1];
        walk->scanned_since.reset();
    }
    if (stopping()) return;
    {
        std::lock_guard lk(mark_mu_);
        catching_up_ = false;
        write_mark(handled_before_);
        write_progress(std::nullopt);
    }
    if (walk) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The event's name is in its data too: the daemon hands the data on without the name.
        post_event(kCatchUpEvent,
                   json{{"eventName", kCatchUpEvent},
                        {"scanned", scanned},
                        {"found", found},
                        {"notScanned", 0},
                        {"seconds", static_cast<double>(static_cast<long long>(seconds * 1000)) / 1000}}
                       .dump());
    }
}

void Engine::report_repair() {
    auto repair = quarantine_.take_repair();
    const auto restored = restored_.take_damage();
    const auto leftovers = quarantine_.take_restore_leftovers();
    if (!repair && !restored && !leftovers) return;
    if (!repair) repair.emplace();
    if (restored) {
        for (const auto& name : restored->files) repair->damaged.push_back(name);
        for (const auto& kept : restored->kept_as) repair->set_aside.push_back(kept.substr(kept.rfind('/') + 1));
        // Bounded like the index's copies.
        const Fd dir = open_folder(config_.quarantine_dir);
        if (dir && !restored->kept_as.empty()) {
            index_repair::prune_set_aside(dir.get(), {RestoredFiles::kFileName, RestoredFiles::kCopyName}, false,
                                          *repair);
        }
    }
    // One event for all the opening did: the index's repair, the restored files' damage, and the temporaries of
    // restores a stop or a kill cut short (removed before any scan, and what they moved aside put back).
    json data{{"eventName", kRepairedEvent},
              {"skipped", repair->skipped},
              {"dropped", repair->dropped},
              {"healed", repair->healed},
              {"scanAgain", repair->scan_again},
              {"recovered", repair->recovered},
              {"recoveredWithoutRecord", repair->unknown_path},
              {"removedUnlisted", repair->removed_unlisted},
              {"restoredSkipped", restored ? restored->skipped : 0},
              {"restoredRecovered", restored ? restored->recovered : 0},
              {"damagedFiles", repair->damaged},
              {"keptAs", repair->set_aside},
              {"removedOlderCopies", repair->removed},
              {"keptOlderCopiesForUnknownPaths", repair->kept_for_unknown_paths},
              {"removedRestoreTemporaries", leftovers ? leftovers->removed : 0},
              {"keptAtRestoreTemporaryNames", leftovers ? leftovers->kept : 0},
              {"damagedRestoreRecords", leftovers ? leftovers->damaged : 0},
              {"putBackAtRestoredNames", leftovers ? leftovers->put_back : 0},
              {"finishedRestores", leftovers ? leftovers->finished : 0},
              {"waitingRestoreTemporaries", leftovers ? leftovers->waiting : 0}};
    if (leftovers && !leftovers->not_removed.empty()) {
        // Spared nothing meanwhile: scanned as any file is, and said.
        std::string names;
        for (const auto& path : leftovers->not_removed) names += (names.empty() ? "" : ", ") + path;
        data["warning"] = "the temporary file(s) of restores cut short could not be removed (" + names +
                          "); the next start tries again";
    }
    post_event(kRepairedEvent, data.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zelk::standin
