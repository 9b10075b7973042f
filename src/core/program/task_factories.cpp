#include "core/program/task_context.h"

namespace zelk {

// Each task, once its class exists, sets its factory here, e.g.
//     factories.security = [](const TaskContext& ctx) { return std::make_shared<SecurityTask>(...); };
// and EppProgram::init adds it at its place in the start-up order.
TaskFactories default_task_factories() {
    TaskFactories factories;
    return factories;
}

}  // namespace zelk
