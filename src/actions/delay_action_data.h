#pragma once

#include <cstdint>
#include <string>

namespace zelk {

// A carrying task's request to put its action back and start it later.
struct DelayActionData {
    std::string action_id;
    std::int64_t seconds = 0;
};

}  // namespace zelk
