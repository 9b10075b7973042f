#include "engine/security/product_event_intake.h"

#include "core/logging.h"
#include "core/redaction.h"
#include "storage/events/events.h"
#include "os/bounded_json.h"
#include "runtime/escaped_text.h"

#include <cmath>
#include <limits>
#include <utility>

namespace zelk {

using nlohmann::json;

namespace {

const json::array_t& engine_array(const json& value) {
    // Throws the library's type error for anything but an array.
    return value.get_ref<const json::array_t&>();
}

}  // namespace

std::uint8_t engine_u8(const json& value) {
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        if (!std::isfinite(truncated)) {
            return 0;
        }
        double low = std::fmod(truncated, 256.0);
        if (low < 0) {
            low += 256.0;
        }
        return static_cast<std::uint8_t>(low);
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    // Integers (a negative one wraps, keeping its low bits); other types throw the library's type error.
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
}

std::uint64_t engine_u64(const json& value) {
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        if (!(truncated > 0)) {
            return 0;
        }
        if (truncated >= 18446744073709551616.0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return static_cast<std::uint64_t>(truncated);
    }
    // Integers unchanged; booleans and other types throw the library's type error.
    return value.get<std::uint64_t>();
}

void from_json(const json& j, EPSDKChainEntry& v) {
    v.name = j.at("name").get<std::string>();
    v.sha256 = j.at("sha256").get<std::string>();
}

void from_json(const json& j, EPSDKUserInfo& v) {
    v.userSid = j.at("userSid").get<std::string>();
    v.userName = j.at("userName").get<std::string>();
    v.userType = j.at("userType").get<std::string>();
}

void from_json(const json& j, EPSDKMalwareExtraData& v) {
    v.flags = engine_u8(j.at("flags"));
    v.userInfo = j.at("userInfo").get<EPSDKUserInfo>();
    v.chain.clear();
    for (const auto& entry : engine_array(j.at("objectInfo").at("chain"))) {
        v.chain.push_back(entry.get<EPSDKChainEntry>());
    }
}

void from_json(const json& j, EPSDKMalwareItem& v) {
    v.object = j.at("object").get<std::string>();
    v.quarid = j.at("quarid").get<std::string>();
    v.threattype = engine_u8(j.at("threattype"));
    v.extraData = j.at("extraData").get<EPSDKMalwareExtraData>();
    v.takenaction.clear();
    for (const auto& action : engine_array(j.at("takenaction"))) {
        v.takenaction.push_back(engine_u8(action));
    }
    v.threatname = j.at("threatname").get<std::string>();
    v.state = engine_u8(j.at("state"));
    v.path = j.at("path").get<std::string>();
    v.evTimestamp = engine_u64(j.at("evTimestamp"));
    v.maltype = engine_u8(j.at("maltype"));
}

void from_json(const json& j, EPSDKOnDemandMalware& v) {
    v.taskid = j.at("taskid").get<std::string>();
    v.polid = j.at("polid").get<std::string>();
    v.items.clear();
    for (const auto& item : engine_array(j.at("items"))) {
        v.items.push_back(item.get<EPSDKMalwareItem>());
    }
}

std::string threat_type_name(std::uint8_t threat_type) {
    static constexpr const char* kNames[] = {"virus",  "spyware", "adware",      "spam",
                                             "rootkit", "dialer", "application", "archive bomb"};
    return threat_type < std::size(kNames) ? kNames[threat_type] : "unknown";
}

std::int32_t file_status_code(std::uint8_t engine_state) {
    switch (engine_state) {
        case 0: return 13;
        case 1: return 1;
        case 2: return 3;
        case 3: return 14;
        case 4: return 4;
        case 5: return 5;
        default: return 0;
    }
}

std::int32_t action_code(std::uint8_t engine_action) {
    switch (engine_action) {
        case 1: return 2;
        case 3: return 5;
        case 5: return 4;
        case 7: return 6;
        case 10: return 3;
        default: return 0;
    }
}

FileMalwareData make_file_malware_data(const EPSDKMalwareItem& item, const std::string& raw_event) {
    FileMalwareData data;
    data.raw_event = raw_event;
    data.quarantine_id = item.quarid;
    data.file_path = item.path;
    data.threat_name = item.threatname;
    data.threat_type = threat_type_name(item.threattype);
    if (!item.extraData.chain.empty()) {
        data.sha256 = item.extraData.chain.back().sha256;
    }
    for (std::uint8_t action : item.takenaction) {
        data.actions_taken.push_back(ActionTaken{action_code(action), std::nullopt});
    }
    data.final_status = file_status_code(item.state);
    return data;
}

OnAccessMalwareData make_on_access_malware_data(const EPSDKMalwareItem& item, const std::string& raw_event) {
    FileMalwareData file = make_file_malware_data(item, raw_event);
    OnAccessMalwareData data;
    data.raw_event = std::move(file.raw_event);
    data.quarantine_id = std::move(file.quarantine_id);
    data.file_path = std::move(file.file_path);
    data.threat_name = std::move(file.threat_name);
    data.threat_type = std::move(file.threat_type);
    data.sha256 = std::move(file.sha256);
    data.actions_taken = std::move(file.actions_taken);
    data.final_status = file.final_status;
    data.user_sid = item.extraData.userInfo.userSid;
    data.object_name = item.object;
    return data;
}

namespace {

// A detection's whole event once more, right after the line that names it, bounded like every engine text.
void log_full_event(spdlog::logger& logger, const std::string& name, const std::string& data) {
    SPDLOG_LOGGER_INFO(&logger, "Full Event:\nName={}\nData={}",
                       escaped_excerpt(name, kBodyExcerptBytes, name.size()),
                       escaped_excerpt(data, kLoggedReplyBytes, data.size()));
}

}  // namespace

void handle_product_event(const std::string& name, const std::string& data, PendingEvents& pending,
                          spdlog::logger& logger) noexcept {
    EventList events;
    // The engine's quarantine items that this event reports, by which a report made again is known.
    std::vector<std::string> items;
    try {
        // Logged before it is read, so that one the intake refuses is in the log too.
        // The engine's JSON is bounded like a reply: an on-demand scan reports every item it found in one event.
        // It is the engine's own account of files and threats, no document of the service's: shown escaped.
        SPDLOG_LOGGER_INFO(&logger, "Product event:\nName={}\nData={}", escaped_excerpt(name, kBodyExcerptBytes, name.size()),
                           escaped_excerpt(data, kLoggedReplyBytes, data.size()));
        // One parse serves the typed events and the generic event's copy of the engine's JSON.
        json document = parse_json(data);
        // An event that warns (work that waits, e.g. changed files a catch-up has not scanned yet) says so at the
        // level a warning is looked for at.
        if (document.is_object() && document.contains("warning") && document["warning"].is_string()) {
            SPDLOG_LOGGER_WARN(&logger, "Product event {} warns: {}", rt::escaped_text(name),
                               rt::escaped_text(document["warning"].get<std::string>()));
        }
        if (name == kOnAccessMalwareEventName) {
            const auto item = document.get<EPSDKMalwareItem>();
            SPDLOG_LOGGER_INFO(&logger, "Malware found {}", item.threatname);
            log_full_event(logger, name, data);
            events.push_back(std::make_shared<OnAccessMalwareEventInfo>(make_on_access_malware_data(item, data)));
            if (!item.quarid.empty()) {
                items.push_back(item.quarid);
            }
        } else if (name == kOnDemandMalwareEventName) {
            // Every item is read before the first event is built, so a malformed item adds nothing.
            const auto scan = document.get<EPSDKOnDemandMalware>();
            SPDLOG_LOGGER_INFO(&logger, "OnDemand Malware found");
            log_full_event(logger, name, data);
            for (const auto& item : scan.items) {
                events.push_back(std::make_shared<OnDemandMalwareEventInfo>(make_file_malware_data(item, data)));
                if (!item.quarid.empty()) {
                    items.push_back(item.quarid);
                }
            }
        }
        auto generic = std::make_shared<GenericEPSDKEvent>();
        generic->record().platform = "Linux";
        generic->record().raw_json = std::move(document);
        events.push_back(std::move(generic));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(&logger, "Unable to process Brightwall event with error : {}", error.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(&logger, "Unable to process Brightwall event (unknown failure)");
    }
    if (events.empty()) {
        return;
    }
    try {
        pending.append(std::move(events), std::move(items));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(&logger, "Unable to keep the events of a Brightwall event: {}", error.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(&logger, "Unable to keep the events of a Brightwall event (unknown failure)");
    }
}

}  // namespace zelk
