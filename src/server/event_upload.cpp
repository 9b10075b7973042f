#include "server/event_upload.h"

#include "core/http/json_request.h"
#include "core/http/server_response.h"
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

bool certified(const ServerCommunicatorContext& ctx) {
    return ctx.status.onboarding_state.status == OnboardingStatus::Certified;
}

// The event as it is stored, or nothing when it is too large (logged).
std::optional<NewEvent> prepare_event(ServerCommunicatorContext& ctx, std::int64_t time_micro,
                                      const nlohmann::json& event) {
    std::string text = dump_json(event);
    if (text.size() > kMaxEventBatchBytes) {
        ctx.logger->error("Event size {} exceeds batch max size, cannot add", text.size());
        return std::nullopt;
    }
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
std::optional<NewEvent> journal_event(ServerCommunicatorContext& ctx, const JournaledEvent& event) {
    const std::string& text = event.raw_event();
    if (text.size() > kMaxEventBatchBytes) {
        ctx.logger->error("Event size {} exceeds batch max size, cannot add", text.size());
        return std::nullopt;
    }
    // A text that does not parse throws, and is dropped as unreadable.
    const auto parsed = parse_json(text);
    std::string why;
    const auto type = parsed.is_object() ? parsed.find("eventType") : parsed.end();
    if (!parsed.is_object()) {
        why = "not a JSON object";
    } else if (type == parsed.end() || !type->is_number_integer() || type->get<std::int64_t>() != event.type_id()) {
        why = "its \"eventType\" is not the entry's type " + std::to_string(event.type_id());
    } else if (!known_event_type(event.type_id())) {
        why = "unknown event type " + std::to_string(event.type_id());
    }
    if (!why.empty()) {
        ctx.logger->error("Dropping a journal entry that is not an event (entry {}): {}", event.journal_id().value_or(0),
                          why);
        return std::nullopt;
    }
    return NewEvent{event.type_id(), text, event.time_micro()};
}

// Stores a list; answers whether every event of it was stored.
bool store_events(ServerCommunicatorContext& ctx, const std::vector<NewEvent>& list) {
    const auto result = ctx.event_stores.add_events(list);
    for (const auto& failure : result.failures) {
        ctx.logger->error("Failed to store an event: {}", failure.error);
    }
    return result.failures.empty();
}

// Journal entries of events that are not kept (not enrolled, too large, unreadable) go too; one that stays is only
// forwarded again at the next start and dropped again.
void forget_journal_entries(ServerCommunicatorContext& ctx, const std::vector<std::int64_t>& ids) {
    for (const auto id : ids) {
        try {
            ctx.event_journal.remove(id);
        } catch (const std::exception& e) {
            ctx.logger->warn("Failed to remove a dropped event from the event journal: {}", e.what());
        }
    }
}

nlohmann::json endpoint_info_json(const ServerCommunicatorContext& ctx) {
    const auto& info = ctx.client_status.endpointInfo;
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json policy = nullptr;
    if (ctx.current_cfg.policy) {
        to_json(policy, *ctx.current_cfg.policy);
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
        {"profileName", ctx.current_cfg.profileName},
        {"profileId", ctx.current_cfg.profileId},
        {"policy", policy},
    };
}

std::string upload_body(ServerCommunicatorContext& ctx, nlohmann::json events) {
    auto& info = ctx.client_status.endpointInfo;
    info.loggedInUser = ctx.machine_info.logged_in_user();
    info.macAddress = ctx.machine_info.mac_address();
    return dump_json(nlohmann::json{{"events", std::move(events)}, {"endpoint_info", endpoint_info_json(ctx)}});
}

// The events of a batch as the service takes them. A row whose text no longer parses (torn, edited by hand) would
// fail every post of its batch and so hold back every later event: it leaves the table here, with one line each.
// Answers the rows to post; throws, leaving every row, when the unreadable ones cannot be removed.
std::vector<StoredEvent> readable_rows(ServerCommunicatorContext& ctx, const std::vector<StoredEvent>& batch,
                                       nlohmann::json& events) {
    std::vector<StoredEvent> readable;
    std::vector<StoredEvent> unreadable;
    for (const auto& row : batch) {
        try {
            events.push_back(parse_json(row.raw_event));
            readable.push_back(row);
        } catch (const std::exception& e) {
            ctx.logger->error("Removing a stored event that cannot be read (table \"{}\", id {}): {}",
                              EventStores::kTableNames.at(static_cast<std::size_t>(row.table)), row.id, e.what());
            unreadable.push_back(row);
        }
    }
    if (!unreadable.empty()) {
        ctx.event_stores.remove_events(unreadable);
    }
    return readable;
}

// The events of "cached_events.json": a list of [list of event objects, integer].
std::vector<std::pair<std::int64_t, nlohmann::json>> read_cached_events(const fs::path& file) {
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
    for (const auto& element : cached.get_ref<const nlohmann::json::array_t&>()) {
        for (const auto& event : element.at(0).get_ref<const nlohmann::json::array_t&>()) {
            events.emplace_back(event.at("timeEpoch").get<std::int64_t>(), event);
        }
    }
    return events;
}

}  // namespace

