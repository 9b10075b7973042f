/*
 * Keeps a JSON object of keys and values in a file shared with other processes, or in memory when
 * the path is empty, and reports changes to observers by key. Reads and changes take mu_, then the
 * file lock, and load the whole document afresh. A change writes it back through writer_ and
 * updates snapshot_. A watcher thread reloads the file after folder events and reports what
 * differs from snapshot_. Both paths post to the Notifier, whose own thread calls the observers
 * without holding mu_.
 */
#include "os/defaults_store.h"

#include "os/bounded_json.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

namespace zelk::os {
namespace {

// Below the core, so straight through spdlog's registry, on the program's main logger when there is one.
void log_observer_failure(const std::string& key, const char* reason) noexcept {
    try {
        if (auto logger = spdlog::get("main")) {
            SPDLOG_LOGGER_WARN(logger, "An observer of the default '{}' failed: {}", key, reason);
        }
    } catch (...) {
    }
}

// Serialises this store's file access with other processes for one scope.
class FileLock {
public:
    // A negative descriptor means there is nothing to lock. Threads that share one descriptor
    // don't exclude each other through flock, so callers take mu_ first.
    explicit FileLock(int fd) : fd_(fd) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

// Delivers reports one at a time on its own thread. mu guards the queue and its counters, obs_mu
// the observer table, and call_mu is held while observers run so that remove_observer can wait for
// them.
struct DefaultsStore::Notifier {
    Notifier() {
        thread = std::thread([this] { loop(); });
    }
    // Reports already queued are still delivered, because loop() returns only once the queue is
    // empty.
    ~Notifier() {
        {
            std::lock_guard lk(mu);
            stopping = true;
        }
        cv.notify_all();
        thread.join();
    }

    void post(std::string key, std::optional<nlohmann::json> value) {
        {
            std::lock_guard lk(mu);
            queue.emplace_back(std::move(key), std::move(value));
            ++queued;
        }
        cv.notify_all();
    }

    // Waits only for what was posted before the call: with 5 queued and 3 delivered it returns at
    // 5, even if a sixth arrives meanwhile. An observer must not call this, since its own report
    // counts as delivered only after it returns.
    void drain() {
        std::unique_lock lk(mu);
        const std::uint64_t target = queued;
        cv.wait(lk, [&] { return delivered >= target; });
    }

    void loop() {
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            auto [key, value] = std::move(queue.front());
            queue.pop_front();
            // Observers run without mu, so they can cause new reports to be posted.
            lk.unlock();
            deliver(key, value);
            lk.lock();
            ++delivered;
            cv.notify_all();
        }
    }

    void deliver(const std::string& key, const std::optional<nlohmann::json>& value) {
        std::lock_guard call(call_mu);
        std::vector<std::shared_ptr<Observer>> targets;
        {
            // The matching observers are copied as shared pointers and obs_mu is released before
            // the calls. An observer may therefore add or remove observers, even itself, and its
            // function object lives until the call ends.
            std::lock_guard lk(obs_mu);
            for (const auto& [id, entry] : observers) {
                if (entry.first == key) {
                    targets.push_back(entry.second);
                }
            }
        }
        for (const auto& fn : targets) {
            // An observer's failure must not stop the reports of the others.
            try {
                (*fn)(value);
            } catch (const std::exception& error) {
                log_observer_failure(key, error.what());
            } catch (...) {
                log_observer_failure(key, "unknown exception");
            }
        }
    }

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::optional<nlohmann::json>>> queue;
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    bool stopping = false;

