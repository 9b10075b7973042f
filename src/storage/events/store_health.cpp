#include "storage/events/store_health.h"

#include <utility>

namespace zelk {

bool StoreHealth::failed(std::string error) {
    std::lock_guard lock(mutex_);
    const bool first = !failure_;
    failure_ = std::move(error);
    return first;
}

bool StoreHealth::succeeded() {
    std::lock_guard lock(mutex_);
    const bool ended = failure_.has_value();
    failure_.reset();
    return ended;
}

std::optional<std::string> StoreHealth::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace zelk
