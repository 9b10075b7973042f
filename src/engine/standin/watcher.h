#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zelk::standin {

// Watches folders (and the folders below them) with inotify and calls `on_files` with the paths of the
// files that were written and closed, or moved in, on a thread of its own: all that arrived together, each
// once, in the order of their first event.
class Watcher {
public:
    using Handler = std::function<void(const std::vector<std::string>& paths)>;

    Watcher(std::vector<std::string> roots, std::vector<std::string> skip, Handler on_files);
    ~Watcher();  // stops and joins
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Adds the watches (a missing folder is skipped) and starts the thread. False when inotify
    // cannot be used at all.
    bool start();

private:
    // Watches `dir` and the folders below it; their files go to `found` when it is given.
    void add_tree(const std::string& dir, std::vector<std::string>* found);
    void loop();
    // Takes the events that are waiting; false when the inotify descriptor failed.
    bool read_events(std::vector<std::string>& found);
    bool skipped(const std::string& path) const;

    std::vector<std::string> roots_;
    std::vector<std::string> skip_;
    Handler on_files_;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    std::map<int, std::string> dirs_;  // watch descriptor -> folder; used by the thread only after start()
    std::thread thread_;
};

}  // namespace zelk::standin
