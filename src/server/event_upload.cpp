/*
 * Takes events into database tables and posts them in batches to "events/uploadV2". Events handed
 * to add_events first wait in `unstored`, from where store_unstored_events moves them to the
 * tables together with their journal entries; single events go straight to the tables. send_events
 * then fetches batches, posts them and removes rows once the service has accepted them, or when
 * they cannot be read. Events the journal did not take skip the tables: send_unjournaled_events
 * claims them in memory, posts them and then removes or releases them. Only an endpoint in the
 * certified state keeps or sends events; before that, new ones are dropped.
 */
#include "server/event_upload.h"

#include "core/data_files.h"
#include "core/http/json_request.h"
#include "core/http/server_response.h"
#include "core/redaction.h"
#include "core/utils.h"
#include "storage/events/event_info.h"
#include "storage/events/event_journal.h"
#include "storage/events/events.h"
#include "os/bounded_json.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Storing and sending both depend on this. An event that arrives while it is false is dropped, not
// held until enrolment.
bool certified(const ServerCommunicatorStatus& status) {
    return status.onboarding_state.status == OnboardingStatus::Certified;
}

// The event as it is stored, or nothing when it is too large (logged).
std::optional<NewEvent> prepare_event(spdlog::logger& logger, std::int64_t time_micro, const nlohmann::json& event) {
    std::string text = dump_json(event);
    // send_events fetches batches with this same limit, so a bigger row could not go into one.
    if (text.size() > kMaxEventBatchBytes) {
        logger.error("Event size {} exceeds batch max size, cannot add", text.size());
        return std::nullopt;
    }
    // An event without an integer "eventType" is still stored, under type -1. journal_event is
    // stricter and drops such an entry.
    std::int32_t type_id = -1;
    if (event.is_object()) {
        const auto it = event.find("eventType");
        if (it != event.end() && it->is_number_integer()) {
            type_id = it->get<std::int32_t>();
        }
    }
    return NewEvent{type_id, std::move(text), time_micro};
}

// A journal entry goes to its table as the text it is, once it is known to be an event: a JSON object whose
// "eventType" is the entry's own type, one of the known types. Anything else (a damaged or foreign row) is dropped
// with one line.
std::optional<NewEvent> journal_event(spdlog::logger& logger, const JournaledEvent& event) {
    const std::string& text = event.raw_event();
    if (text.size() > kMaxEventBatchBytes) {
        logger.error("Event size {} exceeds batch max size, cannot add", text.size());
        return std::nullopt;
    }
    // A text that does not parse throws, and is dropped as unreadable.
    const auto parsed = parse_json(text);
    std::string why;
    const auto type = parsed.is_object() ? parsed.find("eventType") : parsed.end();
    // The first rule that fails gives the reason. The type is compared as a 64-bit number: cut to
    // 32 bits, 4294967301 would read as 5 and pass for an entry of type 5.
    if (!parsed.is_object()) {
        why = "not a JSON object";
    } else if (type == parsed.end() || !type->is_number_integer() || type->get<std::int64_t>() != event.type_id()) {
        why = "its \"eventType\" is not the entry's type " + std::to_string(event.type_id());
    } else if (!known_event_type(event.type_id())) {
        why = "unknown event type " + std::to_string(event.type_id());
    }
    if (!why.empty()) {
        // An entry without a journal id is reported as entry 0.
        logger.error("Dropping a journal entry that is not an event (entry {}): {}", event.journal_id().value_or(0),
                     why);
        return std::nullopt;
    }
    // Passes on the original text, not a new dump of the parsed value, so the stored bytes are
    // those of the journal.
    return NewEvent{event.type_id(), text, event.time_micro()};
}

// Stores a list; answers whether every event of it was stored.
bool store_events(EventUploadState& events, spdlog::logger& logger, const std::vector<NewEvent>& list) {
    // Failures are reported per event, so one that fails does not mean that the others were not
    // stored. No journal is passed, as these events have no entries there.
    const auto result = events.stores.add_events(list);
    for (const auto& failure : result.failures) {
        logger.error("Failed to store an event: {}", failure.error);
    }
    return result.failures.empty();
}

// Journal entries of events that are not kept (not enrolled, too large, unreadable) go too; one that stays is only
// forwarded again at the next start and dropped again.
void forget_journal_entries(EventUploadState& events, spdlog::logger& logger, const std::vector<std::int64_t>& ids) {
    for (const auto id : ids) {
        // Caught for each id, so that one entry that cannot be removed does not keep the rest.
        try {
            events.journal.remove(id);
        } catch (const std::exception& e) {
            logger.warn("Failed to remove a dropped event from the event journal: {}", e.what());
        }
    }
}

