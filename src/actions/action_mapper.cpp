#include "actions/action_mapper.h"

#include "actions/epp_actions.h"

#include <type_traits>

namespace zelk {
namespace {

using ClockPtr = std::shared_ptr<const IClock>;

// The classes differ in what they need: a task-aware action posts through the task operations, the reset asks
// them for the reset, ending a process needs neither.
template <typename Action>
std::unique_ptr<EndpointAction> make(const ActionEntry& entry, ITaskOperations& operations, const ClockPtr& clock) {
    if constexpr (std::is_constructible_v<Action, const ActionEntry&, ITaskOperations&, ClockPtr>) {
        return std::make_unique<Action>(entry, operations, clock);
    } else if constexpr (std::is_constructible_v<Action, ITaskOperations&, const ActionEntry&, ClockPtr>) {
        return std::make_unique<Action>(operations, entry, clock);
    } else {
        return std::make_unique<Action>(entry, clock);
    }
}

template <typename... Actions>
std::unique_ptr<EndpointAction> make_listed(ActionList<Actions...>, const ActionEntry& entry,
                                            ITaskOperations& operations, const ClockPtr& clock) {
    const std::string& type = entry.info.type;
    std::unique_ptr<EndpointAction> made;
    (void)((type == Actions::name && (made = make<Actions>(entry, operations, clock), true)) || ...);
    return made;
}

}  // namespace

EppActionMapper::EppActionMapper(ITaskOperations& operations, std::shared_ptr<const IClock> clock)
    : operations_(&operations), clock_(std::move(clock)) {}

std::unique_ptr<EndpointAction> EppActionMapper::map(const ActionEntry& entry) {
    return make_listed(EppActions{}, entry, *operations_, clock_);
}

}  // namespace zelk
