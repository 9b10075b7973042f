#include "server/event_upload.h"

#include "core/utils.h"
#include "storage/events/events.h"

#include <system_error>

namespace zelk {

void add_event(ServerCommunicatorContext& ctx, std::int64_t time_micro, const nlohmann::json& event) {
    if (ctx.status.onboarding_state.status != OnboardingStatus::Certified) {
        return;
    }
    const std::int32_t type_id = event.value("eventType", 0);
    ctx.event_stores.add_event(type_id, dump_json(event), time_micro);
}

bool should_send_events(ServerCommunicatorContext&) {
    return false;  // the upload is not built yet; events stay stored
}

void send_events(ServerCommunicatorContext& ctx) {
    ctx.logger->debug("Event upload is not available in this build; skipped");
}

void migrate_cached_events(ServerCommunicatorContext& ctx) {
    std::error_code ec;
    if (std::filesystem::exists(ctx.data_folder / "cached_events.json", ec)) {
        // Left in place until its events can be stored.
        ctx.logger->info("Migration of cached_events.json is not available in this build; file kept");
    }
}

void check_core_dump_marker(ServerCommunicatorContext& ctx) {
    std::error_code ec;
    const auto marker = ctx.core_dumps_folder / ".new_core_dump";
    if (std::filesystem::exists(marker, ec)) {
        CoreDumpDetectedEvent event;
        add_event(ctx, event.time_micro(), event.to_json());
        std::filesystem::remove(marker, ec);
    }
}

}  // namespace zelk
