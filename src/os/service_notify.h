#pragma once

// Readiness and status for a service manager that started us with a notification socket (systemd's
// Type=notify): one datagram of "KEY=VALUE" lines to the socket named by $NOTIFY_SOCKET. Without that variable,
// nothing is sent.

#include <string_view>

namespace zelk::os {

// Sends `state` (for example "READY=1\nSTATUS=listening") to $NOTIFY_SOCKET: an absolute path, or a name in
// the abstract namespace when it starts with '@'. True when the datagram went out; false when the variable is
// unset, names no usable socket, or the send failed. Never blocks.
bool notify_service_manager(std::string_view state);

}  // namespace zelk::os
