#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::standin {

struct QuarantineItem {
    std::string id;
    std::string path;     // where the file was
    std::string threat;
    std::string sha256;
    double time = 0;      // seconds since 1970-01-01 UTC
    std::uint32_t mode = 0600;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Quarantined files live in a 0700 folder, one file per item named by its id, listed in
// "index.json" beside them. The index is replaced atomically on every change, so it survives
// restarts and crashes. Thread-safe.
class Quarantine {
public:
    explicit Quarantine(std::string dir) : dir_(std::move(dir)) {}

    const std::string& dir() const { return dir_; }

    // Copies the content of `src` (from offset 0) into the quarantine and records it.
    // Returns an EPSDK result code; on success `id` names the new item.
    int add(int src, const struct stat& st, const std::string& original_path, const std::string& threat,
            const std::string& sha256, double now, std::string& id);

    // Items, most recently quarantined first. Returns an EPSDK result code.
    int list(std::vector<QuarantineItem>& out);

    // Writes the item back to its original path. Every folder on the way is opened without
    // following symbolic links; the file is written under a temporary name and renamed into place
    // (a link at the target is replaced, never followed). `before_write` runs with the item first
    // with the item and the full temporary path (the engine uses it to keep the restored file
    // from being caught again).
    using BeforeWrite = std::function<void(const QuarantineItem&, const std::string& temporary_path)>;
    int restore(const std::string& id, bool keep_in_quarantine, bool overwrite, const BeforeWrite& before_write);

private:
    int load_locked();
    int save_locked();

    std::mutex mu_;
    const std::string dir_;
    bool loaded_ = false;
    std::vector<QuarantineItem> items_;
};

}  // namespace zelk::standin
