#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::standin {

// Files restored from the quarantine with their exemption from scanning, kept in "restored.json" in the quarantine
// folder so that a warm reset or a restart honours them: the restored file's identity (device and inode), the
// content's SHA-256, the path it was restored to and the item it came from. The exemption follows the file, not its
// path: it holds wherever the file is moved or renamed, a user's other file at that path is scanned as any file is,
// and it ends once the file is seen with other content. An entry also tells that the item's restore was done, so a
// restore asked again is answered without being taken again. Entries of the version before carry no identity:
// they stand for their path, as they did. The newest kMaxEntries are kept. Thread-safe.
//
// The list is written twice, to "restored.json" and then to "restored.copy.json": a restored file's exemption is
// held nowhere else, and one lost would have the file quarantined again. What one of them lost to damage (or lost
// whole) is taken from the other, and both are written anew.
class RestoredFiles {
public:
    static constexpr std::size_t kMaxEntries = 1000;
    static constexpr const char* kFileName = "restored.json";
    static constexpr const char* kCopyName = "restored.copy.json";

    explicit RestoredFiles(std::string dir) : dir_(std::move(dir)) {}

    // A restored file as it is put in place.
    struct Restored {
        std::string path;
        std::string sha256;
        dev_t dev = 0;
        ino_t ino = 0;
        std::string item_id;
        bool exempt = true;  // false: only the restore's being done is kept
    };
    // Stores the restore (and its exemption) before the file takes its name; false when it could not be stored (then
    // it is not in force either).
    bool add(const Restored& restored);
    // Takes back what a restore that did not happen stored for the file it wrote.
    void forget(dev_t dev, ino_t ino);
    // Whether the item's restore was done: the identity it was given then (the newest, when it was restored more
    // than once and kept).
    bool done(const std::string& item_id, dev_t& dev, ino_t& ino);
    // Whether the file `st` (as found at `path`) with this content is exempt. The file seen with other content loses
    // its exemption.
    bool exempt(const std::string& path, const struct stat& st, const std::string& sha256);

    // The form of the version before, bound to a path: stores it; takes it back; whether it holds for `path` with
    // this content (other content ends it).
    bool add(const std::string& path, const std::string& sha256);
    void remove(const std::string& path, const std::string& sha256);
    bool exempt(const std::string& path, const std::string& sha256);
    // What the load found, once: the files damaged or missing (while the other was there), the records the two
    // lost to damage (1 for a file lost whole), the entries one gave back that the other had lost, and where the
    // damaged files were kept aside ("restored.json.damaged-<time>-<tag>"). Nothing when both were sound or it was
    // told already.
    struct Damage {
        std::vector<std::string> files;
        std::size_t skipped = 0;
        std::size_t recovered = 0;
        std::vector<std::string> kept_as;
    };
    std::optional<Damage> take_damage() {
        std::lock_guard lk(mu_);
        load_locked();
        if (damage_.files.empty() || told_) return std::nullopt;
        told_ = true;
        return damage_;
    }

private:
    struct Entry {
        std::string path;
        std::string sha256;
        dev_t dev = 0;
        ino_t ino = 0;  // 0: an entry of the version before, bound to its path
        std::string item_id;
        bool exempt = true;
        std::uint64_t order = 0;
    };
    using Entries = std::unordered_map<std::string, Entry>;  // by identity, or by path for the version before's
    // One of the two files as read.
    struct Loaded {
        enum class State { kMissing, kSound, kDamaged } state = State::kMissing;
        Entries entries;
        std::size_t skipped = 0;
        bool earlier_form = false;
        std::string text;
    };
    static std::string key_of(const Entry& e);
    bool put_locked(Entry entry);
    void erase_locked(const std::string& key);
    void load_locked();
    Loaded load_file(const char* name);
    static void load_lines(std::string_view text, Loaded& into, std::uint64_t& order);
    static bool take_entry(const nlohmann::json& entry, Entries& into, std::uint64_t& order);
    std::string text_locked() const;
    bool store_locked();

    std::mutex mu_;
    const std::string dir_;
    bool loaded_ = false;
    bool unusable_ = false;  // a damaged file that could not be kept aside: nothing is written over it
    Damage damage_;
    bool told_ = false;
    std::uint64_t next_order_ = 0;
    Entries entries_;
};

}  // namespace zelk::standin
