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

}  // namespace

Watcher::Watcher(std::vector<std::string> roots, std::vector<std::string> skip, Handler on_files,
                 QuietHandler on_quiet)
    : roots_(std::move(roots)), skip_(std::move(skip)), on_files_(std::move(on_files)), on_quiet_(std::move(on_quiet)) {}

void Watcher::poke() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(poke_fd_, &one, sizeof one);
}

Watcher::~Watcher() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (poke_fd_ >= 0) ::close(poke_fd_);
}

bool Watcher::skipped(const std::string& path) const {
    for (const auto& s : skip_) {
        if (path == s || (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/')) {
            return true;
        }
    }
    return false;
}

void Watcher::add_tree(const std::string& dir, std::vector<std::string>* found) {
    if (skipped(dir)) return;
    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirMask);
    if (wd < 0) return;
    dirs_[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            add_tree(child, found);
        } else if (found && S_ISREG(st.st_mode) && !skipped(child)) {
            found->push_back(child);
        }
    }
    ::closedir(d);
}

bool Watcher::start() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    poke_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_fd_ < 0 || stop_fd_ < 0 || poke_fd_ < 0) return false;
    ::clock_gettime(CLOCK_REALTIME, &started_at_);
    for (const auto& r : roots_) {
        std::string root = r;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        add_tree(root, nullptr);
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
            if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path, &found);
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
    // Quiet moments still to be told after that one, each the start of a wait that no event cut short: every
    // change before it was handled, and it lies past what the handler itself changed (removals are no events).
    int confirm = 0;
    for (;;) {
        pollfd fds[3] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {poke_fd_, POLLIN, 0}};
        struct timespec waiting_since {};
        ::clock_gettime(CLOCK_REALTIME, &waiting_since);
        const bool told = on_quiet_ && (handled_before || confirm > 0);
        const int ready = ::poll(fds, 3, told ? kQuietMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (ready == 0) {
            if (handled_before) {
                on_quiet_(*handled_before);
                handled_before.reset();
                confirm = std::max(confirm, 1);
            } else {
                on_quiet_(waiting_since);
                --confirm;
            }
            continue;
        }
        if (fds[2].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(poke_fd_, &count, sizeof count);
            confirm = 2;
            if (fds[0].revents == 0) continue;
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
