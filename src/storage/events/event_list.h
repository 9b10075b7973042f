#pragma once

#include <memory>
#include <vector>

namespace zelk {

class EventInfo;

// Events as they travel in messages; the receiver includes "storage/events/event_info.h" to read them.
using EventList = std::vector<std::shared_ptr<EventInfo>>;

}  // namespace zelk
