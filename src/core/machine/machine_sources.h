#pragma once

// Readers of the machine facts. Each takes the root of the file system it reads, so that tests run them on
// fixture trees; production passes "/". None of them throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The computer's display name: PRETTY_HOSTNAME of /etc/machine-info as it stands; otherwise the kernel host
// name (/proc/sys/kernel/hostname) without a trailing ".local".
std::optional<std::string> read_device_name(const std::filesystem::path& root);

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release); else NAME and VERSION; else VERSION_ID.
std::optional<std::string> read_os_version(const std::filesystem::path& root);

// Boot time in seconds since the Unix epoch: the "btime" line of /proc/stat.
std::optional<std::int64_t> read_boot_time(const std::filesystem::path& root);

// The user of the active session on seat0. With logind (/run/systemd/seats present) the seat's active
// session decides; otherwise the newest local login in /run/utmp (or /var/run/utmp). A greeter (login screen)
// counts as nobody.
std::optional<std::string> read_console_user(const std::filesystem::path& root);

// The MAC address, six lower-case hex pairs joined by ':'. The interface is the default-route interface of
// /proc/net/route (lowest metric, then first listed); when it has no usable hardware address, the first
// non-loopback Ethernet interface of /sys/class/net by name.
std::optional<std::string> read_primary_mac_address(const std::filesystem::path& root);

// The machine's identifier: /sys/class/dmi/id/product_uuid (readable by root only on most systems), else
// /etc/machine-id, as written there; nothing when neither can be read.
std::optional<std::string> getSystemUUID(const std::filesystem::path& root = "/");

// The MAC address of the first non-loopback Ethernet interface of /sys/class/net by name, six lower-case hex
// pairs joined by ':'; "00:00:00:00:00:00" when there is none.
std::string getMACAddress(const std::filesystem::path& root = "/");

// "aa:bb:cc:dd:ee:ff" from a textual hardware address; nothing when it is not six hex bytes or all zero.
std::optional<std::string> normalize_mac_address(std::string_view text);

}  // namespace zelk