    std::mutex obs_mu;
    // Ids rise and the map is sorted by them, so observers of a key are called in the order they
    // were added.
    std::map<ObserverId, std::pair<std::string, std::shared_ptr<Observer>>> observers;
    ObserverId next_id = 1;
    std::mutex call_mu;
    std::thread thread;
};

DefaultsStore::DefaultsStore(std::filesystem::path path, Writer writer)
    : path_(std::move(path)), writer_(std::move(writer)), notifier_(std::make_unique<Notifier>()) {}

std::shared_ptr<DefaultsStore> DefaultsStore::in_memory() {
    return std::shared_ptr<DefaultsStore>(new DefaultsStore({}, nullptr));
}

std::shared_ptr<DefaultsStore> DefaultsStore::open(const std::filesystem::path& path, Writer writer) {
    if (path.empty() || !path.has_filename() || !writer) {
        return nullptr;
    }
    std::error_code ec;
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::filesystem::create_directories(folder, ec);
    // The result of create_directories is not looked at; what counts is whether the folder exists
    // now.
    if (!std::filesystem::is_directory(folder, ec)) {
        return nullptr;
    }
    std::shared_ptr<DefaultsStore> store(new DefaultsStore(path, std::move(writer)));
    const std::string lock_path = path.string() + ".lock";
    // The lock has a file of its own, so it stays valid when the data file is renamed or replaced.
    store->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    store->inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    store->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Watching the folder rather than the file works before the file exists and after it is
    // replaced. On failure the destructor closes whatever was opened.
    if (store->lock_fd_ < 0 || store->inotify_fd_ < 0 || store->stop_fd_ < 0 ||
        ::inotify_add_watch(store->inotify_fd_, folder.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
        return nullptr;
    }
    {
        // The snapshot is read after the watch is in place, so a change made in between still
        // raises an event.
        std::lock_guard lk(store->mu_);
        FileLock fl(store->lock_fd_);
        store->snapshot_ = store->load_locked();
    }
    // The thread gets a plain pointer, since a shared one would keep the store alive for good; the
    // destructor joins it.
    store->watcher_ = std::thread([raw = store.get()] { raw->watch_loop(); });
    return store;
}

// The order matters: the watcher ends first because it posts to the notifier, and the descriptors
// are closed last, when no thread polls them.
DefaultsStore::~DefaultsStore() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        watcher_.join();
    }
    notifier_.reset();
    for (int fd : {lock_fd_, inotify_fd_, stop_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Callers hold mu_ and the file lock, as even a read may rename the file. A missing file counts as
// an empty object, while valid JSON of another kind, such as [1,2], is set aside like broken text.
nlohmann::json DefaultsStore::load_locked() const {
    if (path_.empty()) {
        return memory_;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        return nlohmann::json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    auto doc = parse_json_or_discarded(text.str());
    if (doc.is_discarded() || !doc.is_object()) {
        // Kept aside rather than overwritten by the next write.
        std::error_code ec;
        std::filesystem::rename(path_, path_.string() + ".corrupt", ec);
        return nlohmann::json::object();
    }
    return doc;
}

void DefaultsStore::store_locked(const nlohmann::json& doc) {
    if (path_.empty()) {
        memory_ = doc;
        return;
    }
    if (!writer_(path_, doc.dump())) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "defaults store write failed");
    }
}

// A missing key gives nullopt, whereas a stored JSON null comes back as a value.
std::optional<nlohmann::json> DefaultsStore::object(const std::string& key) const {
    std::lock_guard lk(mu_);
    FileLock fl(lock_fd_);
    const auto doc = load_locked();
    const auto it = doc.find(key);
    if (it == doc.end()) {
        return std::nullopt;
    }
    return *it;
}

void DefaultsStore::set_object(const std::string& key, nlohmann::json value) {
    write_change(key, std::move(value));
}

void DefaultsStore::remove_object(const std::string& key) { write_change(key, std::nullopt); }

void DefaultsStore::write_change(const std::string& key, const std::optional<nlohmann::json>& value) {
    modify(key, [&](std::optional<nlohmann::json>& current) { current = value; });
}

// Load, change and store happen under one hold of both locks, so no other user of the locks can
// write in between. Leaving the optional empty removes the key. A successful write is reported
// even if the value is the same as before.
void DefaultsStore::modify(const std::string& key, const std::function<void(std::optional<nlohmann::json>&)>& change) {
    std::optional<nlohmann::json> reported;
    {
        std::lock_guard lk(mu_);
        FileLock fl(lock_fd_);
        auto doc = load_locked();
        std::optional<nlohmann::json> current;
        if (const auto it = doc.find(key); it != doc.end()) {
            current = *it;
        }
        change(current);  // may throw: nothing written
        if (current) {
            doc[key] = *current;
        } else {
            doc.erase(key);
        }
        try {
            store_locked(doc);
        } catch (const std::system_error&) {
            return;  // not written, so not reported; the store reports no errors
        }
        // The watcher will see this write too; with the snapshot updated, its comparison doesn't
        // report the key a second time.
        snapshot_ = doc;
        reported = std::move(current);
    }
    report(key, std::move(reported));
}

void DefaultsStore::report(const std::string& key, std::optional<nlohmann::json> value) {
    notifier_->post(key, std::move(value));
}

void DefaultsStore::reload_from_disk() {
    std::vector<std::pair<std::string, std::optional<nlohmann::json>>> changes;
    {
        std::lock_guard lk(mu_);
        FileLock fl(lock_fd_);
        const auto doc = load_locked();
        // Keys from both sides are needed to find removals as well as additions. From {a:1, b:2}
        // to {b:3, c:4}, a is reported as nullopt, b as 3 and c as 4.
        std::set<std::string> keys;
        for (const auto& [k, v] : snapshot_.items()) {
            keys.insert(k);
        }
        for (const auto& [k, v] : doc.items()) {
            keys.insert(k);
        }
        for (const auto& k : keys) {
            const auto now = doc.find(k);
            const auto before = snapshot_.find(k);
            const bool had = before != snapshot_.end();
            const bool has = now != doc.end();
            if (had != has || (has && *now != *before)) {
                changes.emplace_back(k, has ? std::optional<nlohmann::json>(*now) : std::nullopt);
            }
        }
        snapshot_ = doc;
    }
    for (auto& [k, v] : changes) {
        report(k, std::move(v));
    }
}

void DefaultsStore::watch_loop() {
    // Linux allows 15 characters for a thread name, and this one has 14.
    pthread_setname_np(pthread_self(), "defaults-watch");
    const std::string name = path_.filename().string();
    std::array<char, 8192> buf;
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Stopping is checked before the file events, so pending ones don't delay destruction.
        if (fds[1].revents != 0) {
            return;
        }
        bool ours = false;
        // The descriptor doesn't block, so this reads until nothing is left and a burst of events
        // leads to a single reload.
        for (;;) {
            const ssize_t n = ::read(inotify_fd_, buf.data(), buf.size());
            if (n <= 0) {
                break;
            }
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                // The folder's other files, including the lock file, raise events as well and are
                // passed over by name.
                if (ev->len > 0 && name == ev->name) {
                    ours = true;
                }
                // Records vary in size, as len counts the name with its padding: with a 16-byte
                // header and len 16, the next one starts 32 bytes on.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        if (ours) {
            reload_from_disk();
        }
    }
}

// The current value is not reported on adding. Reports queued earlier but not yet delivered do
// reach the new observer, since targets are picked at delivery.
DefaultsStore::ObserverId DefaultsStore::add_observer(const std::string& key, Observer observer) {
    std::lock_guard lk(notifier_->obs_mu);
    const ObserverId id = notifier_->next_id++;
    notifier_->observers.emplace(id, std::make_pair(key, std::make_shared<Observer>(std::move(observer))));
    return id;
}

void DefaultsStore::remove_observer(ObserverId id) {
    {
        std::lock_guard lk(notifier_->obs_mu);
        notifier_->observers.erase(id);
    }
    // Taking call_mu waits for a delivery in progress, so the observer is no longer running when
    // this returns. The caller must not hold a lock that an observer needs. On the notifier thread
    // the wait is left out, because that thread already holds call_mu during the call.
    if (std::this_thread::get_id() != notifier_->thread.get_id()) {
        std::lock_guard wait_for_call(notifier_->call_mu);
    }
}

void DefaultsStore::drain_notifications() { notifier_->drain(); }

}  // namespace zelk::os
