#pragma once

#include "core/error.h"

#include <mutex>
#include <string>

namespace zelk {

// Whether writes to the database succeed, in episodes: the first failure starts one and the next success ends it,
// so that a full disk or a busy database is logged once, not at every attempt. Thread-safe.
class StoreHealth {
public:
    // True when this failure starts an episode.
    bool failed(std::string error);
    // True when this success ends an episode.
    bool succeeded();
    // Fine outside an episode; during one, failed with the latest failure's text.
    Result<void> writes() const;

private:
    mutable std::mutex mutex_;
    Result<void> writes_;
};

}  // namespace zelk
