/*
 * The tables here decide which member names of a document keep their values in a log line. A
 * request path is looked up in kPaths, which gives a Reply, and kModels turns that into a
 * ReplyModel whose spans point at the name lists above it. The tables are constants with static
 * storage, so the references handed out stay valid and lookups need no lock. Whatever matches
 * nothing ends at the unknown model, whose lists are empty, so a forgotten entry hides values
 * instead of showing them.
 */
#include "core/reply_models.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zelk {
namespace {

constexpr std::string_view kEnvelope[] = {"isSuccessful", "error"};

// Listing "actions" shows the plain items of that array, but an object inside it is judged by its
// own members: in ["get_actions_v2",{"id":"x"}] the word stays and the value of "id" is described,
// as "id" is not listed here.
constexpr std::string_view kStatus[] = {"isSuccessful", "error", "actions"};

// Flags, counts, versions and choices of the configuration; names, paths, hashes and lists of the user's are not
// on it, and neither is any member of the global configuration.
constexpr std::string_view kConfiguration[] = {
    "isSuccessful", "error", "profileId", "cfgVersion", "enabled", "id", "policy", "action", "default_action",
    "actions_for_infected", "actions_for_infected_local", "actions_for_infected_network", "actions_for_suspicious",
    "actions_for_suspicious_local", "actions_for_suspicious_network", "block_unverified",
    "cloud_communication_enabled", "code_buffers", "code_buffers_detection_action", "enable_alerts",
    "enable_incidents", "exploits", "feedback_generation", "feedback_upload", "greyware", "max_archive_depth_level",
    "max_archive_file_size_bytes", "max_file_size_bytes", "compute_sha256_max_file_size_bytes",
    "sha256_max_file_size_bytes", "paranoid_configuration", "ransomware", "scan_PUA", "scan_adware",
    "scan_application", "scan_archives", "scan_boot", "scan_dialer", "scan_drives", "scan_email",
    "scan_key_loggers", "scan_process_cmdline", "scan_process_memory", "scan_process_start", "scan_processes",
    "scan_registry", "scan_spyware", "suspicious_files", "targeted_attacks", "threshold", "use_exclusions",
    "use_smart_scan"};

constexpr std::string_view kActions[] = {"isSuccessful", "error",   "terminateActions", "id",         "type",
                                         "application",  "createdAt", "createdBy",      "delay",      "pid",
                                         "quarantineId", "reference_id"};

constexpr std::string_view kActionReport[] = {"updateSyncIndex", "stage", "terminationAck", "timestamp", "type",
                                              "reference_id"};

// The addresses are listed by their bare names, without the object that may hold them, because a
// member is looked up by its own name alone.
constexpr std::string_view kRegion[] = {"isSuccessful",         "error",
                                        "registrationServiceUrl", "certifiedRegistrationServiceUrl",
                                        "configServiceUrl",     "onlineServiceUrl",
                                        "clientUpgradeServiceUrl", "logUploadServiceUrl",
                                        "telemetryServiceUrl"};

constexpr std::string_view kCertificate[] = {"isSuccessful", "error", "endpointID", "accountID"};

constexpr std::string_view kDownloadUrl[] = {"isSuccessful", "error", "downloadUrl"};

constexpr std::string_view kClientVersion[] = {"version", "url"};

constexpr std::string_view kTelemetry[] = {"isSuccessful", "error", "message"};

// The unknown model must stay first, since reply_model falls back to the front entry. The spans do
// not own the names, so a list used here has to be a static array. The third field is empty in
// every entry, which makes shows_entry false for every key at present.
constexpr std::array kModels = {
    std::pair{Reply::unknown, ReplyModel{"unknown", {}, {}}},
    std::pair{Reply::envelope, ReplyModel{"envelope", kEnvelope, {}}},
    std::pair{Reply::status, ReplyModel{"status reply", kStatus, {}}},
    std::pair{Reply::configuration, ReplyModel{"configuration reply", kConfiguration, {}}},
    std::pair{Reply::actions, ReplyModel{"actions reply", kActions, {}}},
    std::pair{Reply::action_report, ReplyModel{"action report", kActionReport, {}}},
    std::pair{Reply::region, ReplyModel{"region reply", kRegion, {}}},
    std::pair{Reply::certificate, ReplyModel{"certificate reply", kCertificate, {}}},
    std::pair{Reply::download_url, ReplyModel{"download address reply", kDownloadUrl, {}}},
    std::pair{Reply::client_version, ReplyModel{"client version reply", kClientVersion, {}}},
    std::pair{Reply::telemetry, ReplyModel{"telemetry reply", kTelemetry, {}}},
};

// Request paths as the clients pass them; a path below "actions/" is an action's report.
constexpr std::pair<std::string_view, Reply> kPaths[] = {
    {"sync/UpdateClientStatus", Reply::status},
    {"getCfg", Reply::configuration},
    {"actions", Reply::actions},
    {"api/endpoint-registration/region", Reply::region},
    {"region/refresh", Reply::region},
    {"registration/start", Reply::certificate},
    {"certificate/renew/start", Reply::certificate},
    {"check-connection", Reply::envelope},
    {"registration/done", Reply::envelope},
    {"get-core-config", Reply::envelope},
    {"events/uploadV2", Reply::envelope},
    {"eppUpdate", Reply::telemetry},
    {"get-sdk-download-url", Reply::download_url},
    {"getClientVersionByAccId", Reply::client_version},
};

constexpr std::string_view kShownHeaders[] = {"content-type", "content-length", "date",
                                              "server",       "transfer-encoding", "connection"};

// Compares whole names byte for byte; an empty list gives false.
bool listed(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool equal_without_ascii_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has,
    // and would run past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds A to Z alone, independent of the locale; other bytes, those of UTF-8
               // included, must match exactly.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool ReplyModel::shows(std::string_view member) const {
    return listed(shown_members, member);
}

bool ReplyModel::shows_entry(std::string_view key) const {
    return listed(shown_entry_keys, key);
}

const ReplyModel& reply_model(Reply reply) {
    for (const auto& [which, model] : kModels) {
        if (which == reply) return model;
    }
    // Reached when an enumerator has no entry in kModels, so adding one to Reply without a model
    // hides its values.
    return kModels.front().second;
}

// For "/api/epp-config/getCfg" the leading slash goes first; the rest is not equal to "getCfg" but
// ends with it after a slash, so the configuration model is returned.
const ReplyModel& reply_model_for_path(std::string_view path) {
    // The query has to go before the comparison, which looks at the end of the path. Without a '?'
    // find gives npos, and substr then keeps the whole path.
    path = path.substr(0, path.find('?'));
    while (path.starts_with('/')) path.remove_prefix(1);
    // A client on an address with a path of its own ("/api/epp-config") is given the rest.
    for (const auto& [known, reply] : kPaths) {
        // The path must be longer than the known one before the character in front of the match is
        // read, or the index would wrap below zero. That character has to be a slash, which keeps
        // "xgetCfg" from passing as "getCfg". The first match in table order wins.
        if (path == known || (path.size() > known.size() && path.ends_with(known) &&
                              path[path.size() - known.size() - 1] == '/')) {
            return reply_model(reply);
        }
    }
    // What follows "actions/" varies with the action, so this is a prefix test and not a table
    // entry; "actions/a%2Fb" gives the envelope model.
    if (path.starts_with("actions/")) return reply_model(Reply::envelope);
    return reply_model(Reply::unknown);
}

const ReplyModel& request_model_for_path(std::string_view path) {
    return reply_model(path.starts_with("actions/") ? Reply::action_report : Reply::unknown);
}

bool is_shown_header(std::string_view name) {
    // Whole names are compared, so a header name with a trailing blank or a missing letter is not
    // shown.
    return std::any_of(std::begin(kShownHeaders), std::end(kShownHeaders),
                       [&](std::string_view shown) { return equal_without_ascii_case(name, shown); });
}

}  // namespace zelk
