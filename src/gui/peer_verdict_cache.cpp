/*
 * Turns file status into comparable identities and keeps verdicts under them in a list ordered by
 * recent use. A hit in `find` refreshes an entry's place, and `store` trims from the other end.
 * One mutex guards the list and the counter but is not held between calls, so two threads can miss
 * on the same identity before either stores.
 */
#include "gui/peer_verdict_cache.h"

namespace zelk {

namespace {
std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileIdentity file_identity(const struct stat& status) {
    return FileIdentity{status.st_dev,
                        status.st_ino,
                        status.st_size,
                        nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim),
                        status.st_uid,
                        status.st_mode};
}

FileIdentity file_identity_at(const char* path) {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return {};
    }
    return file_identity(status);
}

std::optional<PeerVerdictCache::Verdict> PeerVerdictCache::find(const PeerCheckIdentity& identity) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == identity) {
            // Relinks the node without copying it; `it` stays valid but now stands at the front.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().second;
        }
    }
    return std::nullopt;
}

void PeerVerdictCache::store(const PeerCheckIdentity& identity, Verdict verdict) {
    std::lock_guard lock(mu_);
    // Dropping an earlier entry first keeps each identity in the list at most once.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == identity; });
    entries_.emplace_front(identity, std::move(verdict));
    while (entries_.size() > capacity_) {
        entries_.pop_back();
    }
}

void PeerVerdictCache::count_verification() {
    std::lock_guard lock(mu_);
    ++verifications_;
}

std::uint64_t PeerVerdictCache::verifications() const {
    std::lock_guard lock(mu_);
    return verifications_;
}

}  // namespace zelk
