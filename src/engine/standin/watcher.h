#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zelk::standin {

// Watches folders (and the folders below them) with inotify and calls `on_file` with the path of
// every file that was written and closed, or moved in, on a thread of its own.
class Watcher {
public:
    using Handler = std::function<void(const std::string& path)>;

    Watcher(std::vector<std::string> roots, std::vector<std::string> skip, Handler on_file);
    ~Watcher();  // stops and joins
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Adds the watches (a missing folder is skipped) and starts the thread. False when inotify
    // cannot be used at all.
    bool start();

private:
    void add_tree(const std::string& dir, bool report_files);
    void loop();
    bool skipped(const std::string& path) const;

    std::vector<std::string> roots_;
    std::vector<std::string> skip_;
    Handler on_file_;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    std::map<int, std::string> dirs_;  // watch descriptor -> folder; used by the thread only after start()
    std::thread thread_;
};

}  // namespace zelk::standin
