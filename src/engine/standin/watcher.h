#pragma once

#include <functional>
#include <ctime>
#include <map>
#include <optional>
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
    // Called on the watcher's thread once no event came for a while after some were handled: every change made
    // before `handled_before` (wall clock) has been handed to `on_files` and handled.
    using QuietHandler = std::function<void(const struct timespec& handled_before)>;

    Watcher(std::vector<std::string> roots, std::vector<std::string> skip, Handler on_files,
            QuietHandler on_quiet = {});
    ~Watcher();  // stops and joins
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Adds the watches (a missing folder is skipped) and starts the thread. False when inotify
    // cannot be used at all.
    bool start();
    // When start() began adding the watches: every later change reaches `on_files`.
    const struct timespec& started_at() const { return started_at_; }
    // Asks for quiet to be told again (twice, 2 s apart) even with no change to handle: the moment is then past
    // what the caller changed itself in the watched folders before it asked (a removal is no event here).
    void poke();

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
    QuietHandler on_quiet_;
    struct timespec started_at_ {};
    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    int poke_fd_ = -1;
    std::map<int, std::string> dirs_;  // watch descriptor -> folder; used by the thread only after start()
    std::thread thread_;
};

}  // namespace zelk::standin
