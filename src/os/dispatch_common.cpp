#include "os/dispatch_common.h"

#include <spdlog/spdlog.h>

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

namespace {

// The process's "main" logger when one is registered; a logger without sinks otherwise. The platform layer sits
// below the core's logging set-up and finds the logger by name in spdlog's registry.
std::shared_ptr<spdlog::logger> main_logger() {
    if (auto logger = spdlog::get("main")) {
        return logger;
    }
    return std::make_shared<spdlog::logger>("main");
}

}  // namespace

void run_block_guarded(const std::string& queue_name, const Block& block) noexcept {
    try {
        block();
    } catch (const std::exception& e) {
        try {
            SPDLOG_LOGGER_ERROR(main_logger(), "Uncaught exception in block on queue {}: {}", queue_name, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            SPDLOG_LOGGER_ERROR(main_logger(), "Uncaught unknown exception in block on queue {}", queue_name);
        } catch (...) {
        }
    }
}

}  // namespace zelk::os
