#include "os/dispatch_common.h"

#include "core/logging.h"

#include <pthread.h>

#include <exception>

namespace zelk::os {

std::string thread_name_for(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) {
        return std::string(name);
    }
    std::size_t cut = kMax;
    // Step back over continuation bytes so the cut lands on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    const std::string cut = thread_name_for(name);
    pthread_setname_np(pthread_self(), cut.c_str());
}

void run_block_guarded(const std::string& queue_name, const Block& block) noexcept {
    try {
        block();
    } catch (const std::exception& e) {
        try {
            SPDLOG_LOGGER_ERROR(get_logger("main"), "Uncaught exception in block on queue {}: {}", queue_name, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            SPDLOG_LOGGER_ERROR(get_logger("main"), "Uncaught unknown exception in block on queue {}", queue_name);
        } catch (...) {
        }
    }
}

}  // namespace zelk::os
