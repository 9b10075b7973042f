/*
 * Answers each channel request with a null pointer, logged or not, so callers must test the
 * result.
 */
#include "runtime/ipc.h"

namespace zelk::platform {

std::shared_ptr<IIpc> CreateIpc(const std::string& name, const std::shared_ptr<rt::ILogger>& logger) {
    constexpr int kInfo = 2;
    if (logger) {
        logger->log(kInfo, "CreateIpc", __LINE__, "Creating IPC instance: %s", name.c_str());
    }
    return nullptr;
}

}  // namespace zelk::platform
