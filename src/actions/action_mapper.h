#pragma once

#include "actions/endpoint_action.h"
#include "core/clock.h"
#include "core/scheduler/task_operations.h"

#include <memory>

namespace zelk {

// Makes the runnable object of a stored action.
class ActionMapper {
public:
    // Nothing for a type it does not know.
    virtual std::unique_ptr<EndpointAction> map(const ActionEntry& entry) = 0;
    virtual ~ActionMapper() = default;
};

// The action types of this program, matched exactly and case-sensitively.
class EppActionMapper final : public ActionMapper {
public:
    explicit EppActionMapper(ITaskOperations& operations, std::shared_ptr<const IClock> clock = SystemClock::instance());
    std::unique_ptr<EndpointAction> map(const ActionEntry& entry) override;

private:
    ITaskOperations* operations_;
    std::shared_ptr<const IClock> clock_;
};

}  // namespace zelk