void add_event(ServerCommunicatorContext& ctx, std::int64_t time_micro, const nlohmann::json& event) {
    if (!certified(ctx)) {
        return;
    }
    if (auto prepared = prepare_event(ctx, time_micro, event)) {
        ctx.event_stores.add_event(prepared->type_id, prepared->raw_event, prepared->timestamp_micro);
    }
}

void add_events(ServerCommunicatorContext& ctx, const EventList& events) {
    std::size_t dropped = 0;
    for (const auto& event : events) {
        if (!event) {
            continue;
        }
        if (ctx.unstored_events.size() < ctx.max_unstored_events) {
            ctx.unstored_events.push_back(event);
        } else {
            ++dropped;
        }
    }
    if (dropped > 0) {
        ctx.dropped_events += dropped;
        ctx.logger->error("{} event(s) dropped: {} wait in memory to be stored already ({} dropped since the start); "
                          "those of the event journal are forwarded again at the next start",
                          dropped, ctx.unstored_events.size(), ctx.dropped_events);
    }
    std::string error;
    if (!store_unstored_events(ctx, error)) {
        note_store_outcome(ctx, false, error);
    }
}

bool store_unstored_events(ServerCommunicatorContext& ctx, std::string& error) {
    if (ctx.unstored_events.empty()) {
        return true;
    }
    std::vector<NewEvent> list;
    std::vector<std::size_t> positions;
    std::vector<std::int64_t> forgotten;
    for (std::size_t i = 0; i < ctx.unstored_events.size(); ++i) {
        const auto& event = ctx.unstored_events[i];
        std::optional<NewEvent> prepared;
        if (certified(ctx)) {
            try {
                const auto* journaled = dynamic_cast<const JournaledEvent*>(event.get());
                prepared = journaled != nullptr ? journal_event(ctx, *journaled)
                                                : prepare_event(ctx, event->time_micro(), event->to_json());
            } catch (const std::exception& e) {
                ctx.logger->error("Dropping an event that cannot be read: {}", e.what());
            }
        }
        if (!prepared) {
            if (event->journal_id()) {
                forgotten.push_back(*event->journal_id());
            }
            continue;
        }
        prepared->journal_id = event->journal_id();
        list.push_back(std::move(*prepared));
        positions.push_back(i);
    }
    forget_journal_entries(ctx, forgotten);

    const auto result = ctx.event_stores.add_events(list, &ctx.event_journal);
    if (!result.already_stored.empty()) {
        ctx.logger->info("{} event(s) were stored before and are not stored again", result.already_stored.size());
    }
    EventList still;
    for (const auto& failure : result.failures) {
        still.push_back(ctx.unstored_events[positions[failure.index]]);
        error = failure.error;
    }
    ctx.unstored_events = std::move(still);
    return ctx.unstored_events.empty();
}

void note_store_outcome(ServerCommunicatorContext& ctx, bool stored, const std::string& error) {
    if (!stored) {
        if (ctx.store_health.failed(error)) {
            ctx.logger->error("Failed to store to the database; {} event(s) wait in memory for the next pass: {}",
                              ctx.unstored_events.size(), error);
        }
    } else if (ctx.store_health.succeeded()) {
        ctx.logger->info("The database takes writes again");
    }
}

bool should_send_events(ServerCommunicatorContext& ctx) {
    if (!ctx.event_stores.has_events()) {
        ctx.logger->debug("Skipping sending events because there are no events to send");
        return false;
    }
    if (!ctx.status.connected) {
        ctx.logger->debug("Skipping sending events because the endpoint is not connected");
        return false;
    }
    if (!certified(ctx)) {
        ctx.logger->error("Skipping sending events because the endpoint is not registered (but somehow connected)");
        return false;
    }
    return true;
}

