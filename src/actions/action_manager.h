#pragma once

#include "actions/action_mapper.h"
#include "actions/actions_storage.h"
#include "actions/endpoint_action.h"
#include "core/clock.h"
#include "core/http/http_client_interface.h"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// How much the endpoint actions take in and how long one may wait; tests choose smaller ones.
struct ActionLimits {
    // Actions run one at a time and a pass (every 30 s, or when a carrying task asks) starts at most one: 500
    // stored actions are hours of work, and a console's bulk request (a restore of the quarantine's newest 100
    // items) takes two replies. What is not taken stays with the service, which lists it again until
    // the device reports it: a reply's new actions are taken up to kMaxActionsPerReply, and only while fewer than
    // kMaxStoredActions are stored; the manager then fetches again by itself. Terminations are never held back:
    // each one of a held action is applied, the others are only counted.
    static constexpr std::size_t kMaxActionsPerReply = 50;
    static constexpr std::size_t kMaxStoredActions = 500;
    // An action put back to wait (for the engine, for another upload) ends in ERROR with the reason once this long
    // has passed since its first wait, as long as a stalled running action is given.
    static constexpr std::int64_t kMaxWaitMs = 900000;

    std::size_t per_reply = kMaxActionsPerReply;
    std::size_t stored = kMaxStoredActions;
    std::int64_t max_wait_ms = kMaxWaitMs;
};

// Fetches actions and terminations from the management service, stores them, runs at most one at a time, reports
// every stage until the service has it, ends stalled actions and deletes finished ones once reported.
class ActionManager {
public:
    // An action is given up after this many starts, and deleted at start-up when older than kMaxAgeMs.
    static constexpr std::uint64_t kMaxStarts = 3;
    static constexpr std::int64_t kMaxAgeMs = 604800000;

    // Takes the three over and runs the start-up pass: an action left RUNNING or started too often becomes ERROR,
    // an old one is deleted.
    ActionManager(std::unique_ptr<ActionsStorage> storage, std::unique_ptr<ActionMapper> mapper,
                  std::unique_ptr<HttpClientInterface> client,
                  std::shared_ptr<const IClock> clock = SystemClock::instance(), ActionLimits limits = {});
    ActionManager(ActionManager&&) noexcept = default;
    ActionManager& operator=(ActionManager&&) = delete;
    ActionManager(const ActionManager&) = delete;
    ActionManager& operator=(const ActionManager&) = delete;
    // Flushes the running action and reports every stage the service has not acknowledged yet.
    ~ActionManager();

    // GET "actions" and apply it. A reply that cannot be read throws before anything is applied; within a
    // readable reply each action stands alone: one that cannot be read is logged, reported as ERROR and skipped,
    // and one whose handling fails is logged, while the others are handled.
    void process_server_actions();
    // One pass: sync, drop finished actions, start a due one when none runs.
    void iterate_actions();
    // The last reply listed new actions that a limit left with the service and the store has room for some: the
    // task fetches again at its next pass.
    bool fetch_at_next_pass() const;
    // The same, and the last fetch stored new actions: fetching again at once takes the next share. A fetch that
    // stored nothing new waits for the next pass, so a service that lists the same actions again and again is
    // asked at most once a pass.
    bool fetch_again_now() const;
    // Puts a running action back; it becomes due again `seconds` after this call. Once it has waited the limit's
    // max_wait_ms since its first delay it ends in ERROR with `reason` instead.
    void delay_action(const std::string& action_id, std::int64_t seconds,
                      const std::string& reason = "the action cannot start yet");
    void send_update_for_stale_action(ActionEntry& entry);
    void set_url(const std::string& url);
    std::optional<ActionEntry> find_action(const std::string& action_id) const;

private:
    // An element of "newActions" that is no action: its id when it names one, and why it was refused.
    struct Unreadable {
        std::optional<std::string> id;
        std::string reason;
    };
    struct Fetched {
        std::vector<ActionEntry> new_actions;
        std::vector<Unreadable> unreadable;
        // Terminations of held actions, and of some others that may name a new action of the same reply.
        std::vector<std::string> terminate_ids;
        std::size_t unknown_terminations = 0;  // of ids held nowhere, left out of terminate_ids
        std::vector<std::string> unknown_named;  // the first of them, for the summary line
        std::size_t left_out = 0;  // items past the limit of a reply
    };
    // What became of a reply's items, for its summary line.
    struct ReplyTally {
        std::size_t taken = 0;             // new actions stored
        std::size_t not_taken = 0;         // new actions left with the service: the store is full
        std::size_t unknown_terminations = 0;
        std::vector<std::string> unknown_named;
    };

    Fetched fetch_actions();
    void queue_action(ActionEntry received, ReplyTally& tally);
    void refuse_action(const Unreadable& action);
    void terminate_action(const std::string& action_id, ReplyTally& tally);
    bool send_action_update(ActionEntry& entry);
    void send_update_from_handle(EndpointAction& action);
    void flush_currently_executing_actions();
    std::unique_ptr<EndpointAction> create_action_object(ActionEntry& entry);
    std::int64_t now_ms() const;

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<const IClock> clock_;
    ActionLimits limits_;
    std::map<std::string, std::unique_ptr<EndpointAction>> executing_;
    std::unique_ptr<ActionsStorage> storage_;
    std::unique_ptr<ActionMapper> mapper_;
    std::unique_ptr<HttpClientInterface> client_;
    // Of the last reply applied: new actions that a limit left with the service, and new actions stored.
    std::size_t unread_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace zelk
