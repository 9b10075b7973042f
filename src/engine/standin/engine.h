#pragma once

#include "engine/epsdk_api.h"
#include "engine/standin/catch_up_walk.h"
#include "engine/standin/config.h"
#include "engine/standin/quarantine.h"
#include "engine/standin/restored_files.h"
#include "engine/standin/watcher.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::standin {

// One engine instance: product state, the reply thread that runs accepted batches and answers
// them through OnRan, the event thread that delivers product events, and the on-access watcher.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    static std::shared_ptr<Engine> create(Config config);
    ~Engine();

    int run(const char* batch_json, const char* batch_context);
    int register_notifications(const EPSDK_Notifications* notifications, void* context);
    int unregister_notifications();
    // Stops the threads and the watcher; pending work is dropped.
    void shutdown();

    bool registered();
    // Queues a product event / an OnRan without batch context. `items` are the quarantine items whose detection
    // the event reports: marked delivered once the handler returned for it.
    void post_event(std::string name, std::string json, std::vector<std::string> items = {});
    void post_unsolicited_reply(std::string json);
    // Scans the files below `folder` as an on-demand task; detections are handled by the current
    // profile and reported in one "FileScan.OnDemand.Malware" event. Returns the number found or -1.
    int on_demand_scan(const std::string& folder);
    std::string state_json();

private:
    explicit Engine(Config config);
    struct Job {
        nlohmann::json batch;
        std::optional<std::string> context;
    };
    struct Outgoing {
        bool reply = false;  // OnRan, else OnProductEvent
        std::string name;    // event name
        std::optional<std::string> context;
        int result = 0;
        std::optional<std::string> json;
        std::vector<std::string> items;
    };
    struct Exclusion {
        std::string type, value;
    };

    void start_threads();
    void reply_loop();
    void event_loop();
    // False when no handler is registered: nothing was handed over.
    bool deliver(const Outgoing& out);
    // Queues again the detections of quarantined items that no handler has returned for yet (a restart, or a
    // handler that was away), unless they are queued already, and tells what the quarantine's opening repaired.
    // Runs on the event thread when a registration asked for it (redeliver_due_): the opening checks every item,
    // and no caller waits for it.
    void redeliver();

    // Commands (engine_commands.cpp).
    nlohmann::json execute(const nlohmann::json& batch, int& overall);
    int call(const std::string& category, const std::string& method, const nlohmann::json& input,
             nlohmann::json& output);
    int set_enabled(const nlohmann::json& input);
    int add_profile(const nlohmann::json& input);
    int set_current_profile(const nlohmann::json& input);
    int set_exclusions(const nlohmann::json& input);
    int set_console(const nlohmann::json& input);
    int quarantine_enum(const nlohmann::json& input, nlohmann::json& output);
    int quarantine_restore(const nlohmann::json& input, nlohmann::json& output);

    // Scanning (engine_scan.cpp).
    struct Detection;
    // Answers the number of detections.
    std::size_t on_access_files(const std::vector<std::string>& paths);
    // Scans the files and applies the profile's actions; one report per detection, in the order of `paths`.
    // The quarantines of a batch are listed together.
    // An on-demand scan's task id and profile are recorded with the items it quarantines.
    std::vector<nlohmann::json> scan_and_act(const std::vector<std::string>& paths, const std::string& task_id = {},
                                             const std::string& policy = {});
    std::optional<Detection> detect(const std::string& path);
    int start_action(int action, Detection& d);
    void finish_quarantine(Detection& d);
    nlohmann::json report(const Detection& d) const;
    // What a quarantined item's detection reports, the same at its first delivery and at a later one.
    static nlohmann::json quarantined_report(const QuarantineItem& item);

    bool excluded_by_path(const std::vector<Exclusion>& ex, const std::string& path) const;

    // Catching up at the start of on-access scanning (engine_catch_up.cpp): the files of the watched folders
    // changed since the mark ("watched.mark" in the quarantine folder: the wall-clock moment before which every
    // change was handled) are scanned on a thread of their own, while the watcher already handles new changes.
    // The mark moves on only once the catch-up is done, and then whenever the watcher falls quiet.
    // A mark is believed only when it passed its check and is not in the future; `doubt` says why it was not.
    // Anything but a sound mark is set aside, so that the mark can be written anew once a full catch-up is done.
    struct Mark {
        std::optional<struct timespec> time;
        std::string doubt;
        bool missing = false;  // nothing stood under its name
    };
    Mark read_mark(int dir, IndexRepair& repair) const;
    void write_mark(const struct timespec& handled_before);
    // Starts the watcher and the catch-up; false when the watcher cannot start. Called with watcher_mu_ held.
    bool start_watching();
    // Scans the changed files in slices of at most the configured bound until none waits; with no walk (no mark)
    // only ends the catch-up. Each slice that leaves files waiting is told with a warning, and where it ended is
    // kept in "catchup.progress" so that a start after a stop or a kill goes on from there.
    void catch_up(std::optional<CatchUpWalk> walk, const struct timespec& started_at);
    struct CatchUpProgress {
        struct timespec since {};          // the catch-up's own start point (the mark less its slack)
        std::string after;                 // the furthest file scanned, in the walk's order
        struct timespec scanned_since {};  // files up to `after` changed since are scanned again
    };
    // `damaged` is set when a progress file stands there but fails its check (it is then as none).
    std::optional<CatchUpProgress> read_progress(bool& damaged) const;
    void write_progress(const std::optional<CatchUpProgress>& progress);
    void on_quiet(const struct timespec& handled_before);
    // Called with watcher_mu_ held.
    void stop_catch_up();
    // Tells once, as a product event, what the opening of a damaged quarantine index repaired.
    void report_repair();

    const Config config_;
    Quarantine quarantine_;
    RestoredFiles restored_;  // restored files not caught again while their content stays

    // Registration; callbacks run only while registered and are counted so that Unregister
    // can wait for the running ones.
    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    const EPSDK_Notifications* notes_ = nullptr;
    void* notes_context_ = nullptr;
    bool registered_ = false;
    int active_callbacks_ = 0;

    // Work of the two threads.
    std::mutex work_mu_;
    std::condition_variable work_cv_;
    std::deque<Job> jobs_;
    std::deque<Outgoing> events_;
    std::multiset<std::string> queued_items_;  // items of the queued and the running event
    bool redeliver_due_ = false;
    bool stopping_ = false;
    std::thread reply_thread_;
    std::thread event_thread_;

    // Product state.
    std::mutex state_mu_;
    bool on_access_ = false;
    std::map<std::string, nlohmann::json> profiles_;
    std::optional<std::string> current_profile_;
    std::vector<Exclusion> exclusions_;
    nlohmann::json console_ = nlohmann::json::object();
    std::set<std::string> restoring_;  // temporary paths of running restores

    std::mutex watcher_mu_;  // serialises starting and stopping the watcher and the catch-up
    std::unique_ptr<Watcher> watcher_;
    std::thread catch_up_thread_;
    std::condition_variable profile_cv_;  // with state_mu_: a profile was set, or the catch-up is to stop
    bool catch_up_stop_ = false;          // under state_mu_
    // One batch of files is scanned at a time, so that the catch-up and the watcher never quarantine one file twice.
    std::mutex scan_mu_;

    bool kept_before_ = false;  // the quarantine had an index before this instance opened it

    std::mutex mark_mu_;
    bool catching_up_ = false;         // the mark stays while the catch-up runs
    struct timespec handled_before_ {};  // the watcher's latest quiet moment
    struct timespec mark_written_ {};
};

}  // namespace zelk::standin
