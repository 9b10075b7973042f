#pragma once

// The GUI peer check's verdicts, kept per identity of what was checked: the executable (device, inode, size,
// modification and change times, owner, mode), its signature file and the trust anchor. A repeat connection from
// an unchanged program costs no signature verification; any change to one of the three files changes the
// identity (writing a file moves its change time, which no user can set back) and so verifies again.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zelk {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Of a status; a file that could not be examined is all zeros.
FileIdentity file_identity(const struct stat& status);
// Of the file at a path as a reader of it sees it (through a link); all zeros when it cannot be examined.
FileIdentity file_identity_at(const char* path);

struct PeerCheckIdentity {
    FileIdentity executable;
    FileIdentity signature;
    FileIdentity anchor;
    bool operator==(const PeerCheckIdentity&) const = default;
};

class PeerVerdictCache {
public:
    // The refusal text of a refused identity, empty for an accepted one.
    using Verdict = std::string;

    explicit PeerVerdictCache(std::size_t capacity = 16) : capacity_(capacity) {}

    std::optional<Verdict> find(const PeerCheckIdentity& identity);
    // Keeps the verdict, the least recently used ones giving way beyond the capacity.
    void store(const PeerCheckIdentity& identity, Verdict verdict);
    // Counts the signature verifications done for this cache's checks.
    void count_verification();
    std::uint64_t verifications() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<std::pair<PeerCheckIdentity, Verdict>> entries_;  // most recently used first
    std::uint64_t verifications_ = 0;
};

}  // namespace zelk
