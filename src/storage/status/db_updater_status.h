#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// State of one engine database.
struct MalwareDbStatus {
    enum class State : std::int32_t { UpToDate = 0, Updating = 1, Outdated = 2, Offline = 3, InternalError = 4 };

    std::optional<State> state;
    std::optional<std::int64_t> last_valid_check;
    std::string path;
    std::int64_t last_update = 0;
    std::uint64_t version = 0;
    bool operator==(const MalwareDbStatus&) const = default;
};

// Slots: 0 behavioural detection, 1 malware scanner, 2 signatures, 3 unused, 4 anti-exploit.
// A stored record may hold fewer slots; readers check the size.
struct DbUpdaterStatus {
    static constexpr std::size_t kSlots = 5;
    std::vector<std::optional<MalwareDbStatus>> dbs = std::vector<std::optional<MalwareDbStatus>>(kSlots);

    // The slot, or nothing when the record is shorter.
    const std::optional<MalwareDbStatus>& slot(std::size_t index) const;
    bool operator==(const DbUpdaterStatus&) const = default;
};

void to_json(nlohmann::json& j, const MalwareDbStatus& v);
void from_json(const nlohmann::json& j, MalwareDbStatus& v);
void to_json(nlohmann::json& j, const DbUpdaterStatus& v);
void from_json(const nlohmann::json& j, DbUpdaterStatus& v);

}  // namespace zelk
