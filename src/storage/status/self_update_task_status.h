#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace zelk {

// Written by the self-update task (row "self_update_status").
struct SelfUpdateTaskStatus {
    std::int64_t last_update_time = 0;  // seconds since the epoch the agent last found itself upgraded
    bool operator==(const SelfUpdateTaskStatus&) const = default;
};

void to_json(nlohmann::json& j, const SelfUpdateTaskStatus& v);
void from_json(const nlohmann::json& j, SelfUpdateTaskStatus& v);

}  // namespace zelk