// Absent values are written as null instead of being left out, so the object has the same members
// in each report. "userId" is null in all of them.
nlohmann::json endpoint_info_json(const EndpointInfo& info, const Cfg& cfg) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json policy = nullptr;
    if (cfg.policy) {
        to_json(policy, *cfg.policy);
    }
    return nlohmann::json{
        {"osName", info.osName},
        {"osVersion", info.osVersion},
        {"machineName", info.machineName},
        {"version", info.version},
        {"compilationDatetime", info.compilationDatetime},
        {"compilationGitCommit", info.compilationGitCommit},
        {"loggedInUser", optional(info.loggedInUser)},
        {"macAddress", optional(info.macAddress)},
        {"userId", nullptr},
        {"userEmail", optional(info.userEmail)},
        {"profileName", cfg.profileName},
        {"profileId", cfg.profileId},
        {"policy", policy},
    };
}

// The report's endpoint facts with the user and address of the moment.
std::string upload_body(const EventUploadTarget& target, MachineInfo& machine_info, nlohmann::json events) {
    // Works on a copy because the target is const and serves the whole pass. User and address are
    // read again for each batch, so a login during a long pass shows in the next post.
    EndpointInfo info = target.endpoint;
    info.loggedInUser = machine_info.logged_in_user();
    info.macAddress = machine_info.mac_address();
    return dump_json(
        nlohmann::json{{"events", std::move(events)}, {"endpoint_info", endpoint_info_json(info, target.cfg)}});
}

// The events of a batch as the service takes them. A row whose text no longer parses (torn, edited by hand) would
// fail every post of its batch and so hold back every later event: it leaves the table here, with one line each.
// Answers the rows to post; throws, leaving every row, when the unreadable ones cannot be removed.
std::vector<StoredEvent> readable_rows(EventUploadState& state, spdlog::logger& logger,
                                       const std::vector<StoredEvent>& batch, nlohmann::json& events) {
    std::vector<StoredEvent> readable;
    std::vector<StoredEvent> unreadable;
    for (const auto& row : batch) {
        try {
            // Parsing comes first: when it throws, neither list has grown, so `events` and
            // `readable` keep matching one to one.
            events.push_back(parse_json(row.raw_event));
            readable.push_back(row);
        } catch (const std::exception& e) {
            logger.error("Removing a stored event that cannot be read (table \"{}\", id {}): {}",
                         EventStores::kTableNames.at(static_cast<std::size_t>(row.table)), row.id, e.what());
            unreadable.push_back(row);
        }
    }
    if (!unreadable.empty()) {
        // Removed in one call after the loop. When this throws, send_events ends the pass before
        // anything of the batch is posted.
        state.stores.remove_events(unreadable);
    }
    return readable;
}

// The events of "cached_events.json": a list of [list of event objects, integer].
std::vector<std::pair<std::int64_t, nlohmann::json>> read_cached_events(const fs::path& file) {
    // Opened as binary so that the text reaches the parser byte for byte.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read " + file.string());
    }
    const auto cached = parse_json(text.str());
    std::vector<std::pair<std::int64_t, nlohmann::json>> events;
    // get_ref throws when the value is not an array, so a file of another shape fails as a whole
    // and is not read in part.
    for (const auto& element : cached.get_ref<const nlohmann::json::array_t&>()) {
        // Only the list at index 0 is used and the integer after it is ignored:
        // [[[{"timeEpoch":5}],1]] gives one event with time 5.
        for (const auto& event : element.at(0).get_ref<const nlohmann::json::array_t&>()) {
            events.emplace_back(event.at("timeEpoch").get<std::int64_t>(), event);
        }
    }
    return events;
}

}  // namespace

// The tables and the journal work on the same database. `unjournaled` may be null, in which case
// send_unjournaled_events has nothing to do.
EventUploadState::EventUploadState(SqliteDb& database, std::size_t max_unstored,
                                   std::shared_ptr<UnjournaledEvents> unjournaled, std::chrono::seconds pass_limit,
                                   std::filesystem::path core_dumps_folder)
    : stores(database),
      journal(database),
      max_unstored(max_unstored),
      unjournaled(std::move(unjournaled)),
      pass_limit(pass_limit),
      core_dumps_folder(std::move(core_dumps_folder)) {}

// Stores one event at once, past the `unstored` list and its cap and without a journal id.
void add_event(EventUploadState& events, const ServerCommunicatorStatus& status, const CommunicatorShared& shared,
               std::int64_t time_micro, const nlohmann::json& event) {
    if (!certified(status)) {
        return;
    }
    if (auto prepared = prepare_event(*shared.logger, time_micro, event)) {
        events.stores.add_event(prepared->type_id, prepared->raw_event, prepared->timestamp_micro);
    }
}

