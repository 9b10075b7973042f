/*
 * Keeps the latest write result under a lock; failed and succeeded read the old one before
 * replacing it, since only a change marks an episode.
 */
#include "storage/events/store_health.h"

#include <utility>

namespace zelk {

bool StoreHealth::failed(std::string error) {
    std::lock_guard lock(mutex_);
    const bool first = writes_.has_value();
    writes_ = fail(std::move(error));
    return first;
}

bool StoreHealth::succeeded() {
    std::lock_guard lock(mutex_);
    const bool ended = !writes_;
    writes_ = {};
    return ended;
}

Result<void> StoreHealth::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace zelk
