#pragma once

#include <mutex>
#include <optional>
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
    // The latest failure's text while an episode lasts.
    std::optional<std::string> failure() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
};

}  // namespace zelk