// Queues the events and tries to store the whole queue right away, including what an earlier
// failure left in it.
void add_events(EventUploadState& events, const ServerCommunicatorStatus& status, const CommunicatorShared& shared,
                const EventList& list) {
    std::size_t dropped = 0;
    for (const auto& event : list) {
        if (!event) {
            continue;
        }
        // The cap covers what already waits plus what this call adds, before the store attempt
        // below. With a cap of 3 and 2 waiting, a list of 4 gets one event in and loses three.
        if (events.unstored.size() < events.max_unstored) {
            events.unstored.push_back(event);
        } else {
            ++dropped;
        }
    }
    if (dropped > 0) {
        // The member adds up over the lifetime of the state; the local count is for this call, so
        // a burst gives one line.
        events.dropped += dropped;
        shared.logger->error("{} event(s) dropped: {} wait in memory to be stored already ({} dropped since the "
                             "start); those of the event journal are forwarded again at the next start",
                             dropped, events.unstored.size(), events.dropped);
    }
    // Only a failure is noted here. A success is left to the caller that runs the regular pass, or
    // the line about recovery would not come from it.
    if (auto stored = store_unstored_events(events, status, shared); !stored) {
        note_store_outcome(events, shared, stored);
    }
}

// Turns each waiting event into a row or drops it, stores the rows, and keeps in `unstored` only
// those whose storing failed. Succeeds when nothing is left waiting, which includes events that
// were dropped on purpose.
Result<void> store_unstored_events(EventUploadState& events, const ServerCommunicatorStatus& status,
                                   const CommunicatorShared& shared) {
    if (events.unstored.empty()) {
        return {};
    }
    auto& logger = *shared.logger;
    std::vector<NewEvent> list;
    // Maps an index in `list` back to one in `unstored`, as the two drift apart with each dropped
    // event. When the second of four is dropped, this holds 0, 2, 3, and a failure at index 1
    // means unstored[2].
    std::vector<std::size_t> positions;
    std::vector<std::int64_t> forgotten;
    for (std::size_t i = 0; i < events.unstored.size(); ++i) {
        const auto& event = events.unstored[i];
        std::optional<NewEvent> prepared;
        // While the endpoint is not certified `prepared` stays empty, so the event is dropped and
        // its journal entry goes with it.
        if (certified(status)) {
            try {
                // A journaled event already has its text and is checked against its entry; any
                // other event is serialised here.
                const auto* journaled = dynamic_cast<const JournaledEvent*>(event.get());
                prepared = journaled != nullptr ? journal_event(logger, *journaled)
                                                : prepare_event(logger, event->time_micro(), event->to_json());
            } catch (const std::exception& e) {
                logger.error("Dropping an event that cannot be read: {}", e.what());
            }
        }
        if (!prepared) {
            if (event->journal_id()) {
                forgotten.push_back(*event->journal_id());
            }
            continue;
        }
        // Carries the id along so that the stores can tie the row to its journal entry.
        prepared->journal_id = event->journal_id();
        list.push_back(std::move(*prepared));
        positions.push_back(i);
    }
    forget_journal_entries(events, logger, forgotten);

    // Handed the journal as well, because the events with an id have an entry there to settle.
    const auto result = events.stores.add_events(list, &events.journal);
    // These are not failures, so they leave the waiting list like the ones just stored.
    if (!result.already_stored.empty()) {
        logger.info("{} event(s) were stored before and are not stored again", result.already_stored.size());
    }
    EventList still;
    std::string error;
    for (const auto& failure : result.failures) {
        still.push_back(events.unstored[positions[failure.index]]);
        // With several failures the text of the last one is reported.
        error = failure.error;
    }
    // Replaced only now: if add_events throws, the whole queue is still waiting. The events that
    // stay keep their order.
    events.unstored = std::move(still);
    if (!events.unstored.empty()) {
        return fail(error);
    }
    return {};
}

void note_store_outcome(EventUploadState& events, const CommunicatorShared& shared, const Result<void>& stored) {
    if (!stored) {
        // store_health decides whether this outcome deserves a line; a failing database is tried
        // again on each pass and would otherwise fill the log.
        if (events.store_health.failed(stored.error().message)) {
            shared.logger->error("Failed to store to the database; {} event(s) wait in memory for the next pass: {}",
                                 events.unstored.size(), stored.error().message);
        }
    } else if (events.store_health.succeeded()) {
        shared.logger->info("The database takes writes again");
    }
}

