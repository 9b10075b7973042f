#pragma once

#include "actions/action_mapper.h"
#include "actions/actions_storage.h"
#include "actions/endpoint_action.h"
#include "core/clock.h"
#include "core/http/http_client_interface.h"

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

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
                  std::shared_ptr<const IClock> clock = SystemClock::instance());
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
    // Puts a running action back; it becomes due again `seconds` after this call.
    void delay_action(const std::string& action_id, std::int64_t seconds);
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
        std::vector<std::string> terminate_ids;
    };

    Fetched fetch_actions();
    void queue_action(ActionEntry received);
    void refuse_action(const Unreadable& action);
    void terminate_action(const std::string& action_id);
    bool send_action_update(ActionEntry& entry);
    void send_update_from_handle(EndpointAction& action);
    void flush_currently_executing_actions();
    std::unique_ptr<EndpointAction> create_action_object(ActionEntry& entry);
    std::int64_t now_ms() const;

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<const IClock> clock_;
    std::map<std::string, std::unique_ptr<EndpointAction>> executing_;
    std::unique_ptr<ActionsStorage> storage_;
    std::unique_ptr<ActionMapper> mapper_;
    std::unique_ptr<HttpClientInterface> client_;
};

}  // namespace zelk
