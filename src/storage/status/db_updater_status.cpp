#include "storage/status/db_updater_status.h"

#include "core/json_fields.h"

namespace zelk {

using namespace json_fields;

const std::optional<MalwareDbStatus>& DbUpdaterStatus::slot(std::size_t index) const {
    static const std::optional<MalwareDbStatus> kNone;
    return index < dbs.size() ? dbs[index] : kNone;
}

void to_json(nlohmann::json& j, const MalwareDbStatus& v) {
    nlohmann::json state = nullptr;
    if (v.state) {
        state = enum_value(*v.state);
    }
    j = nlohmann::json{{"state", std::move(state)},
                       {"last_valid_check", optional_value(v.last_valid_check)},
                       {"last_update", v.last_update},
                       {"version", v.version},
                       {"path", v.path}};
}

void from_json(const nlohmann::json& j, MalwareDbStatus& v) {
    std::optional<std::int32_t> state;
    if (v.state) {
        state = enum_value(*v.state);
    }
    read_when_present(j, "state", state);
    v.state.reset();
    if (state) {
        v.state = static_cast<MalwareDbStatus::State>(*state);
    }
    read_when_present(j, "last_valid_check", v.last_valid_check);
    read_required(j, "last_update", v.last_update);
    read_required(j, "version", v.version);
    read_required(j, "path", v.path);
}

void to_json(nlohmann::json& j, const DbUpdaterStatus& v) {
    auto dbs = nlohmann::json::array();
    for (const auto& db : v.dbs) {
        dbs.push_back(optional_value(db));
    }
    j = nlohmann::json{{"dbs", std::move(dbs)}};
}

void from_json(const nlohmann::json& j, DbUpdaterStatus& v) {
    const auto& dbs = j.at("dbs");
    if (!dbs.is_array()) {
        dbs.get<std::vector<nlohmann::json>>();  // the library's type error
    }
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
}

}  // namespace zelk
