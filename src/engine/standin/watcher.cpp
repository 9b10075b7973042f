#include "engine/standin/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace zelk::standin {

namespace {
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW;
}

Watcher::Watcher(std::vector<std::string> roots, std::vector<std::string> skip, Handler on_file)
    : roots_(std::move(roots)), skip_(std::move(skip)), on_file_(std::move(on_file)) {}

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

void Watcher::add_tree(const std::string& dir, bool report_files) {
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
            add_tree(child, report_files);
        } else if (report_files && S_ISREG(st.st_mode) && !skipped(child)) {
            on_file_(child);
        }
    }
    ::closedir(d);
}

bool Watcher::start() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_fd_ < 0 || stop_fd_ < 0) return false;
    for (const auto& r : roots_) {
        std::string root = r;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        add_tree(root, false);
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Watcher::loop() {
    pthread_setname_np(pthread_self(), "epsdk-onaccess");
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n <= 0) continue;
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
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path, true);
                continue;
            }
            if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && !skipped(path)) on_file_(path);
        }
    }
}

}  // namespace zelk::standin
