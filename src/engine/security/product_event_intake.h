#pragma once

// Turns the engine's product events into the system's events and hands them to the pending events, which keep them
// until the security task's next status refresh.

#include "engine/security/pending_events.h"
#include "storage/events/event_list.h"
#include "storage/events/event_info.h"
#include "storage/events/malware_events.h"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk {

inline constexpr const char* kOnAccessMalwareEventName = "FileScan.OnAccess.Malware";
inline constexpr const char* kOnDemandMalwareEventName = "FileScan.OnDemand.Malware";

struct EPSDKChainEntry {
    std::string name;
    std::string sha256;
};

struct EPSDKUserInfo {
    std::string userSid;
    std::string userName;
    std::string userType;
};

struct EPSDKMalwareExtraData {
    std::uint8_t flags = 0;
    EPSDKUserInfo userInfo;
    std::vector<EPSDKChainEntry> chain;  // "objectInfo"."chain", in the engine's order
};

// One detection as the engine reports it; every member is required.
struct EPSDKMalwareItem {
    std::string object;
    std::string quarid;
    std::uint8_t threattype = 0;
    EPSDKMalwareExtraData extraData;
    std::vector<std::uint8_t> takenaction;
    std::string threatname;
    std::uint8_t state = 0;
    std::string path;
    std::uint64_t evTimestamp = 0;
    std::uint8_t maltype = 0;
};

struct EPSDKOnDemandMalware {
    std::string taskid;
    std::string polid;
    std::vector<EPSDKMalwareItem> items;
};

// Engine numbers: booleans and integers keep their low 8 bits, floating-point numbers are truncated toward zero
// first. Any other JSON type throws the JSON library's type error.
std::uint8_t engine_u8(const nlohmann::json& value);
// Integers unchanged, floating-point numbers truncated (clamped to the unsigned 64-bit range).
std::uint64_t engine_u64(const nlohmann::json& value);

void from_json(const nlohmann::json& j, EPSDKChainEntry& v);
void from_json(const nlohmann::json& j, EPSDKUserInfo& v);
void from_json(const nlohmann::json& j, EPSDKMalwareExtraData& v);
void from_json(const nlohmann::json& j, EPSDKMalwareItem& v);
void from_json(const nlohmann::json& j, EPSDKOnDemandMalware& v);

// The engine's codes in the system's terms.
std::string threat_type_name(std::uint8_t threat_type);
std::int32_t file_status_code(std::uint8_t engine_state);
std::int32_t action_code(std::uint8_t engine_action);

FileMalwareData make_file_malware_data(const EPSDKMalwareItem& item, const std::string& raw_event);
OnAccessMalwareData make_on_access_malware_data(const EPSDKMalwareItem& item, const std::string& raw_event);

// The product-event handler: typed detection events first, then one generic event carrying the engine's JSON, handed
// to `pending` together (one journal write per engine event). A failure ends the handling of this event (the events
// made before it are still handed over); nothing is thrown.
void handle_product_event(const std::string& name, const std::string& data, PendingEvents& pending,
                          spdlog::logger& logger) noexcept;

}  // namespace zelk
