#pragma once

// The GUI's state query as the GUI sends it, stamped now.

#include "ipc.pb.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zelk::bench {

inline std::string state_request() {
    proto::ipc::ClientToService request;
    request.set_cmd(proto::ipc::ClientToService::QueryEppState);
    request.set_timestamp(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    return request.SerializeAsString();
}

}  // namespace zelk::bench