// An empty store and a lost connection are ordinary and logged as debug. Being connected without
// being certified is not expected, hence the error.
bool should_send_events(EventUploadState& events, const ServerCommunicatorStatus& status,
                        const CommunicatorShared& shared) {
    if (!events.stores.has_events()) {
        shared.logger->debug("Skipping sending events because there are no events to send");
        return false;
    }
    if (!status.connected) {
        shared.logger->debug("Skipping sending events because the endpoint is not connected");
        return false;
    }
    if (!certified(status)) {
        shared.logger->error(
            "Skipping sending events because the endpoint is not registered (but somehow connected)");
        return false;
    }
    return true;
}

// Posts one batch; fails when the service refused it (logged) with its error text. Throws on a failed request or a
// reply that cannot be read.
Result<void> post_events(const EventUploadTarget& target, const CommunicatorShared& shared, nlohmann::json events) {
    // The timeout holds for one request; the limit of the pass is checked only between batches.
    const HttpRequest request{.path = "events/uploadV2", .timeout_seconds = 30};
    const auto response = target.online_client.send_body_request(
        request, HttpMethod::Post, upload_body(target, shared.machine_info, std::move(events)));
    const auto reply = parse_reply_json(response).get<ServerResponse>();
    if (!reply.isSuccessful) {
        // Uses the text that log_server_error answers, not the service's own error, because this
        // message travels on into the result and later log lines.
        return fail("the service refused the batch with " + log_server_error(*shared.logger, reply.error));
    }
    return {};
}

// Succeeds only when the tables were emptied without a refusal. Otherwise the first refusal, the
// time limit or the exception that ended the pass is reported; exceptions from storage and network
// do not leave this function.
Result<void> send_events(EventUploadState& events, const EventUploadTarget& target, const CommunicatorShared& shared) {
    auto& logger = *shared.logger;
    logger.info("Starting to send events");
    const auto start = shared.clock->steady_now();
    // A refused batch does not end the pass: its rows stay and are posted again until the pass's time is over.
    Result<void> result;
    try {
        // These rows were accepted in an earlier pass but could not be deleted. The list is
        // cleared only after the removal worked; if it throws again, the pass ends with nothing
        // sent.
        if (!events.uploaded_unremoved.empty()) {
            // Until they are gone nothing is sent: a fetch would answer them again.
            events.stores.remove_events(events.uploaded_unremoved);
            events.uploaded_unremoved.clear();
        }
        while (events.stores.has_events()) {
            const auto fetched = events.stores.fetch_events(kMaxEventBatchCount, kMaxEventBatchBytes);
            if (fetched.empty()) {
                // Nothing fits this turn of the tables; the next pass starts at another table.
                return fail("no stored event fits a batch in this turn of the tables");
            }
            nlohmann::json list = nlohmann::json::array();
            const auto batch = readable_rows(events, logger, fetched, list);
            // The whole batch was unreadable and has just been removed, so the loop still moves
            // forward and no empty list is posted.
            if (batch.empty()) {
                continue;
            }
            if (auto posted = post_events(target, shared, std::move(list)); !posted) {
                // The rows stay, and the next fetch of their table takes them again.
                if (result) {
                    // Keeps the first refusal as the result of the pass; later ones are only
                    // logged.
                    result = std::move(posted);
                }
            } else {
                try {
                    events.stores.remove_events(batch);
                } catch (const std::exception&) {
                    // The service has these events but the rows are still there. Remembering them
                    // lets the next pass delete them before it fetches; otherwise they would be
                    // posted twice.
                    events.uploaded_unremoved = batch;
                    throw;
                }
            }
            // Checked after a batch, so a pass tries at least one. With a limit of 60 seconds, a
            // batch that ends at second 59 is followed by another, which may run past the limit.
            if (shared.clock->steady_now() - start >= events.pass_limit) {
                const auto left = events.stores.count();
                logger.warn("Sending events is taking too long. Events left {}. Taking a break from event "
                            "sending...",
                            left);
                // Adds the first refusal, if there was one, since the time limit alone would hide
                // why the rows are left.
                return fail("the pass reached its time limit with " + std::to_string(left) + " event(s) left" +
                            (result ? "" : " (" + result.error().message + ")"));
            }
        }
    } catch (const std::exception& e) {  // a refused client certificate too
        logger.warn("Failed sending events/upload to server: {}", e.what());
        return fail(std::string("sending failed: ") + e.what());
    }
    return result;
}

