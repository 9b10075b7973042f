/*
 * Maps the engine database records to and from JSON through field tables, which the record macros
 * at the end bind to the types. The list of slots has its own writer and reader, because an empty
 * slot is stored as null to keep the later ones at their index.
 */
#include "storage/status/db_updater_status.h"

#include "core/json_fields.h"

#include <array>

namespace zelk {

using namespace json_fields;

const std::optional<MalwareDbStatus>& DbUpdaterStatus::slot(std::size_t index) const {
    // The function returns a reference, so the empty answer needs static lifetime. With two stored
    // slots, slot(4) returns this one.
    static const std::optional<MalwareDbStatus> kNone;
    return index < dbs.size() ? dbs[index] : kNone;
}

namespace {

using M = MalwareDbStatus;
constexpr std::array kMalwareDbStatus{
    field<&M::state, Rule::Optional>("state"),
    field<&M::last_valid_check, Rule::Optional>("last_valid_check"),
    field<&M::last_update>("last_update"),
    field<&M::version>("version"),
    field<&M::path>("path"),
};

// One entry per slot; null for an empty slot.
constexpr Field<DbUpdaterStatus> kDbs{
    "dbs",
    [](nlohmann::json& out, const char* key, const DbUpdaterStatus& v) {
        auto dbs = nlohmann::json::array();
        for (const auto& db : v.dbs) {
            dbs.push_back(optional_value(db));
        }
        out[key] = std::move(dbs);
    },
    [](const nlohmann::json& in, const char* key, DbUpdaterStatus& v) {
        const auto& dbs = in.at(key);
        if (!dbs.is_array()) {
            dbs.get<std::vector<nlohmann::json>>();  // the library's type error
        }
        // Filled aside and moved in at the end: an element that throws leaves v.dbs as it was. The
        // result has as many slots as the array, not kSlots.
        std::vector<std::optional<MalwareDbStatus>> slots;
        slots.reserve(dbs.size());
        for (const auto& element : dbs) {
            if (element.is_null()) {
                slots.emplace_back();
            } else {
                slots.emplace_back(element.get<MalwareDbStatus>());
            }
        }
        v.dbs = std::move(slots);
    },
};
constexpr std::array kDbUpdaterStatus{kDbs};

}  // namespace

ZELK_JSON_RECORD(MalwareDbStatus, kMalwareDbStatus)
ZELK_JSON_RECORD(DbUpdaterStatus, kDbUpdaterStatus)

}  // namespace zelk