// Posts one batch; answers whether the service took it (a refusal is logged). Throws on a failed request or a
// reply that cannot be read.
bool post_events(ServerCommunicatorContext& ctx, nlohmann::json events) {
    const HttpRequest request{.path = "events/uploadV2", .timeout_seconds = 30};
    const auto response =
        ctx.online_client->send_body_request(request, HttpMethod::Post, upload_body(ctx, std::move(events)));
    const auto reply = parse_reply_json(response).get<ServerResponse>();
    if (!reply.isSuccessful) {
        ctx.logger->warn("Server returned error: {}", reply.error);
    }
    return reply.isSuccessful;
}

bool send_events(ServerCommunicatorContext& ctx) {
    ctx.logger->info("Starting to send events");
    const auto start = ctx.clock->steady_now();
    try {
        if (!ctx.uploaded_unremoved.empty()) {
            // Until they are gone nothing is sent: a fetch would answer them again.
            ctx.event_stores.remove_events(ctx.uploaded_unremoved);
            ctx.uploaded_unremoved.clear();
        }
        while (ctx.event_stores.has_events()) {
            const auto fetched = ctx.event_stores.fetch_events(kMaxEventBatchCount, kMaxEventBatchBytes);
            if (fetched.empty()) {
                // Nothing fits this turn of the tables; the next pass starts at another table.
                return false;
            }
            nlohmann::json events = nlohmann::json::array();
            const auto batch = readable_rows(ctx, fetched, events);
            if (batch.empty()) {
                continue;
            }
            if (!post_events(ctx, std::move(events))) {
                // The rows stay; posting them again at once would only be refused again.
                return false;
            }
            try {
                ctx.event_stores.remove_events(batch);
            } catch (const std::exception&) {
                ctx.uploaded_unremoved = batch;
                throw;
            }
            if (ctx.clock->steady_now() - start >= ctx.event_pass_limit) {
                ctx.logger->warn("Sending events is taking too long. Events left {}. Taking a break from event "
                                 "sending...",
                                 ctx.event_stores.count());
                return false;
            }
        }
    } catch (const std::exception& e) {  // a refused client certificate too
        ctx.logger->warn("Failed sending events/upload to server: {}", e.what());
        return false;
    }
    return true;
}

bool send_unjournaled_events(ServerCommunicatorContext& ctx) {
    auto& waiting = ctx.unjournaled_events;
    if (!waiting || waiting->empty() || !ctx.status.connected || !certified(ctx)) {
        return !waiting || waiting->empty();
    }
    ctx.logger->info("Sending {} event(s) from memory that the event journal did not take", waiting->size());
    const auto start = ctx.clock->steady_now();
    for (;;) {
        const auto entries = waiting->claim(kMaxEventBatchCount, kMaxEventBatchBytes);
        if (entries.empty()) {
            return waiting->empty();
        }
        nlohmann::json events = nlohmann::json::array();
        for (const auto& entry : entries) {
            for (const auto& event : entry.group.events) {
                try {
                    events.push_back(parse_json(event.raw_event));
                } catch (const std::exception& e) {
                    ctx.logger->error("Dropping an event that cannot be read: {}", e.what());
                }
            }
        }
        try {
            if (!events.empty() && !post_events(ctx, std::move(events))) {
                waiting->release(entries);
                return false;
            }
        } catch (const std::exception& e) {
            waiting->release(entries);
            ctx.logger->warn("Failed sending events/upload to server: {}", e.what());
            return false;
        }
        waiting->remove(entries);
        if (ctx.clock->steady_now() - start >= ctx.event_pass_limit) {
            return false;
        }
    }
}

void migrate_cached_events(ServerCommunicatorContext& ctx) {
    const fs::path file = ctx.data_folder / "cached_events.json";
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (!fs::exists(status)) {
        return;
    }
    if (fs::is_regular_file(status)) {
        std::vector<NewEvent> list;
        try {
            // Read whole before anything is stored: a file that is torn half way stores nothing twice.
            for (const auto& [time, event] : read_cached_events(file)) {
                if (!certified(ctx)) {
                    continue;
                }
                if (auto prepared = prepare_event(ctx, time, event)) {
                    list.push_back(std::move(*prepared));
                }
            }
        } catch (const std::exception& e) {
            ctx.logger->warn("Failed reading from cached events file: {}", e.what());
            return;
        }
        if (!store_events(ctx, list)) {
            return;  // kept for the next start rather than losing what could not be stored
        }
    }
    fs::remove(file, ec);
}

void check_core_dump_marker(ServerCommunicatorContext& ctx) {
    std::error_code ec;
    const auto marker = ctx.core_dumps_folder / ".new_core_dump";
    if (fs::exists(fs::symlink_status(marker, ec))) {
        CoreDumpDetectedEvent event;
        add_event(ctx, event.time_micro(), event.to_json());
        fs::remove(marker, ec);
    }
}

}  // namespace zelk
