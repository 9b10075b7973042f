/*
 * Writes the storage layer's two log lines: a warning when stored content cannot be read, and a
 * debug line when a record is empty.
 */
#include "storage/storage_codec.h"

#include "core/logging.h"

namespace zelk {

void log_unreadable_content(std::string_view source, std::string_view reason) {
    SPDLOG_LOGGER_WARN(get_logger("main"), "Failed to deserialize persistent storage data read from '{}': {}", source,
                       reason);
}

void log_empty_row(std::string_view record_id) {
    SPDLOG_LOGGER_DEBUG(get_logger("main"), "sqlite storage is empty, record_id: {}", record_id);
}

}  // namespace zelk
