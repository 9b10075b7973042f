/*
 * Takes actions from the service, stores them, runs them one at a time and reports their stages
 * back. process_server_actions handles a fetched reply by queueing, refusing or terminating;
 * iterate_actions repeats outstanding reports, deletes finished actions the service knows about
 * and starts the next one due. The storage is the lasting record, while executing_ holds the live
 * objects whose handles the tasks change. A pass therefore first flushes the live state into the
 * storage and decides from there. An entry whose server_is_synced is false is reported again at
 * the next pass.
 */
#include "actions/action_manager.h"

#include "core/http/http_client.h"
#include "core/http/json_request.h"
#include "core/http/server_response.h"
#include "core/logging.h"
#include "core/redaction.h"
#include "os/bounded_json.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

namespace zelk {
namespace {

// One line without indentation. Invalid UTF-8 is replaced instead of throwing, so a bad byte in an
// action's text cannot stop its report or its log line.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parameters come with the reply and may carry credentials: a warning shows their names, every value described.
std::string loggable_params(const nlohmann::json& params) {
    return body_excerpt(compact(params), reply_model(Reply::unknown), kLoggedReplyBytes);
}

// The actions are the objects in the lists of the reply object.
constexpr std::size_t kActionRecordLevel = 3;
// Terminations of actions that are not stored, named in the summary line of a reply; the rest are counted.
constexpr std::size_t kLoggedUnknownTerminations = 5;

// Gives an id only for an object with a string under "id". Anything else yields nullopt, which
// refuse_action takes as an action it cannot report.
std::optional<std::string> id_of(const nlohmann::json& item) {
    if (item.is_object()) {
        if (const auto it = item.find("id"); it != item.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::nullopt;
}

bool is_end(EndpointActionStatus stage) {
    return stage == EndpointActionStatus::DONE || stage == EndpointActionStatus::TERMINATED ||
           stage == EndpointActionStatus::ERROR;
}

}  // namespace

ActionManager::ActionManager(std::unique_ptr<ActionsStorage> storage, std::unique_ptr<ActionMapper> mapper,
                             std::unique_ptr<HttpClientInterface> client, std::shared_ptr<const IClock> clock,
                             ActionLimits limits)
    : logger_(get_logger("endpoint-actions")),
      clock_(std::move(clock)),
      limits_(limits),
      storage_(std::move(storage)),
      mapper_(std::move(mapper)),
      client_(std::move(client)) {
    // Settles what the previous run left behind. No live object exists yet, so the stored entries
    // are all there is to go by.
    for (const auto& [start, id] : storage_->ids_by_start_time()) {
        auto entry = storage_->find(id);
        if (!entry) {
            logger_->error("Action {} inconsistently not found in memory cache", id);
            continue;
        }
        // The object that was running is gone with the old process. Left as RUNNING, the entry
        // would be started a second time by iterate_actions, which only looks for an end stage and
        // a missing object.
        if (entry->status.stage == EndpointActionStatus::RUNNING) {
            logger_->warn("Action {} was detected as running on startup. Marking it as error.", id);
            entry->status.set_stage(EndpointActionStatus::ERROR,
                                    make_error_message(ActionError("Endpoint restarted while action was running")),
                                    *clock_);
            // iterate_actions stores the raised count before it runs the action, so a start that
            // brought the process down is counted too.
            send_action_update(*entry);
        } else if (entry->status.times_executed >= kMaxStarts) {
            logger_->warn("Action {} exceeded threshold of execution tries", id);
            entry->status.set_stage(EndpointActionStatus::ERROR,
                                    make_error_message(ActionError("Action failed to start")), *clock_);
            send_action_update(*entry);
        }
        // Age counts from createdAt and not from the start time, and applies in whatever stage the
        // entry is. The check comes last so that an entry turned into an error above is reported
        // before it is deleted.
        if (now_ms() - entry->info.createdAt > kMaxAgeMs) {
            logger_->warn("Deleting old action {}. type {}. params {}. stage {}. creation time {}", id,
                          entry->info.type, loggable_params(entry->info.params), to_string(entry->status.stage),
                          entry->info.createdAt);
            storage_->remove(id);
        }
    }
}

ActionManager::~ActionManager() {
    // An exception leaving a destructor would end the process, so everything is caught here. The
    // flush goes first because the reports below are built from the storage and would otherwise
    // carry older stages.
    try {
        flush_currently_executing_actions();
        if (storage_) {
            const auto ids = storage_->ids_by_start_time();
            logger_->info("Checking sync of {} actions", ids.size());
            for (const auto& [start, id] : ids) {
                auto entry = storage_->find(id);
                if (!entry) {
                    logger_->error("Action {} inconsistently not found in memory cache", id);
                } else if (entry->status.server_is_synced) {
                    logger_->info("Action {} is synced", id);
                } else {
                    send_action_update(*entry);
                }
            }
        }
    } catch (const std::exception& e) {
        logger_->error("Exception caught while destructing ActionManager - {}", e.what());
    } catch (...) {
        logger_->error("Unknown exception caught while destructing ActionManager");
    }
}

std::int64_t ActionManager::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
}

// Reports the entry, then records in both the caller's entry and the storage whether the service
// accepted it. If the request throws, neither is written, which is why callers holding something
// new store it before they call this.
bool ActionManager::send_action_update(ActionEntry& entry) {
    const std::string body = compact(build_update_json(entry));
    // The stage's message may carry a long text (an error naming a path): bounded like a reply.
    logger_->info("Updating server with data {}, of action id {}", body_excerpt(body, reply_model(Reply::action_report), kLoggedReplyBytes),
                  entry.info.id);
    // The identifier comes from the service: encoded so that it stays one path segment.
    const auto reply =
        client_->patch_request("actions/" + percent_encode_path_segment(entry.info.id), body).get<ServerResponse>();
    bool synced = reply.isSuccessful;
    // Repeating the report could not succeed for an id the service does not know. Counting it as
    // synced lets iterate_actions delete the entry once it has ended.
    if (reply.error == "Action status not found") {
        logger_->warn("Server does not recognize action id {}. marking server as synced.", entry.info.id);
        synced = true;
    }
    entry.status.server_is_synced = synced;
    storage_->upsert(entry);
    return synced;
}

void ActionManager::send_update_from_handle(EndpointAction& action) {
    // A copy taken once, so that the stage sent and the change id handed back below belong
    // together even if a task changes the handle during the request.
    auto entry = action.get_entry();
    const bool synced = send_action_update(entry);
    // A stage the carrying task set while the report was on its way stays unsynced, so it is reported too.
    action.handle()->set_server_synced_if_unchanged(entry.status.status_change_id, synced);
}

ActionManager::Fetched ActionManager::fetch_actions() {
    Fetched fetched;
    // The actions (objects in the reply's lists) are records of their own: one nested too deeply is left out of
    // the reply, and refused alone.
    std::vector<nlohmann::json> too_deep;
    // Terminations are sorted as they are read: those of held actions are kept, whatever their number; a few
    // others are kept too, since they may name a new action of this reply; the rest are only counted. The service
    // lists terminations of actions the device no longer holds until they are acknowledged, which never happens.
    std::set<std::string> kept_terminations;
    std::size_t nameless_terminations = 0;
    std::size_t unknown_kept = 0;
    // Returning true means the item was dealt with here and need not be built into the reply;
    // false leaves items of other lists to the parser. An item that is not a string cannot name an
    // action, so it is only counted.
    const ScalarItemTaker take_termination = [&](std::string_view list, nlohmann::json& item) {
        if (list != "terminateActions") {
            return false;
        }
        if (!item.is_string()) {
            ++nameless_terminations;
            return true;
        }
        auto& id = item.get_ref<std::string&>();
        if (kept_terminations.contains(id)) {
            return true;
        }
        const bool held = storage_->contains(id);
        // Held ids do not use up the allowance. With per_reply at 2 and the ids u1, u2, u3, h,
        // where only h is held, u1 and u2 are kept, u3 is merely counted and named for the log,
        // and h is still kept.
        if (held || unknown_kept < limits_.per_reply) {
            unknown_kept += held ? 0 : 1;
            // The set takes its copy before the next line moves the string away; in the other
            // order it would remember an emptied id and miss later duplicates.
            kept_terminations.insert(id);
            fetched.terminate_ids.push_back(std::move(id));
        } else {
            if (fetched.unknown_named.size() < kLoggedUnknownTerminations) {
                fetched.unknown_named.push_back(std::move(id));
            }
            ++fetched.unknown_terminations;
        }
        return true;
    };
    // Only the items taken are built: the text goes as soon as it is read.
    const auto response = client_->get_reply("actions");
    const auto reply = parse_reply_with(response, [&](std::string_view text) {
        return parse_json_records(
            text, kActionRecordLevel, [&](nlohmann::json&& partial) { too_deep.push_back(std::move(partial)); },
            limits_.per_reply, fetched.left_out, take_termination);
    });
    if (!reply.is_object()) {
        throw std::runtime_error("The actions reply is not a JSON object");
    }
    // A missing or null list counts as empty and gives nullptr. Any other type throws, which ends
    // the fetch before a single action of the reply has been handled. The pointer refers into
    // reply and is valid only as long as that lives.
    const auto list = [&](const char* name) -> const nlohmann::json::array_t* {
        const auto it = reply.find(name);
        if (it == reply.end() || it->is_null()) {
            return nullptr;
        }
        if (!it->is_array()) {
            throw std::runtime_error(fmt::format("\"{}\" of the actions reply is not a list", name));
        }
        return &it->get_ref<const nlohmann::json::array_t&>();
    };
    const auto* new_actions = list("newActions");
    const auto* terminations = list("terminateActions");
    for (const auto& partial : too_deep) {
        fetched.unreadable.push_back({id_of(partial), fmt::format("nested deeper than {} levels", kMaxJsonDepth)});
    }
    if (new_actions != nullptr) {
        for (const auto& item : *new_actions) {
            // Caught for each item, so one malformed action ends up in unreadable with its reason
            // while the others are still returned.
            try {
                fetched.new_actions.emplace_back(item.get<ActionInfo>());
            } catch (const std::exception& e) {
                fetched.unreadable.push_back({id_of(item), e.what()});
            }
        }
    }
    // Only containers are left in the list itself: the scalar items were sorted above.
    if (terminations != nullptr) {
        nameless_terminations += terminations->size();
    }
    if (nameless_terminations > 0) {
        logger_->warn("Skipping {} terminations that name no action id", nameless_terminations);
    }
    return fetched;
}

void ActionManager::process_server_actions() {
    auto fetched = fetch_actions();
    ReplyTally tally;
    // Whatever befalls one action, the others of the reply are handled.
    const auto guarded = [&](const std::string& id, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            logger_->error("Failed handling action {}: {}", id, e.what());
        }
    };
    // New actions are queued before the terminations are handled, so a termination naming an
    // action of the same reply finds it in the storage.
    for (auto& entry : fetched.new_actions) {
        // The id is copied first because the entry is moved into queue_action, while guarded may
        // still need the id for its error message.
        const std::string id = entry.info.id;
        guarded(id, [&] { queue_action(std::move(entry), tally); });
    }
    for (const auto& action : fetched.unreadable) {
        guarded(action.id.value_or("(no id)"), [&] { refuse_action(action); });
    }
    for (const auto& id : fetched.terminate_ids) {
        guarded(id, [&] { terminate_action(id, tally); });
    }
    // terminate_action has counted the unknown ids that were kept; this adds those fetch_actions
    // only counted. The names of both share one limit of five: three from the first leave room for
    // two of the second.
    tally.unknown_terminations += fetched.unknown_terminations;
    for (auto& id : fetched.unknown_named) {
        if (tally.unknown_named.size() < kLoggedUnknownTerminations) {
            tally.unknown_named.push_back(std::move(id));
        }
    }
    // Both values describe the latest reply that was fetched and drive fetch_at_next_pass and
    // fetch_again_now. A fetch that throws leaves them as they were.
    unread_ = fetched.left_out + tally.not_taken;
    taken_ = tally.taken;
    if (unread_ > 0) {
        logger_->warn(
            "The actions reply lists more than the device takes now: {} items past {} a list, {} new actions while {} "
            "of at most {} are stored; they are fetched again while the store has room",
            fetched.left_out, limits_.per_reply, tally.not_taken, storage_->size(), limits_.stored);
    }
    // One line for every termination of an action the device does not hold, however many the reply lists.
    if (tally.unknown_terminations == 1) {
        // With a count of one the list has a name for certain, since both places that count also
        // store the name while fewer than five are held.
        logger_->warn("Got terminatation for unknown action {}", tally.unknown_named.front());
    } else if (tally.unknown_terminations > 1) {
        logger_->warn("Got terminatation for {} unknown actions: {}{}", tally.unknown_terminations,
                      fmt::join(tally.unknown_named, ", "),
                      tally.unknown_terminations > tally.unknown_named.size() ? ", ..." : "");
    }
}

bool ActionManager::fetch_at_next_pass() const {
    return unread_ > 0 && storage_->size() < limits_.stored;
}

bool ActionManager::fetch_again_now() const {
    // Something must have been stored from the last reply. If nothing was, asking again at once
    // could bring the same reply over and over, so the rest waits for the next pass.
    return taken_ > 0 && fetch_at_next_pass();
}

void ActionManager::refuse_action(const Unreadable& action) {
    logger_->error("Skipping an action that cannot be read, id {}: {}", action.id.value_or("(none)"), action.reason);
    if (!action.id) {
        return;  // nothing to report it under
    }
    if (storage_->find(*action.id)) {
        logger_->warn("Action {} is stored already; the unreadable copy is ignored.", *action.id);
        return;
    }
    // Returning without a report is deliberate here: a reported error would tell the service that
    // the action is settled, although no entry exists to repeat the report from.
    if (storage_->size() >= limits_.stored) {
        return;  // the service lists it again
    }
    // Stored as ERROR so that the report is sent again until the service has it, then deleted like any other.
    ActionInfo info;
    info.id = *action.id;
    // The action's own creation time was not read, so the time of receipt stands in. The age check
    // at startup counts from it.
    info.createdAt = now_ms();
    ActionEntry entry(std::move(info));
    entry.status.set_stage(EndpointActionStatus::ERROR,
                           make_error_message(ActionError("Action could not be read", action.reason)), *clock_);
    storage_->upsert(entry);
    send_action_update(entry);
}

void ActionManager::queue_action(ActionEntry received, ReplyTally& tally) {
    if (auto stored = storage_->find(received.info.id)) {
        // The service lists the action again, so it evidently lacks the last report. The flag is
        // cleared and stored before sending, so that a failed request leaves the entry due for
        // another try. The action itself is not queued a second time.
        if (stored->status.server_is_synced) {
            stored->status.server_is_synced = false;
            storage_->upsert(*stored);
            logger_->error("Server sent an action that is already stored in our DB, even though it's marked as synced.");
        } else {
            logger_->warn("Server sent an action that is already stored in our DB.");
        }
        send_action_update(*stored);
        return;
    }
    // The limit comes after the check for a stored copy, so an action already held is still
    // reported when the store is full.
    if (storage_->size() >= limits_.stored) {
        ++tally.not_taken;  // not reported, so the service lists it again
        return;
    }
    ++tally.taken;
    logger_->info("Got new action! marking it as Delivered, storing it, and sending update to server.");
    logger_->debug("New action {} of type {}, params {}", received.info.id, received.info.type,
                   loggable_params(received.info.params));
    received.status.set_stage(EndpointActionStatus::DELIVERED, *clock_);
    // Stored before the report: if the request throws, the action is kept and can still be run.
    storage_->upsert(received);
    send_action_update(received);
}

void ActionManager::terminate_action(const std::string& action_id, ReplyTally& tally) {
    auto stored = storage_->find(action_id);
    if (!stored) {
        if (++tally.unknown_terminations <= kLoggedUnknownTerminations) {
            tally.unknown_named.push_back(action_id);
        }  // named in the reply's summary line
        return;
    }
    logger_->info("Terminating action {}", action_id);
    const auto running = executing_.find(action_id);
    if (running == executing_.end()) {
        if (is_end(stored->status.stage)) {
            // Already finished: the termination is acknowledged, the end stage stays as it was.
            stored->status.mark_changed(*clock_);
        } else {
            stored->status.set_stage(EndpointActionStatus::TERMINATED, *clock_);
        }
    } else if (stored->status.stage != EndpointActionStatus::RUNNING) {
        logger_->info(
            "Action {} is in currently executing queue, but has not actually started yet. cannot perform termination "
            "unless it either starts, or requeues the action",
            action_id);
        return;
    } else {
        // Only the live object is told to stop. The stored copy is reported below as still RUNNING
        // but acknowledged; the end stage follows through a later flush once the task has set it.
        running->second->safe_terminate();
    }
    stored->status.terminate_ack = true;
    send_action_update(*stored);
}

void ActionManager::flush_currently_executing_actions() {
    for (auto& [id, action] : executing_) {
        logger_->debug("Flushing data from running action {}", id);
        // An inactive action would hold the single execution slot for good. With stage ERROR in
        // the storage, the loop of iterate_actions treats it as ended and frees the slot.
        if (action->is_stale()) {
            logger_->warn("Action {} detected as inactive", id);
            action->handle()->set_stage_with_error(EndpointActionStatus::ERROR, ActionError("Action timed out"));
        }
        // Replaces the whole stored entry with the live one, so a change made only in the storage
        // is lost for an action that is executing.
        storage_->upsert(action->get_entry());
    }
}

std::unique_ptr<EndpointAction> ActionManager::create_action_object(ActionEntry& entry) {
    auto action = mapper_->map(entry);
    if (!action) {
        // On a null result the entry has already been set to ERROR and reported. The caller has
        // nothing left to do, and a later pass deletes it.
        logger_->error("Failed creating action object of id {}, type {}", entry.info.id, entry.info.type);
        entry.status.set_stage(EndpointActionStatus::ERROR,
                               make_error_message(ActionError("Action " + entry.info.type + " not supported")),
                               *clock_);
        send_action_update(entry);
    }
    return action;
}

void ActionManager::iterate_actions() {
    if (executing_.size() > 1) {
        logger_->error("Multiple actions are being executed. This is currently not allowed.");
    }
    // A copy of the list, since the loop below removes entries from the storage while it walks.
    const auto ids = storage_->ids_by_start_time();
    logger_->debug("Iterating actions.. currently executing {} actions. currenty {} stored in db", executing_.size(),
                   ids.size());
    flush_currently_executing_actions();
    // Actions that wait are counted, not logged one by one: a pass over hundreds of them is one line.
    std::size_t not_due = 0;
    std::size_t behind_running = 0;
    std::int64_t next_start = 0;
    for (const auto& [start, id] : ids) {
        auto entry = storage_->find(id);
        if (!entry) {
            logger_->error("Action {} inconsistently not found in memory cache", id);
            continue;
        }
        const EndpointActionStatus stage = entry->status.stage;
        if (!entry->status.server_is_synced) {
            logger_->info("Server is not synced with stage {} of action id {}. Syncing...", static_cast<int>(stage),
                          id);
            // The result is written back into entry, so an ended action whose report succeeds here
            // is deleted further down in this same pass.
            send_action_update(*entry);
        }
        const std::int64_t now = now_ms();
        const bool has_object = executing_.contains(id);
        if (is_end(stage)) {
            try {
                const std::string body = compact(build_update_json(*entry));
                if (entry->status.server_is_synced) {
                    logger_->info("Action {} reached end state while server is synced. msg {} deleting from db..", id,
                                  body);
                    storage_->remove(id);
                } else {
                    logger_->info(
                        "Action {} reached end state but server is not synced. Deleting from currently running queue "
                        "only for now..",
                        id, body);
                }
            } catch (const std::exception& e) {
                logger_->warn(
                    "Failed syncing action {} or deleting from db. This is a sanity check and should not typically "
                    "throw. msg: {}",
                    id, e.what());
            }
            // Freed whether or not the service is synced: only the storage entry has to wait for
            // that. As executing_ is then empty, a due action later in the list can start in this
            // pass.
            executing_.erase(id);
        } else if (!has_object && start <= now && executing_.empty()) {
            // Raised and stored before the run, so that the constructor sees the attempt even if
            // the process ends during it. delay_action takes it back when the action only has to
            // wait.
            ++entry->status.times_executed;
            storage_->upsert(*entry);
            auto action = create_action_object(*entry);
            if (!action) {
                continue;
            }
            logger_->info("Actions infra starting to execute action {}", id);
            action->safe_run();
            // An action still DELIVERED has merely handed its message to a task; the service knows
            // that stage already.
            if (action->get_stage() != EndpointActionStatus::DELIVERED) {
                send_update_from_handle(*action);
            }
            // Kept even if the run ended at once, as a program reset does. The next pass flushes
            // it, finds the end stage and erases it.
            executing_[id] = std::move(action);
        } else if (!has_object) {
            if (start > now) {
                // The first waiting action sets the value and later ones can only lower it: starts
                // of 900 and 700 give 900, then 700. Without the first case the initial 0 would
                // win.
                next_start = not_due++ == 0 ? start : std::min(next_start, start);
            } else {
                ++behind_running;
            }
        }
    }
    if (not_due + behind_running > 0) {
        logger_->debug("{} actions wait: {} behind the running one, {} not due yet (the first at {})",
                       not_due + behind_running, behind_running, not_due, next_start);
    }
}

void ActionManager::delay_action(const std::string& action_id, std::int64_t seconds, const std::string& reason) {
    const auto running = executing_.find(action_id);
    if (running == executing_.end()) {
        logger_->warn("Cannot delay action {} which is not running", action_id);
        return;
    }
    auto entry = running->second->get_entry();
    const std::int64_t now = now_ms();
    // Zero means the action was never delayed. The time is stored with the entry and is not
    // touched by later delays, so the limit runs from the first one: with max_wait_ms at 60000 and
    // a first delay at 1000, a call at 61000 ends the action.
    if (entry.status.first_delay_time == 0) {
        entry.status.first_delay_time = now;
    } else if (now - entry.status.first_delay_time >= limits_.max_wait_ms) {
        // Waiting again and again must end: a wait is bounded from the first one, across restarts too.
        logger_->warn("Action {} waited {} seconds to start ({}); it ends in error", action_id,
                      (now - entry.status.first_delay_time) / 1000, reason);
        // Set on the handle and not on the local entry, because send_update_from_handle takes a
        // fresh copy from the action. That call also stores the ERROR entry, so the object can be
        // dropped afterwards.
        running->second->handle()->set_stage_with_error(
            EndpointActionStatus::ERROR,
            ActionError(fmt::format("Action could not start within {} seconds: {}", limits_.max_wait_ms / 1000, reason)));
        send_update_from_handle(*running->second);
        executing_.erase(running);
        return;
    }
    logger_->info("Delaying action {} by {} seconds", action_id, seconds);
    // Put back in the stage the service knows already, nothing is reported again; from another stage it is
    // DELIVERED again.
    if (entry.status.stage != EndpointActionStatus::DELIVERED) {
        entry.status.set_stage(EndpointActionStatus::DELIVERED, *clock_);
    }
    // The delay counts from now: the start time becomes at least now + seconds, whatever the action's age.
    const std::int64_t age_ms = now - entry.info.createdAt;
    // Rounded up to whole seconds so the wait is never shorter than asked. Created at 10000 and
    // now 12500, the age of 2500 ms counts as 3 s; with no earlier delay and 30 more seconds the
    // delay is 33, which means a start at 43000, not before 42500. A creation time in the future
    // counts as age 0.
    const std::int64_t elapsed_seconds = age_ms > 0 ? (age_ms + 999) / 1000 : 0;
    entry.status.delay = std::max(entry.status.delay, elapsed_seconds) + seconds;
    // Being put back is not a failed start, so the count raised by iterate_actions is undone;
    // otherwise repeated delays would reach kMaxStarts. The check keeps the count from going below
    // zero.
    if (entry.status.times_executed > 0) {
        --entry.status.times_executed;
    }
    storage_->upsert(entry);
    // The object has to go along with the update: kept in executing_, it would overwrite the new
    // delay at the next flush and block other actions from starting.
    executing_.erase(running);
}

void ActionManager::send_update_for_stale_action(ActionEntry& entry) {
    logger_->info("Got request to update action {} that might be stale already", entry.info.id);
    // The entry is the caller's and may no longer be stored; reporting it also writes it to the
    // storage, where iterate_actions deals with it like any other.
    send_action_update(entry);
}

void ActionManager::set_url(const std::string& url) {
    client_->set_url(url);
}

std::optional<ActionEntry> ActionManager::find_action(const std::string& action_id) const {
    return storage_->find(action_id);
}

}  // namespace zelk
