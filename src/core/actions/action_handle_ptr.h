#pragma once

#include <memory>

namespace zelk {

class ActionHandle;

// How an endpoint action travels in messages; the receiver includes "core/actions/action_handle.h" to use it.
using ActionHandlePtr = std::shared_ptr<ActionHandle>;

}  // namespace zelk
