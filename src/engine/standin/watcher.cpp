#include "engine/standin/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

namespace zelk::standin {

namespace {
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW;
// Paths handed over at once at most (a read may bring a few more).
constexpr std::size_t kMaxBatch = 512;
// How long without events counts as quiet.
constexpr int kQuietMs = 2000;

bool not_before(const struct timespec& t, const struct timespec& since) {
    return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}
}  // namespace

Watcher::Watcher(std::vector<std::string> roots, std::vector<std::string> skip, Handler on_files,
                 QuietHandler on_quiet, std::optional<CatchUp> catch_up)
    : roots_(std::move(roots)),
      skip_(std::move(skip)),
      on_files_(std::move(on_files)),
      on_quiet_(std::move(on_quiet)),
      catch_up_(catch_up) {}

std::vector<std::string> Watcher::take_changed(std::size_t& over_limit) {
    over_limit = std::exchange(changed_over_limit_, 0);
    return std::exchange(changed_, {});
}

Watcher::~Watcher() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool Watcher::skipped(const std::string& path) const {
    for (const auto& s : skip_) {
        if (path == s || (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/')) {
            return true;
        }
    }
    return false;
}

void Watcher::add_tree(const std::string& dir, std::vector<std::string>* found, bool root, bool whole) {
    if (skipped(dir)) return;
    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirMask);
    if (wd < 0) return;
    dirs_[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // A folder changed since the mark may have been moved in, its files keeping their own older times: all of
    // them are taken, and, below a watched root, all of its tree.
    const bool catching_up = !found && catch_up_;
    struct stat self {};
    const bool changed = catching_up && ::fstat(::dirfd(d), &self) == 0 && not_before(self.st_ctim, catch_up_->since);
    const bool take_all = whole || changed;
    const bool below_whole = whole || (changed && !root);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            add_tree(child, found, false, below_whole);
        } else if (found && S_ISREG(st.st_mode) && !skipped(child)) {
            found->push_back(child);
        } else if (catching_up && S_ISREG(st.st_mode) && !skipped(child)) {
            // Files changed themselves come first; those taken only with their folder fill what the limit leaves.
            const bool own = not_before(st.st_ctim, catch_up_->since);
            if (!own && !take_all) continue;
            auto& queue = own ? changed_ : with_folder_;
            if (queue.size() < catch_up_->limit) {
                queue.push_back(std::move(child));
            } else {
                ++changed_over_limit_;
            }
        }
    }
    ::closedir(d);
}

bool Watcher::start() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_fd_ < 0 || stop_fd_ < 0) return false;
    ::clock_gettime(CLOCK_REALTIME, &started_at_);
    for (const auto& r : roots_) {
        std::string root = r;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        add_tree(root, nullptr, true, false);
    }
    if (catch_up_) {
        const std::size_t room = catch_up_->limit - std::min(catch_up_->limit, changed_.size());
        const std::size_t taken = std::min(room, with_folder_.size());
        changed_.insert(changed_.end(), std::make_move_iterator(with_folder_.begin()),
                        std::make_move_iterator(with_folder_.begin() + static_cast<std::ptrdiff_t>(taken)));
        changed_over_limit_ += with_folder_.size() - taken;
        with_folder_ = {};
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

bool Watcher::read_events(std::vector<std::string>& found) {
    alignas(inotify_event) char buf[16 * 1024];
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        auto it = dirs_.find(ev->wd);
        if (ev->mask & IN_IGNORED) {
            if (it != dirs_.end()) dirs_.erase(it);
            continue;
        }
        if (it == dirs_.end() || ev->len == 0) continue;
        const std::string path = it->second + "/" + ev->name;
        if (ev->mask & IN_ISDIR) {
            // Files may land in a new folder before its watch exists: those are reported here.
            if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path, &found, false, false);
            continue;
        }
        if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && !skipped(path)) found.push_back(path);
    }
    return true;
}

void Watcher::loop() {
    pthread_setname_np(pthread_self(), "epsdk-onaccess");
    // Set while handled changes wait to be told quiet: the moment before which all were handled.
    std::optional<struct timespec> handled_before;
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, handled_before && on_quiet_ ? kQuietMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (ready == 0) {
            on_quiet_(*handled_before);
            handled_before.reset();
            continue;
        }
        struct timespec reading {};
        ::clock_gettime(CLOCK_REALTIME, &reading);
        // Whatever waits is handled together, so that a burst is handled in batches.
        std::vector<std::string> found;
        bool drained = false;
        while (found.size() < kMaxBatch) {
            if (!read_events(found)) {
                drained = errno == EAGAIN;
                break;
            }
        }
        std::unordered_set<std::string> seen;
        std::vector<std::string> paths;
        for (auto& path : found) {
            if (seen.insert(path).second) paths.push_back(std::move(path));
        }
        if (!paths.empty()) on_files_(paths);
        // Read to the end: every change before the read began is handled now.
        if (drained) handled_before = reading;
    }
}

}  // namespace zelk::standin
