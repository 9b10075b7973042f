/*
 * Ties the self-update record's single time value to its JSON key, which must be present on
 * reading.
 */
#include "storage/status/self_update_task_status.h"

#include "core/json_fields.h"

#include <array>

namespace zelk {

namespace {

constexpr std::array kSelfUpdateTaskStatus{
    json_fields::field<&SelfUpdateTaskStatus::last_update_time>("last_update_time"),
};

}  // namespace

ZELK_JSON_RECORD(SelfUpdateTaskStatus, kSelfUpdateTaskStatus)

}  // namespace zelk