// Each round claims entries, posts their events and then settles the claim: removed once accepted,
// released when the post fails, so that they can be claimed again.
Result<void> send_unjournaled_events(EventUploadState& events, const EventUploadTarget& target,
                                     const CommunicatorShared& shared) {
    auto& waiting = events.unjournaled;
    // The pointer itself may be null, which counts the same as an empty store.
    if (!waiting || waiting->empty()) {
        return {};
    }
    if (!target.status.connected || !certified(target.status)) {
        // Answers a failure and not success, because events are still waiting.
        return fail("the device is not connected and enrolled");
    }
    auto& logger = *shared.logger;
    logger.info("Sending {} event(s) from memory that the event journal did not take", waiting->size());
    const auto start = shared.clock->steady_now();
    for (;;) {
        const auto entries = waiting->claim(kMaxEventBatchCount, kMaxEventBatchBytes);
        if (entries.empty()) {
            // Nothing could be claimed although entries exist, so someone else holds them.
            // Returning avoids spinning on them here.
            if (!waiting->empty()) {
                return fail("the events left in memory are claimed by the event intake");
            }
            return {};
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : entries) {
            // An entry holds a group of events. It is released or removed as a whole, even when
            // one of its events was dropped as unreadable.
            for (const auto& event : entry.group.events) {
                try {
                    list.push_back(parse_json(event.raw_event));
                } catch (const std::exception& e) {
                    logger.error("Dropping an event that cannot be read: {}", e.what());
                }
            }
        }
        try {
            // When no event of the claim could be read there is nothing to post, and the entries
            // are removed below all the same.
            if (!list.empty()) {
                if (auto posted = post_events(target, shared, std::move(list)); !posted) {
                    // Unlike send_events, a refusal ends the pass at once. The release must come
                    // before the return, or the entries would stay claimed.
                    waiting->release(entries);
                    return posted;
                }
            }
        } catch (const std::exception& e) {
            // The same release for a failed request or an unreadable reply.
            waiting->release(entries);
            logger.warn("Failed sending events/upload to server: {}", e.what());
            return fail(std::string("sending failed: ") + e.what());
        }
        // Reached only after the service accepted the batch or when nothing in it was readable.
        waiting->remove(entries);
        if (shared.clock->steady_now() - start >= events.pass_limit) {
            return fail("the pass reached its time limit with " + std::to_string(waiting->size()) +
                        " event(s) left in memory");
        }
    }
}

// Moves the events of an old cache file into the tables and deletes the file. It stays in place
// when it cannot be read or when an event could not be stored, so that a later start can try
// again.
void migrate_cached_events(EventUploadState& events, const ServerCommunicatorStatus& status,
                           const CommunicatorShared& shared, const fs::path& data_folder) {
    const fs::path file = data_file_path(data_folder, DataFile::cached_events);
    std::error_code ec;
    // Does not follow links: a link at this path is not a regular file, so its target is not read
    // and the link itself is removed below.
    const auto file_status = fs::symlink_status(file, ec);
    if (!fs::exists(file_status)) {
        return;
    }
    if (fs::is_regular_file(file_status)) {
        std::vector<NewEvent> list;
        try {
            // Read whole before anything is stored: a file that is torn half way stores nothing twice.
            for (const auto& [time, event] : read_cached_events(file)) {
                // The file is still read to its end but nothing is kept, and it is deleted
                // afterwards like one that was stored.
                if (!certified(status)) {
                    continue;
                }
                // Events that are too large are logged and left out, and do not hold back the
                // file.
                if (auto prepared = prepare_event(*shared.logger, time, event)) {
                    list.push_back(std::move(*prepared));
                }
            }
        } catch (const std::exception& e) {
            shared.logger->warn("Failed reading from cached events file: {}", e.what());
            return;
        }
        if (!store_events(events, *shared.logger, list)) {
            return;  // kept for the next start rather than losing what could not be stored
        }
    }
    fs::remove(file, ec);
}

// Turns the marker file in the core dumps folder into one event. Its content is not read; that it
// exists is enough, even as a link that leads nowhere.
void check_core_dump_marker(EventUploadState& events, const ServerCommunicatorStatus& status,
                            const CommunicatorShared& shared) {
    std::error_code ec;
    const auto marker = events.core_dumps_folder / ".new_core_dump";
    if (fs::exists(fs::symlink_status(marker, ec))) {
        CoreDumpDetectedEvent event;
        add_event(events, status, shared, event.time_micro(), event.to_json());
        // Removed after the event was added: if add_event throws, the marker stays and the next
        // check reports it again. On an endpoint that is not certified, add_event drops the event
        // and the marker goes anyway.
        fs::remove(marker, ec);
    }
}

}  // namespace zelk
