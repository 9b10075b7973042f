#pragma once

#include "os/error.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace zelk::os {

// A defaults store: one JSON object of keys and typed values kept in a file. Every change, made in this
// process or by another one writing the same file, is reported to the observers of its key. Safe to
// use from any thread; observers run one at a time on the store's own notification thread.
class DefaultsStore {
public:
    // Writes a whole file so that a crash leaves the old or the new content.
    using Writer = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
    // The key's new value; nothing when the key was removed.
    using Observer = std::function<void(const std::optional<nlohmann::json>&)>;
    using ObserverId = std::uint64_t;

    // A store in `path`, its folder created when missing (0700); nothing when the folder cannot be
    // made or watched. Other processes' changes are noticed through inotify on the folder.
    static std::shared_ptr<DefaultsStore> open(const std::filesystem::path& path, Writer writer);
    // A store that lives in memory only.
    static std::shared_ptr<DefaultsStore> in_memory();

    ~DefaultsStore();
    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    std::optional<nlohmann::json> object(const std::string& key) const;
    void set_object(const std::string& key, nlohmann::json value);
    void remove_object(const std::string& key);
    // Read-modify-write under the store's lock (in process and across processes): `change` receives the
    // current value (nothing when absent) and may replace or clear it; the result is written back only
    // when `change` returns normally. What it throws leaves the store as it was and reaches the caller.
    void modify(const std::string& key, const std::function<void(std::optional<nlohmann::json>&)>& change);

    ObserverId add_observer(const std::string& key, Observer observer);
    // After it returns the observer is not called again (unless called from that observer itself).
    void remove_observer(ObserverId id);

    // Waits until every report queued so far has been delivered (test support).
    void drain_notifications();

    const std::filesystem::path& path() const { return path_; }

private:
    struct Notifier;
    DefaultsStore(std::filesystem::path path, Writer writer);

    nlohmann::json load_locked() const;
    void store_locked(const nlohmann::json& doc);
    void write_change(const std::string& key, const std::optional<nlohmann::json>& value);
    void report(const std::string& key, std::optional<nlohmann::json> value);
    void reload_from_disk();
    void watch_loop();

    const std::filesystem::path path_;  // empty: memory only
    const Writer writer_;
    mutable std::recursive_mutex mu_;   // guards memory_ and snapshot_; held around each file access
    nlohmann::json memory_ = nlohmann::json::object();
    nlohmann::json snapshot_ = nlohmann::json::object();  // last content seen, to tell changes apart
    int lock_fd_ = -1;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    std::unique_ptr<Notifier> notifier_;
    std::thread watcher_;
};

}  // namespace zelk::os
