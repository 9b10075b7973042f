#pragma once

#include "core/scheduler/task_message.h"

namespace zelk {

// Messages the scheduler itself sends to any task.
enum class GeneralMessageType : int {
    WakeUp = 0,
};

namespace messages::general {
using WakeUp = TaskMessage<GeneralMessageType, GeneralMessageType::WakeUp, void, IGeneralMessage>;
}  // namespace messages::general

}  // namespace zelk
