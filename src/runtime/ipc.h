#pragma once

#include "runtime/logger.h"

#include <memory>
#include <string>

namespace zelk::platform {

// An inter-process channel. This platform has no implementation.
class IIpc {
public:
    virtual ~IIpc() = default;
};

// Logs the request (info) and answers an empty channel. A null logger is allowed.
std::shared_ptr<IIpc> CreateIpc(const std::string& name, const std::shared_ptr<rt::ILogger>& logger);

}  // namespace zelk::platform
