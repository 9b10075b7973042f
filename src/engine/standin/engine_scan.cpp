// Detection and the actions of the applied profile, for on-access events and on-demand scans.
#include "engine/standin/engine.h"
#include "engine/standin/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <cstdio>
#include <random>

namespace zelk::standin {

namespace {

using nlohmann::json;

// Action numbers of a profile.
constexpr int kDeny = 1;
constexpr int kDelete = 5;
constexpr int kQuarantine = 7;

// "state" of a detection: what became of the file.
constexpr int kStateUnknown = 0;
constexpr int kStateExists = 1;
constexpr int kStateDeleted = 2;
constexpr int kStateQuarantined = 3;

// Files handled together: their quarantines share one sync of the folder and of the index. Each holds a
// descriptor until the batch is done.
constexpr std::size_t kBatch = 128;

// Calls handle with consecutive runs of at most kBatch paths, in order, and not at all for an
// empty list. 300 paths give runs of 128, 128 and 44.
template <class F>
void in_batches(const std::vector<std::string>& paths, F&& handle) {
    for (std::size_t begin = 0; begin < paths.size(); begin += kBatch) {
        const std::size_t end = std::min(paths.size(), begin + kBatch);
        handle(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(begin),
                                        paths.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// The anti-malware test file's signature, kept in two halves so this library is never mistaken for it; views, so
// nothing is destroyed at exit while an on-access thread may still compare.
constexpr std::string_view kSignatureHead = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";
constexpr std::string_view kSignatureTail = "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The test file: the signature at the start, followed by nothing but white space, 128 bytes at most.
bool is_test_file(int fd, off_t size) {
    const std::size_t signature = kSignatureHead.size() + kSignatureTail.size();
    // The two halves make 68 bytes, so up to 60 bytes of white space may follow. The upper limit
    // also guarantees that the whole file fits into buf.
    if (size < static_cast<off_t>(signature) || size > 128) return false;
    char buf[128];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    // The size comes from an earlier fstat; a file that has grown or shrunk since then gives
    // another count and is not taken for the test file.
    if (n != size) return false;
    std::string_view content(buf, static_cast<size_t>(n));
    if (!content.starts_with(kSignatureHead) ||
        content.substr(kSignatureHead.size(), kSignatureTail.size()) != kSignatureTail) {
        return false;
    }
    // The cast is needed because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return std::all_of(content.begin() + static_cast<std::ptrdiff_t>(signature), content.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The character after the folder's name must be a slash: "/data/a" is under "/data" and "/data/",
// but "/database/a" is not, and neither is "/data" itself.
bool under(const std::string& path, std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when the uid has no entry and then leaves result null, so both are
    // tested. Without an entry the name is empty.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result != nullptr) return pw.pw_name;
    return {};
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Random groups of 8-4-4-4-12 hex digits, 36 characters plus the terminator. The masks matter:
// %04X sets only a minimum width, so an unmasked 32-bit value could print eight digits.
std::string new_task_id() {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%04X%08X", rd(), rd() & 0xFFFF, rd() & 0xFFFF,
                  rd() & 0xFFFF, rd() & 0xFFFF, rd());
    return buf;
}

// Removes the directory entry only while it still names the file that was scanned.
bool unlink_if_same(const std::string& path, const struct stat& st) {
    std::string leaf;
    // Both the check and the removal go through this one directory descriptor, so a folder renamed
    // in between cannot lead them to different directories.
    Fd dir = open_parent_nofollow(path, leaf);
    if (!dir) return false;
    struct stat now {};
    if (::fstatat(dir.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Device and inode together identify a file. If the path was given to another file after the
    // scan, that file stays and the caller sees a failed action.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
    return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0;
}

}  // namespace

// Tests only the exclusions that need nothing but the path, so detect can skip a file before
// opening it. Those of type "sha256" wait there until the hash is known. File and folder values
// are compared with case, extensions without.
bool Engine::excluded_by_path(const std::vector<Exclusion>& ex, const std::string& path) const {
    const auto slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // Only the part after the last dot counts: "a.tar.GZ" gives "gz". A name whose only dot comes
    // first, such as ".profile", has no extension.
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : lower(name.substr(dot + 1));
    for (const auto& e : ex) {
        if (e.type == "file" && e.value == path) return true;
        if (e.type == "folder" && under(path, e.value)) return true;
        if (e.type == "extension" && !ext.empty()) {
            std::string v = lower(e.value);
            // The value may be written with or without its dot: ".EXE" and "exe" match the same
            // files.
            if (!v.empty() && v.front() == '.') v.erase(0, 1);
            if (v == ext) return true;
        }
    }
    return false;
}

// A detected file on its way through the profile's actions.
struct Engine::Detection {
    std::string path;
    // Stays open from detection to the end of the batch, so that a quarantine copies from the file
    // that was scanned, whatever the path names by then.
    Fd file;
    // Taken from the open descriptor, not from the path; unlink_if_same compares against it before
    // anything is removed.
    struct stat st {};
    std::string sha;
    std::string threat;
    int first = kDeny;
    int second = kDeny;
    bool report_only = false;
    // Holds only actions that succeeded; a failed first action leaves no trace here.
    json taken = json::array();
    std::string quarid;
    int state = kStateExists;
    int staged_action = 0;  // the action whose quarantine waits for the batch's commit
    QuarantineItem staged;
    std::string task_id;  // of an on-demand scan, recorded with its quarantined items
    std::string policy;
};

// Deny and delete act at once; a quarantine is staged and finished once the batch is committed.
int Engine::start_action(int action, Detection& d) {
    switch (action) {
        case kDeny:
            // Access already happened by the time a closed file is scanned: the file is reported and left.
            d.state = kStateExists;
            d.taken.push_back(action);
            return EPSDK_OK;
        case kDelete:
            // On failure neither state nor taken changes, which lets scan_and_act try the second
            // action on an untouched record.
            if (!unlink_if_same(d.path, d.st)) return EPSDK_E_IO;
            d.state = kStateDeleted;
            d.taken.push_back(action);
            return EPSDK_OK;
        case kQuarantine:
            // Staged undelivered: reported once the handler took it, until then again at every restart.
            d.staged.undelivered = true;
            d.staged.task_id = d.task_id;
            d.staged.policy = d.policy;
            if (int rc = quarantine_.stage(d.file.get(), d.st, d.path, d.threat, d.sha, now_seconds(), d.staged);
                rc != EPSDK_OK) {
                return rc;
            }
            // Marks the detection as waiting. State and taken stay as they are until
            // finish_quarantine, because the commit can still fail.
            d.staged_action = action;
            return EPSDK_OK;
        default:
            return EPSDK_E_NOT_SUPPORTED;
    }
}

// The item is listed: the original goes.
void Engine::finish_quarantine(Detection& d) {
    const int action = d.staged_action;
    d.staged_action = 0;
    // Set before the removal is tried, so the report names the quarantined item even when the
    // original could not be removed.
    d.quarid = d.staged.id;
    // If this fails, a first action of quarantine falls back to the second. With 7 and then 1, the
    // report has the item's id, state 1 and taken [1]. The second action cannot stage again here,
    // since it differs from the quarantine that was first.
    if (unlink_if_same(d.path, d.st)) {
        d.state = kStateQuarantined;
        d.taken.push_back(action);
        return;
    }
    // Keep the entry: the copy is safe in quarantine, but the file stays where it was.
    if (action == d.first && d.second != d.first) start_action(d.second, d);
}

std::optional<Engine::Detection> Engine::detect(const std::string& path) {
    std::vector<Exclusion> exclusions;
    std::optional<json> profile;
    {
        // Copies are taken so that the lock is not held while the file is opened, hashed and
        // compared. A change of profile or exclusions therefore applies from the next file on.
        std::lock_guard lk(state_mu_);
        if (restoring_.count(path) != 0) return std::nullopt;
        exclusions = exclusions_;
        if (current_profile_) profile = profiles_.at(*current_profile_);
    }
    // Quarantined copies must not be detected themselves, or they would be quarantined again.
    if (under(path, config_.quarantine_dir) || excluded_by_path(exclusions, path)) return std::nullopt;

    Detection d;
    d.path = path;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOFOLLOW
    // refuses a symbolic link as the last component. The type is checked afterwards on the
    // descriptor, so it holds for the very file that is read.
    d.file = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!d.file) return std::nullopt;
    if (::fstat(d.file.get(), &d.st) != 0 || !S_ISREG(d.st.st_mode)) return std::nullopt;
    // A file of exactly maxFileSize bytes is still scanned; only a larger one is skipped, before
    // the cost of hashing it.
    if (profile && (*profile)["enableFileSizeLimit"].get<bool>() &&
        static_cast<std::uint64_t>(d.st.st_size) > (*profile)["maxFileSize"].get<std::uint64_t>()) {
        return std::nullopt;
    }
    auto sha = sha256_fd(d.file.get());
    if (!sha) return std::nullopt;
    d.sha = std::move(*sha);
    // Asked for every file scanned, so that a restored file whose content changed loses its exemption.
    if (restored_.exempt(path, d.st, d.sha)) return std::nullopt;
    if (is_test_file(d.file.get(), d.st.st_size)) {
        d.threat = "EICAR-Test-File";
    } else if (std::find(config_.blocklist_sha256.begin(), config_.blocklist_sha256.end(), d.sha) !=
               config_.blocklist_sha256.end()) {
        d.threat = "Blocklisted.SHA256";
    } else {
        return std::nullopt;
    }
    // These exclusions can lift a detection only now that the hash is known. The value is lowered
    // first, so it may be written in either case.
    for (const auto& e : exclusions) {
        if (e.type == "sha256" && lower(e.value) == d.sha) return std::nullopt;
    }

    // Without a profile, detections are only reported.
    if (profile) {
        d.first = (*profile)["firstActionForInfected"].get<int>();
        d.second = (*profile)["secondActionForInfected"].get<int>();
        const auto& off = (*profile)["disableActionsFor"];
        if (off.contains("infected")) {
            // A single "local" entry is enough. Such a detection is reported with state 1 and an
            // empty list of actions, since scan_and_act passes over it.
            for (const auto& place : off["infected"]) d.report_only = d.report_only || place == "local";
        }
    }
    return d;
}

namespace {
json detection_report(const std::string& path, const std::string& quarid, std::uint32_t uid, const std::string& sha,
                      json taken, const std::string& threat, int state, std::uint64_t time) {
    return json{{"object", path},
                {"quarid", quarid},
                {"threattype", 0},
                {"extraData",
                 {{"flags", 0},
                  {"userInfo", {{"userSid", std::to_string(uid)}, {"userName", user_name(uid)}, {"userType", "local"}}},
                  {"objectInfo", {{"chain", json::array({{{"name", path}, {"sha256", sha}}})}}}}},
                {"takenaction", std::move(taken)},
                {"threatname", threat},
                {"state", state},
                {"path", path},
                {"evTimestamp", time},
                {"maltype", 0}};
}
}  // namespace

// Built from the item alone, so a repeat after a restart carries the same id, path and time as the
// first report.
json Engine::quarantined_report(const QuarantineItem& item) {
    return detection_report(item.path, item.id, item.uid, item.sha256, json::array({kQuarantine}), item.threat,
                            kStateQuarantined, static_cast<std::uint64_t>(item.time));
}

json Engine::report(const Detection& d) const {
    // Uses the item's own time rather than the current one, which keeps this report equal to the
    // one redeliver would make from the stored item.
    if (d.state == kStateQuarantined && d.taken == json::array({kQuarantine})) return quarantined_report(d.staged);
    return detection_report(d.path, d.quarid, d.st.st_uid, d.sha, d.taken, d.threat, d.state,
                            static_cast<std::uint64_t>(now_seconds()));
}

// Works in passes: detect every file, start the actions, commit all staged quarantines at once,
// then remove the originals and build the reports. An original goes only after its item is
// committed, so an interruption can leave both the file and its copy, but not neither.
std::vector<json> Engine::scan_and_act(const std::vector<std::string>& paths, const std::string& task_id,
                                       const std::string& policy) {
    std::vector<Detection> found;
    for (const auto& path : paths) {
        if (auto d = detect(path)) found.push_back(std::move(*d));
    }
    std::vector<QuarantineItem> staged;
    for (auto& d : found) {
        if (d.report_only) continue;
        // Stays unknown unless an action succeeds. If both fail, the report shows state 0 and no
        // action taken.
        d.state = kStateUnknown;
        d.task_id = task_id;
        d.policy = policy;
        if (start_action(d.first, d) != EPSDK_OK && d.second != d.first) start_action(d.second, d);
        if (d.staged_action != 0) staged.push_back(d.staged);
    }
    // The commit stands or falls for the whole batch. On failure, each detection whose first
    // action was the quarantine gets its second one; where quarantine was already the second,
    // nothing is left to try and the state stays unknown.
    if (!staged.empty() && quarantine_.commit(staged) != EPSDK_OK) {
        for (auto& d : found) {
            if (d.staged_action == 0) continue;
            const int action = d.staged_action;
            // Cleared so that the last loop does not treat the item as committed and remove the
            // original.
            d.staged_action = 0;
            if (action == d.first && d.second != d.first) start_action(d.second, d);
        }
    }
    std::vector<json> reports;
    reports.reserve(found.size());
    for (auto& d : found) {
        if (d.staged_action != 0) finish_quarantine(d);
        reports.push_back(report(d));
    }
    return reports;
}

std::size_t Engine::on_access_files(const std::vector<std::string>& paths) {
    std::size_t found = 0;
    in_batches(paths, [&](const std::vector<std::string>& batch) {
        std::vector<json> reports;
        {
            // Held for the scan of one batch only and released before the events are posted.
            std::lock_guard lk(scan_mu_);
            reports = scan_and_act(batch);
        }
        found += reports.size();
        for (auto& report : reports) {
            std::vector<std::string> items;
            if (!report["quarid"].get<std::string>().empty()) items.push_back(report["quarid"]);
            // A path may hold bytes that are not valid UTF-8, for which dump throws by default;
            // with replace they become a substitute character and the event still goes out.
            post_event("FileScan.OnAccess.Malware", report.dump(-1, ' ', false, json::error_handler_t::replace),
                       std::move(items));
        }
    });
    return found;
}

void Engine::redeliver() {
    std::vector<QuarantineItem> items;
    const int rc = quarantine_.undelivered(items);
    // Comes before the early return, so it also runs when there is nothing to deliver or the query
    // failed.
    report_repair();
    if (rc != EPSDK_OK || items.empty()) return;
    {
        std::lock_guard lk(work_mu_);
        // An item whose event is already queued is left out, as it would otherwise be reported
        // twice.
        std::erase_if(items, [&](const QuarantineItem& item) { return queued_items_.count(item.id) != 0; });
    }
    // An on-demand task's items go again in one event, as they went first.
    std::map<std::string, std::pair<std::string, json>> tasks;
    // Items without a task id came from on-access scans and go one by one. With task ids "", "A"
    // and "A", one on-access event and one on-demand event with two items are posted.
    std::map<std::string, std::vector<std::string>> task_items;
    for (const auto& item : items) {
        if (item.task_id.empty()) {
            post_event("FileScan.OnAccess.Malware",
                       quarantined_report(item).dump(-1, ' ', false, json::error_handler_t::replace), {item.id});
            continue;
        }
        auto& [policy, reports] = tasks[item.task_id];
        // The policy stored with the item is used, not the current profile, which may have changed
        // since the scan.
        policy = item.policy;
        if (reports.is_null()) reports = json::array();
        reports.push_back(quarantined_report(item));
        task_items[item.task_id].push_back(item.id);
    }
    for (auto& [task, entry] : tasks) {
        post_event("FileScan.OnDemand.Malware",
                   json{{"taskid", task}, {"polid", entry.first}, {"items", std::move(entry.second)}}.dump(
                       -1, ' ', false, json::error_handler_t::replace),
                   std::move(task_items[task]));
    }
}

// Returns the number of detections, or -1 when the folder itself cannot be opened. Subfolders that
// cannot be opened are skipped. All detections go out in one event after the last batch, and none
// is posted when nothing was found.
int Engine::on_demand_scan(const std::string& folder) {
    std::vector<std::string> files;
    std::vector<std::string> dirs{folder};
    while (!dirs.empty()) {
        const std::string dir = dirs.back();
        dirs.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            if (dir == folder) return -1;
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = dir + "/" + name;
            struct stat st {};
            // lstat does not follow symbolic links, so links are neither scanned nor entered and
            // cannot lead the walk in circles.
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                dirs.push_back(child);
            } else if (S_ISREG(st.st_mode)) {
                files.push_back(child);
            }
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting gives the event's items a stable one.
    std::sort(files.begin(), files.end());
    std::string policy;
    {
        std::lock_guard lk(state_mu_);
        // Read once before the batches, so that every item of the task records the same policy.
        policy = current_profile_.value_or("");
    }
    const std::string task_id = new_task_id();
    json items = json::array();
    std::vector<std::string> quarantined;
    in_batches(files, [&](const std::vector<std::string>& batch) {
        for (auto& report : scan_and_act(batch, task_id, policy)) {
            // The id has to be read before the next line moves the report away.
            if (!report["quarid"].get<std::string>().empty()) quarantined.push_back(report["quarid"]);
            items.push_back(std::move(report));
        }
    });
    const int found = static_cast<int>(items.size());
    if (found > 0) {
        post_event("FileScan.OnDemand.Malware",
                   json{{"taskid", task_id}, {"polid", policy}, {"items", std::move(items)}}.dump(
                       -1, ' ', false, json::error_handler_t::replace),
                   std::move(quarantined));
    }
    return found;
}

}  // namespace zelk::standin
