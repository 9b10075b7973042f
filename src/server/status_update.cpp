/*
 * Fills the status report from the stored task statuses and machine facts, posts it to the service
 * and hands back the notification words of the reply, keeping the connected flag and the run of
 * failures in StatusReporting current. It also acknowledges old-protocol actions and moves the
 * device between protecting, deleted, wiped and certificate-expired. The mark functions write the
 * reason into the status; the enter functions slow or stop the report timer, tell the security
 * task and clear the configuration. init_client_status has to run before the first report, since
 * send_status_update fills only the members that can change.
 */
#include "server/status_update.h"

#include "core/http/json_request.h"
#include "core/http/server_response.h"
#include "core/logging.h"
#include "core/redaction.h"
#include "core/utils.h"
#include "core/version.h"
#include "messages/security_messages.h"
#include "messages/server_communicator_messages.h"
#include "os/bounded_json.h"
#include "storage/events/action_status_update.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace zelk {
namespace {

// Process-wide: a warm reset builds a new task but keeps pacing the debug copy.
int g_report_counter = 0;

// Gives local time with a numeric offset that has no colon, ending for example in
// "T13:45:00+0200". localtime_r fills the caller's struct, whereas localtime would use a buffer
// shared between threads.
std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%FT%T%z", &local);
    return text;
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tells the security task whether the endpoint is active: false on entering the deleted or
// certificate-expired state, true on resuming.
void send_activity(ITaskOperations& ops, bool active) {
    ops.send_message_to_task(kSecurityTaskName, make_message<messages::security::EndpointActivityStatus>(
                                                    EndpointActivityStatusMessageData{.active = active}));
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup, so it has to stay in the namespace of
// OldEndpointAction. at() throws on a missing key and get_to on a wrong type.
void from_json(const nlohmann::json& j, OldEndpointAction& action) {
    j.at("id").get_to(action.id);
    j.at("type").get_to(action.type);
    action.params = j.at("params");
}

int status_report_counter() { return g_report_counter; }

void init_client_status(StatusReporting& report, MachineInfo& machine_info) {
    auto& info = report.client_status.endpointInfo;
    info.osName = machine_info.machine_os_name();
    info.osVersion = machine_info.machine_os_version();
    info.machineName = machine_info.machine_name();
    info.systemBootTimeEpoch = machine_info.boot_time();
    info.version = get_agent_version_tag();
    info.compilationDatetime = get_compilation_date() + " " + get_compilation_time();
    info.compilationGitCommit = get_git_revision();
    report.client_status.malwareDbStatus = DbUpdaterStatus{};
}

// Refreshes the report, posts it and returns the "actions" words. Without a stored security status
// nothing is sent and the result is empty, as it also is for a reply without notifications; the
// failure count, the connected flag and the report counter then stay untouched. The new connection
// facts are set in memory only; this function does not store them.
std::vector<std::string> send_status_update(StatusReporting& reporting, const CommunicatorShared& shared,
                                            HttpClient& online_client, const Cfg& current_cfg) {
    auto security = reporting.security_status.get();
    auto dus = reporting.dus.get();  // taken like the others; the report keeps its construction-time value
    (void)dus;
    auto self_update = reporting.self_update_status.get();
    if (!security) {
        shared.logger->warn("Failed to get security task status for a status update");
        return {};
    }
    // Refers into what `security` holds, so that variable must outlive the copies below.
    const SecurityTaskStatus& sec = **security;
    auto& report = reporting.client_status;
    report.currentProfileId = current_cfg.profileId;
    report.currentCfgVersion = current_cfg.cfgVersion;
    report.profileName = current_cfg.profileName;
    report.endpointInfo.loggedInUser = shared.machine_info.logged_in_user();
    report.endpointInfo.macAddress = shared.machine_info.mac_address();
    report.onAccessStatus = sec.onaccess;
    report.atcStatus = sec.atc;
    report.quarantinedFiles = sec.quarantined_files;
    report.onDemandScanStatus = sec.on_demand_scan;
    report.antiTamperStatus = sec.anti_tamper;
    report.edrStatus = sec.edr;
    report.antiExploitStatus = sec.anti_exploit;
    report.installedAntiVirusProducts = sec.installed_anti_virus_products;
    report.engineInitErrorMsg = sec.cst_init_error_msg;
    report.generalSecurityStatus = sec.protection_state;
    report.errorState = sec.error;
    // -1 stands for "no self-update status stored".
    report.lastUpdateTime = self_update ? (*self_update)->last_update_time : -1;
    report.currentLocalTime = local_time_now();

    std::vector<std::string> notifications;
    // Building the body lies inside the try as well, so an error there counts as a failed report
    // just like a network or reply error.
    try {
        // Outside text (paths, user names) may hold invalid UTF-8: it is replaced, never a reason to fail.
        nlohmann::json body_json;
        to_json(body_json, report);
        const std::string body = dump_json(body_json);
        // Tested before the increment, so the 1st, 11th and 21st reports are logged. The increment
        // comes before the send, so a report that then fails counts too.
        if (g_report_counter % 10 == 0) {
            // Bounded like a reply: a quarantine list of long paths makes a report of tens of kilobytes. The report
            // is the daemon's own, built from typed fields: shown as it is, escaped.
            const std::string loggable = status_to_loggable_string(report);
            shared.logger->debug("Updating status with content {}",
                                 escaped_excerpt(loggable, kLoggedReplyBytes, loggable.size()));
        }
        ++g_report_counter;
        const HttpRequest request{.path = "sync/UpdateClientStatus"};
        auto response = online_client.send_body_request(request, HttpMethod::Post, body);
        auto reply = parse_reply_json(response);
        if (!reply.is_object()) {
            throw std::runtime_error("status reply is not a JSON object");
        }
        // A reply without "actions", or with an entry that is not a string, throws here and makes
        // the whole report a failure, even though the service has answered.
        notifications = reply.at("actions").get<std::vector<std::string>>();
    } catch (...) {
        ++reporting.failures;
        // One lost report is tolerated: at 1 failure the connected flag keeps its value, from 2 on
        // it is cleared and the warning is repeated each time.
        if (reporting.failures >= 2) {
            shared.logger->warn(
                "Marking connectivity to server as offline because the request failed 2 or more times in a row");
            reporting.status.connected = false;
        }
        // Rethrows the same exception object, so the caller can still tell the kinds of failure
        // apart.
        throw;
    }
    // Reached only once the reply has been read in full. A single success ends the run of
    // failures, and the communication time moves only here.
    reporting.status.connected = true;
    reporting.failures = 0;
    reporting.status.lastCommunicationTime = unix_seconds_now();
    return notifications;
}

void acknowledge_old_actions(HttpClient& config_client, const CommunicatorShared& shared) {
    auto response = config_client.get_request("actions", std::nullopt, false, kMaxActionsReplyBytes);
    auto reply = parse_reply_json(response);
    // Every key is required; "isSuccessful" is not looked at.
    (void)reply.at("isSuccessful").get<bool>();
    (void)reply.at("error").get<std::string>();
    // The whole list is converted before the first acknowledgement goes out, so one malformed
    // entry means that none is acknowledged.
    process_endpoint_actions(config_client, shared, reply.at("actions").get<std::vector<OldEndpointAction>>());
}

// Sends one PATCH per action in list order. An exception ends the loop: earlier actions are then
// acknowledged and later ones are not. An identifier listed twice is acknowledged twice, and an
// empty list sends nothing.
void process_endpoint_actions(HttpClient& config_client, const CommunicatorShared& shared,
                              const std::vector<OldEndpointAction>& actions) {
    for (const auto& action : actions) {
        shared.logger->debug("Sending update for old pending action: {}", action.id);
        // This timestamp is in milliseconds, unlike lastCommunicationTime, which is in seconds.
        ActionStatusUpdate update{.action_id = action.id,
                                  .stage = "DELIVERED",
                                  .message = "",
                                  .timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()};
        nlohmann::json status;
        to_json(status, update);
        const std::string body = dump_json(nlohmann::json{{"status", status}});
        // The identifier comes from the service: encoded so that it stays one path segment.
        const std::string path = "actions/" + percent_encode_path_segment(action.id);
        const HttpRequest request{.path = path, .log_content = true};
        auto response = config_client.send_body_request(request, HttpMethod::Patch, body);
        (void)parse_reply_json(response).get<ServerResponse>();
    }
}

// Stores last, so that the stored copy already has the connected flag cleared by
// enter_deleted_state. If storing throws, the timer, the security task and the configuration have
// changed already. The identity is kept, unlike in mark_endpoint_wiped.
void mark_endpoint_deleted(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                           ITaskOperations& ops) {
    report.status.deleted = true;
    report.status.onboarding_state = {OnboardingStatus::NeedsToken, "Endpoint was deleted from previous account"};
    enter_deleted_state(report, cfg, shared, ops);
    report.unit.store(report.status);
}

// Sets neither the deleted flag nor the reason and stores nothing; mark_endpoint_deleted does that
// around it.
void enter_deleted_state(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                         ITaskOperations& ops) {
    shared.logger->debug("Entering endpoint deleted state");
    // Hours become seconds: the default of 24 gives 86400. The timer message stays
    // SendStatusUpdate, so reports go on at this slower pace.
    ops.change_timer_period(kServerCommunicatorTaskName, report.deleted_period_hours * 3600,
                            static_cast<int>(ServerCommunicatorMessageType::SendStatusUpdate));
    send_activity(ops, false);
    clear_cfg(cfg);
    report.status.connected = false;
}

// Goes further than the deleted state with the stored data, dropping the identity and the core
// configuration too, but touches neither the timer nor the security task. The status is stored
// after all its members have been changed.
void mark_endpoint_wiped(StatusReporting& report, CfgState& cfg, AtomicUnitStorage<platform::at::CfgObject>& core_cfg) {
    report.status.onboarding_state = {OnboardingStatus::NeedsToken, std::string(kWipedReason)};
    clear_cfg(cfg);
    report.status.connected = false;
    report.status.identity.reset();
    core_cfg.clear();
    report.unit.store(report.status);
}

void mark_certificate_expired(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                              ITaskOperations& ops) {
    report.status.cert_expired = true;
    report.status.onboarding_state = {OnboardingStatus::NeedsToken, "Client certificate of endpoint is invalid"};
    enter_cert_expired_state(report, cfg, shared, ops);
}

void enter_cert_expired_state(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                              ITaskOperations& ops) {
    shared.logger->debug("Entering cert expired state");
    // Passes an optional that is empty by default, meaning no period, where the other states pass
    // a number of seconds.
    ops.change_timer_period(kServerCommunicatorTaskName, report.expired_period,
                            static_cast<int>(ServerCommunicatorMessageType::SendStatusUpdate));
    send_activity(ops, false);
    clear_cfg(cfg);
    report.status.connected = false;
}

// Restores the normal period and the activity only. The cleared configuration does not come back
// here, and the connected flag returns with the next successful report.
void resume_protecting_state(StatusReporting& report, const CommunicatorShared& shared, ITaskOperations& ops) {
    shared.logger->debug("Resuming protecting state");
    ops.change_timer_period(kServerCommunicatorTaskName, report.period_sec,
                            static_cast<int>(ServerCommunicatorMessageType::SendStatusUpdate));
    send_activity(ops, true);
}

// Missing or empty text is a normal case and gives nothing without a log line; text that cannot be
// parsed is logged as an error.
std::optional<std::uint32_t> convert_ip_to_uint(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    in_addr address{};
    const int result = inet_pton(AF_INET, text->c_str(), &address);
    if (result == 1) {
        // inet_pton stores the bytes in network order; ntohl makes them a host number, so the
        // bytes 1, 2, 3, 4 give 0x01020304 = 16909060.
        return ntohl(address.s_addr);
    }
    auto logger = get_logger("http");
    if (result == 0) {
        logger->error("invalid ipv4 address received: {}", *text);
    } else {
        logger->error("error in pton: {}", errno);
    }
    return std::nullopt;
}

}  // namespace zelk
