// The command categories and methods the engine accepts, with the checks of their input.
#include "engine/standin/controls.h"
#include "engine/standin/engine.h"

#include <optional>
#include <cstdint>
#include <limits>

namespace zelk::standin {

namespace {

using nlohmann::json;

// Runs batches of JSON commands against the engine and answers with one result for each call.
// execute walks the categories and their calls, call picks a handler by category and method name,
// and the handler checks its input in full before it changes settings or touches the quarantine.
// Settings are read and written under state_mu_. Switching the watcher also takes watcher_mu_,
// before state_mu_, and that order must stay the same to avoid a deadlock.
bool is_bool(const json& o, const char* k) { return o.contains(k) && o[k].is_boolean(); }
bool is_unsigned(const json& o, const char* k) { return o.contains(k) && o[k].is_number_unsigned(); }
bool is_int32(const json& o, const char* k) {
    if (!o.contains(k) || !o[k].is_number_integer()) return false;
    // Unsigned values are compared as unsigned: read as int64, 18446744073709551615 would become
    // -1 and pass the range test below.
    if (o[k].is_number_unsigned()) return o[k].get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    const auto v = o[k].get<std::int64_t>();
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}
bool is_text(const json& o, const char* k) { return o.contains(k) && o[k].is_string(); }

// Every member of the scan profile, with its JSON type.
bool valid_profile(const json& p) {
    if (!p.is_object() || !is_text(p, "profileName") || p["profileName"].get<std::string>().empty()) return false;
    // Only the type and the int32 range are checked, so a negative action code passes too.
    for (const char* k : {"firstActionForInfected", "secondActionForInfected", "firstActionForSuspicious",
                          "secondActionForSuspicious"}) {
        if (!is_int32(p, k)) return false;
    }
    for (const char* k : {"enableArchiveSizeLimit", "enableFileSizeLimit", "scanAdware", "scanApplications",
                          "scanArchives", "scanDialers", "scanKeyLoggers", "scanPUA", "scanPacked", "scanSpyware"}) {
        if (!is_bool(p, k)) return false;
    }
    for (const char* k : {"maxArchiveSize", "maxFileSize"}) {
        if (!is_unsigned(p, k)) return false;
    }
    // Depths 0 to 255 pass and 256 is refused. The type test runs first because get on a
    // non-number throws.
    if (!is_unsigned(p, "maxArchiveScanDepth") || p["maxArchiveScanDepth"].get<std::uint64_t>() > 255) return false;
    if (!p.contains("disableActionsFor") || !p["disableActionsFor"].is_object()) return false;
    // The keys are not compared with a list, and an empty object or an empty array passes.
    for (const auto& [kind, places] : p["disableActionsFor"].items()) {
        if (!places.is_array()) return false;
        for (const auto& place : places) {
            if (!place.is_string()) return false;
        }
    }
    // Members not named above do not cause a refusal; add_profile stores them with the rest.
    return true;
}

}  // namespace

// Expects a batch whose shape is already checked: "data" exists, and each call has a string
// "@name" and an "input". Categories run in the sorted key order of the json object, not in the
// order they were written; calls within a category keep their array order.
json Engine::execute(const json& batch, int& overall) {
    json data = json::object();
    overall = EPSDK_OK;
    for (const auto& [category, calls] : batch["data"].items()) {
        json results = json::array();
        for (const auto& c : calls) {
            const std::string method = c["@name"].get<std::string>();
            json output = json::object();
            // A failing call does not end the batch: its code goes into its own result and the
            // next call runs.
            int rc = call(category, method, c["input"], output);
            json r = {{"@name", method}, {"error", rc}};
            // What the caller's log is to say beside the result: why it was refused, where a restore kept what it
            // found at a path.
            for (const char* said : {"reason", "note"}) {
                if (output.contains(said)) {
                    r[said] = std::move(output[said]);
                    output.erase(said);
                }
            }
            // Output is passed on for a success only. The reason and note were moved out above, so
            // they reach the caller after a failure as well.
            if (rc == EPSDK_OK) r["output"] = std::move(output);
            // The first failure is kept: codes OK, A, B give A overall.
            if (overall == EPSDK_OK) overall = rc;
            results.push_back(std::move(r));
        }
        data[category] = std::move(results);
    }
    return json{{"name", "epsdk"}, {"response", {{"data", std::move(data)}}}};
}

int Engine::call(const std::string& category, const std::string& method, const json& input, json& output) {
    // Comes before the input and category checks and goes by the method name alone, so a planned
    // failure is used up even by a call that would have been refused.
    if (controls().consume_failure(method)) return EPSDK_E_FAILED;
    // Handlers rely on this check when they look up members by key. A non-object input gives this
    // code even if the method is unknown.
    if (!input.is_object()) return EPSDK_E_INVALID_ARGUMENT;
    if (category == "FileScan.OnAccess") {
        if (method == "SetEnabled") return set_enabled(input);
        if (method == "AddProfile") return add_profile(input);
        if (method == "SetCurrentProfile") return set_current_profile(input);
        if (method == "SetExclusions") return set_exclusions(input);
    } else if (category == "Product.Configuration.General") {
        if (method == "SetConsoleSettings") return set_console(input);
    } else if (category == "FileScan.Quarantine") {
        if (method == "Enum") return quarantine_enum(input, output);
        if (method == "Restore") return quarantine_restore(input, output);
    }
    // Reached for an unknown category and also for an unknown method within a known one.
    return EPSDK_E_UNKNOWN_METHOD;
}

int Engine::set_enabled(const json& input) {
    if (!is_bool(input, "status")) return EPSDK_E_INVALID_ARGUMENT;
    const bool enable = input["status"].get<bool>();
    bool changed = false;
    {
        // Held across the whole switch, so two concurrent calls cannot interleave starting and
        // stopping.
        std::lock_guard wl(watcher_mu_);
        // Starting comes before on_access_ is set, so a failed start leaves the flag as it was. An
        // existing watcher is not started again.
        if (enable && !watcher_ && !start_watching()) return EPSDK_E_FAILED;
        std::unique_ptr<Watcher> stopped;
        if (!enable) {
            stop_catch_up();
            stopped = std::move(watcher_);
        }
        {
            std::lock_guard lk(state_mu_);
            // Enabling twice leaves this false the second time, so no second event is posted.
            changed = on_access_ != enable;
            on_access_ = enable;
        }
        // `stopped` ends its thread here, outside the state lock its handler takes.
    }
    // Posted after both locks are released.
    if (changed) post_event("FileScan.OnAccess.StatusChanged", json{{"enabled", enable}}.dump());
    return EPSDK_OK;
}

int Engine::add_profile(const json& input) {
    if (!input.contains("profile") || !valid_profile(input["profile"])) return EPSDK_E_INVALID_ARGUMENT;
    std::lock_guard lk(state_mu_);
    // A profile with the same name is replaced. Adding does not select it; that takes
    // set_current_profile.
    profiles_[input["profile"]["profileName"].get<std::string>()] = input["profile"];
    return EPSDK_OK;
}

int Engine::set_current_profile(const json& input) {
    if (!is_text(input, "currentProfileName")) return EPSDK_E_INVALID_ARGUMENT;
    const auto name = input["currentProfileName"].get<std::string>();
    std::lock_guard lk(state_mu_);
    // Lookup and assignment share one lock, so the name is known at the moment it is selected.
    if (profiles_.find(name) == profiles_.end()) return EPSDK_E_NOT_FOUND;
    current_profile_ = name;
    // Waiters are woken even if the same name is selected again.
    profile_cv_.notify_all();
    return EPSDK_OK;
}

int Engine::set_exclusions(const json& input) {
    if (!input.contains("exclusions") || !input["exclusions"].is_array()) return EPSDK_E_INVALID_ARGUMENT;
    // Built apart from exclusions_, so one bad entry leaves the old list whole. A valid list
    // replaces the old one rather than adding to it, and an empty array clears it.
    std::vector<Exclusion> list;
    for (const auto& e : input["exclusions"]) {
        if (!e.is_object() || !is_text(e, "type") || !is_text(e, "value")) return EPSDK_E_INVALID_ARGUMENT;
        Exclusion x{e["type"].get<std::string>(), e["value"].get<std::string>()};
        // Types are matched exactly: "File" is refused.
        if (x.value.empty() || (x.type != "file" && x.type != "folder" && x.type != "sha256" && x.type != "extension")) {
            return EPSDK_E_INVALID_ARGUMENT;
        }
        list.push_back(std::move(x));
    }
    std::lock_guard lk(state_mu_);
    exclusions_ = std::move(list);
    return EPSDK_OK;
}

int Engine::set_console(const json& input) {
    if (!input.contains("console") || !input["console"].is_object()) return EPSDK_E_INVALID_ARGUMENT;
    const auto& c = input["console"];
    if (!is_bool(c, "showAlerts") || !is_bool(c, "showNotifications") || !is_bool(c, "showTrayIcon")) {
        return EPSDK_E_INVALID_ARGUMENT;
    }
    std::lock_guard lk(state_mu_);
    // Only these three members are copied; others in the input are dropped.
    console_ = {{"showAlerts", c["showAlerts"]},
                {"showNotifications", c["showNotifications"]},
                {"showTrayIcon", c["showTrayIcon"]}};
    return EPSDK_OK;
}

int Engine::quarantine_enum(const json& input, json& output) {
    if (!is_unsigned(input, "startIndex") || !is_unsigned(input, "requestedCount")) return EPSDK_E_INVALID_ARGUMENT;
    const auto start = input["startIndex"].get<std::uint64_t>();
    const auto count = input["requestedCount"].get<std::uint64_t>();  // 0: all from start
    std::vector<QuarantineItem> items;
    std::uint64_t total = 0;
    const int rc = quarantine_.list(start, count, items, total);
    // Runs before the code is tested, so a failed listing gets its report too.
    report_repair();
    if (rc != EPSDK_OK) return rc;
    json arr = json::array();
    for (const auto& item : items) {
        json entry{{"itemId", item.id},
                   {"filePath", item.path},
                   {"quarantinedTime", item.time},
                   {"threatName", item.threat}};
        // A name that "filePath" cannot carry exactly goes as the hex of its bytes too, as the index keeps it.
        if (auto hex = exact_path_hex(item)) entry["filePathHex"] = std::move(*hex);
        arr.push_back(std::move(entry));
    }
    // totalCount is the total set by list, not the number of items in this answer.
    output = {{"items", std::move(arr)}, {"totalCount", total}};
    return EPSDK_OK;
}

// Checks the whole request before the first item is restored, so a malformed id at the end does
// not leave earlier ones restored. After that, each item is tried even if one before it failed.
int Engine::quarantine_restore(const json& input, json& output) {
    if (!input.contains("itemIds") || !input["itemIds"].is_array() || input["itemIds"].empty()) {
        return EPSDK_E_INVALID_ARGUMENT;
    }
    for (const auto& id : input["itemIds"]) {
        if (!id.is_string()) return EPSDK_E_INVALID_ARGUMENT;
    }
    if (!input.contains("restoreContext") || !input["restoreContext"].is_object()) return EPSDK_E_INVALID_ARGUMENT;
    const auto& ctx = input["restoreContext"];
    if (!is_bool(ctx, "keepItemInQuarantine") || !is_bool(ctx, "overwriteTarget") ||
        !ctx.contains("restoreTarget") || !ctx["restoreTarget"].is_number_integer() ||
        !ctx.contains("excludeFromScanning") || !ctx["excludeFromScanning"].is_array()) {
        return EPSDK_E_INVALID_ARGUMENT;
    }
    for (const auto& x : ctx["excludeFromScanning"]) {
        if (!x.is_number_integer()) return EPSDK_E_INVALID_ARGUMENT;
    }
    // Only the original location (0) is a restore target here.
    if (ctx["restoreTarget"].get<std::int64_t>() != 0) return EPSDK_E_NOT_SUPPORTED;
    const bool keep = ctx["keepItemInQuarantine"].get<bool>();
    const bool overwrite = ctx["overwriteTarget"].get<bool>();
    // Only emptiness counts: [1] and [1, 2] both exempt the restored files.
    const bool exclude = !ctx["excludeFromScanning"].empty();

    int result = EPSDK_OK;
    std::string reason;
    std::string note;
    for (const auto& id : input["itemIds"]) {
        // Fresh for each item, so what one restore reports is not repeated for the next.
        Quarantine::RestoreHooks hooks;
        hooks.exempt = exclude;
        // The path this item currently has in restoring_, or empty if there is none to take out.
        std::string temporary;
        // Spared while the restore runs; a temporary that a failure could not remove is spared no longer.
        hooks.writing = [&](const std::string& tmp) {
            std::lock_guard lk(state_mu_);
            restoring_.insert(tmp);
            temporary = tmp;
        };
        std::string left;
        // Ends the sparing early and clears temporary, so the removal after the restore has
        // nothing to do; left keeps the path for the scan.
        hooks.left = [&](const std::string& tmp) {
            std::lock_guard lk(state_mu_);
            restoring_.erase(tmp);
            temporary.clear();
            left = tmp;
        };
        // Called without state_mu_, because the hooks lock it themselves.
        int rc = quarantine_.restore(id.get<std::string>(), keep, overwrite, &hooks);
        bool watching = false;
        {
            std::lock_guard lk(state_mu_);
            // Handles the case where writing ran but left did not: the path must not stay spared
            // after the restore.
            if (!temporary.empty()) restoring_.erase(temporary);
            watching = on_access_;
        }
        // Its writing was not scanned while it was spared: it is now, as any file is.
        if (!left.empty() && watching) on_access_files({left});
        if (!hooks.kept_as.empty()) {
            // Written over by the restore otherwise: the owner finds it beside the restored file.
            note += std::string(note.empty() ? "" : "; ") + "what stood at " + hooks.original + " is kept as " + hooks.kept_as;
        }
        if (!hooks.said.empty()) {
            // Remarks go to the note for a restored item and to the reason for a failed one,
            // joined by "; ".
            std::string& told = rc == EPSDK_OK ? note : reason;
            told += std::string(told.empty() ? "" : "; ") + hooks.said;
        }
        if (rc == EPSDK_E_NOT_SUPPORTED) {
            reason = "the original name of item " + id.get<std::string>() +
                     " is not known exactly: it is not restored under another";
        }
        // Keeps the first failing code, as execute does for the batch.
        if (rc != EPSDK_OK && result == EPSDK_OK) result = rc;
    }
    // Set even when result is a failure: execute lifts both members out before it drops the
    // output.
    if (!reason.empty()) output["reason"] = reason;
    if (!note.empty()) output["note"] = note;
    return result;
}

}  // namespace zelk::standin
