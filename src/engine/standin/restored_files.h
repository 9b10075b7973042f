#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelk::standin {

// Files restored from the quarantine with their exemption from scanning: the original path's bytes and the
// content's SHA-256, kept in "restored.json" in the quarantine folder so that a warm reset or a restart honours
// them. An exemption holds until the file at its path is seen with other content; the newest kMaxEntries are kept.
// Thread-safe.
class RestoredFiles {
public:
    static constexpr std::size_t kMaxEntries = 1000;
    static constexpr const char* kFileName = "restored.json";

    explicit RestoredFiles(std::string dir) : dir_(std::move(dir)) {}

    // Stores the exemption; false when it could not be stored (then it is not in force either).
    bool add(const std::string& path, const std::string& sha256);
    // Takes back an exemption whose restore did not happen.
    void remove(const std::string& path, const std::string& sha256);
    // Whether the file at `path` with this content is exempt. Seen with other content, the path loses its
    // exemption.
    bool exempt(const std::string& path, const std::string& sha256);
    // Where a damaged file was kept aside when it was loaded ("restored.json.damaged-<time>"), if it was.
    std::optional<std::string> set_aside() {
        std::lock_guard lk(mu_);
        load_locked();
        return set_aside_;
    }
    // What the load found damaged, once: the entries it lost (1 for a file lost whole) and where the damaged file
    // was kept. Nothing when it was sound or was told already.
    struct Damage {
        std::size_t skipped = 0;
        std::optional<std::string> kept_as;
    };
    std::optional<Damage> take_damage() {
        std::lock_guard lk(mu_);
        load_locked();
        if (skipped_ == 0 || told_) return std::nullopt;
        told_ = true;
        return Damage{skipped_, set_aside_};
    }

private:
    struct Entry {
        std::string sha256;
        std::uint64_t order = 0;
    };
    void load_locked();
    void load_lines(std::string_view text);
    bool take_entry(const nlohmann::json& entry);
    bool store_locked();

    std::mutex mu_;
    const std::string dir_;
    bool loaded_ = false;
    bool unusable_ = false;  // a damaged file that could not be kept aside: nothing is written over it
    std::optional<std::string> set_aside_;
    std::size_t skipped_ = 0;
    bool told_ = false;
    std::uint64_t next_order_ = 0;
    std::unordered_map<std::string, Entry> entries_;  // by path
};

}  // namespace zelk::standin
