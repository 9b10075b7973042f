/*
 * Reads single facts about a Linux computer from system files under a given root folder: names,
 * versions, boot time, console user and hardware addresses. Each public reader takes its sources
 * in order of preference and returns nullopt when none gives a usable value, except getMACAddress,
 * which returns an all-zero address as text. Files pass through read_small or read_pseudo, which
 * limit their size, and names found inside a file are checked before they become part of a path.
 * No state is kept between calls.
 */
#include "core/machine/machine_sources.h"

#include "core/utils.h"
#include "runtime/env_file.h"
#include "runtime/trim.h"

#include <utmp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using rt::parse_env_file_value;
using rt::trim;

// Small system files only; a cap keeps a strange file from being read whole.
std::optional<std::string> read_small(const fs::path& path, std::size_t cap = 1024 * 1024) {
    // The error_code overloads keep a missing or unreachable path from throwing. Folders, pipes
    // and devices are turned away here, before a read that could block on them.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    if (!ec && size > cap) {
        return std::nullopt;
    }
    return read_file(path);
}

// /proc and /sys files report size 0: read them without the regular-file size check.
std::optional<std::string> read_pseudo(const fs::path& path) {
    // The size can be judged only after the read, since the kernel does not report it beforehand.
    auto text = read_file(path);
    if (text && text->size() > 1024 * 1024) {
        return std::nullopt;
    }
    return text;
}

fs::path under(const fs::path& root, std::string_view absolute) {
    // The leading slash must go: joining a root with "/etc/os-release" would discard the root and
    // give the real system's file.
    return root / fs::path(absolute).relative_path();
}

// A file name taken from a system file must stay a single component.
bool safe_component(std::string_view name) {
    // A name such as "../x" joined to a folder would lead out of it, and a zero byte would end the
    // path early at the system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_greeter_name(std::string_view user) {
    // Display managers' own accounts, for the utmp path where no session class is known.
    return user == "gdm" || user == "Debian-gdm" || user == "lightdm" || user == "sddm" || user == "greeter";
}

std::optional<std::string> console_user_logind(const fs::path& root) {
    const auto seat = read_small(under(root, "/run/systemd/seats/seat0"));
    if (!seat) {
        return std::nullopt;
    }
    // The seat file names the active session, and that session's own file names the user. With
    // nobody in front of the screen there may be no active session, which means no user.
    const auto session = parse_env_file_value(*seat, "ACTIVE");
    if (!session || !safe_component(*session)) {
        return std::nullopt;
    }
    const auto info = read_small(under(root, "/run/systemd/sessions") / *session);
    if (!info) {
        return std::nullopt;
    }
    // A missing CLASS does not equal "greeter", so such a session goes on to the check by account
    // name.
    if (parse_env_file_value(*info, "CLASS") == "greeter") {
        return std::nullopt;
    }
    auto user = parse_env_file_value(*info, "USER");
    if (!user || user->empty() || is_greeter_name(*user)) {
        return std::nullopt;
    }
    return user;
}

// Accepts X displays and virtual terminals: ":0", ":10.0" (the digits up to the dot are tested),
// "tty2" and "console". Refuses remote and serial lines such as "pts/0" and "ttyS0", and a bare
// "tty" or ":" because digits() wants at least one digit.
bool local_console_line(std::string_view line) {
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (line.starts_with(':')) {
        return digits(line.substr(1, line.find('.') == std::string_view::npos ? std::string_view::npos
                                                                               : line.find('.') - 1));
    }
    return line == "console" || (line.starts_with("tty") && digits(line.substr(3)));
}

std::optional<std::string> console_user_utmp(const fs::path& root) {
    std::optional<std::string> data = read_small(under(root, "/run/utmp"));
    if (!data) {
        data = read_small(under(root, "/var/run/utmp"));
    }
    if (!data) {
        return std::nullopt;
    }
    std::optional<std::string> user;
    std::int64_t newest = -1;
    // Goes by whole records, so a partly written one at the end is ignored.
    for (std::size_t offset = 0; offset + sizeof(struct utmp) <= data->size(); offset += sizeof(struct utmp)) {
        struct utmp record {};
        // Copied out because the bytes of a string need not be aligned for the struct.
        std::memcpy(&record, data->data() + offset, sizeof record);
        if (record.ut_type != USER_PROCESS) {
            continue;
        }
        // These fields are fixed-size arrays that have no terminating zero when full, so the
        // length is bounded by the array.
        const std::string line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
        const std::string name(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
        if (name.empty() || !local_console_line(line) || is_greeter_name(name)) {
            continue;
        }
        const std::int64_t when = record.ut_tv.tv_sec;
        // The latest login wins, and of two with the same second the later record in the file.
        if (when >= newest) {
            newest = when;
            user = name;
        }
    }
    return user;
}

struct Route {
    std::string iface;
    long metric;
};

// Picks the interface of the default route with the lowest metric: of two routes with metrics 100
// and 600, the one with 100.
std::optional<std::string> default_route_interface(const fs::path& root) {
    const auto table = read_pseudo(under(root, "/proc/net/route"));
    if (!table) {
        return std::nullopt;
    }
    std::istringstream in(*table);
    std::string line;
    std::getline(in, line);  // header
    std::optional<Route> best;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        // The mask is the eighth column, so a shorter line is skipped.
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
            continue;
        }
        unsigned long flag_bits = 0;
        long metric_value = 0;
        try {
            // The flags are written in hexadecimal and the metric in decimal; a value that does
            // not parse skips its row and not the whole table.
            flag_bits = std::stoul(flags, nullptr, 16);
            metric_value = std::stol(metric);
        } catch (const std::exception&) {
            continue;
        }
        constexpr unsigned long kRouteUp = 0x1;
        // Destination and mask both zero mean a route to everywhere. The interface name is checked
        // because interface_mac joins it into a path.
        if (destination != "00000000" || mask != "00000000" || (flag_bits & kRouteUp) == 0 ||
            !safe_component(iface)) {
            continue;
        }
        // Strictly less, so the earlier row wins when metrics are equal.
        if (!best || metric_value < best->metric) {
            best = Route{iface, metric_value};
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return best->iface;
}

std::optional<std::string> interface_mac(const fs::path& net, const std::string& iface) {
    const auto address = read_pseudo(net / iface / "address");
    if (!address) {
        return std::nullopt;
    }
    return normalize_mac_address(trim(*address));
}

// The first non-loopback Ethernet interface by name that has a usable hardware address.
std::optional<std::string> first_ethernet_mac(const fs::path& net) {
    std::vector<std::string> names;
    std::error_code ec;
    // Stepped with an error_code: if the listing fails midway, the loop ends and the names found
    // so far are used.
    for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // A folder listing has no fixed order; sorting makes the choice the same on each call.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name == "lo") {
            continue;
        }
        const auto type = read_pseudo(net / name / "type");
        constexpr std::string_view kEthernet = "1";  // ARPHRD_ETHER
        if (!type || trim(*type) != kEthernet) {
            continue;
        }
        if (auto mac = interface_mac(net, name)) {
            return mac;
        }
    }
    return std::nullopt;
}

}  // namespace

// Prefers the display name set by the administrator and takes the kernel's host name otherwise.
std::optional<std::string> read_device_name(const fs::path& root) {
    if (const auto info = read_small(under(root, "/etc/machine-info"))) {
        if (auto pretty = parse_env_file_value(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) {
            return pretty;
        }
    }
    const auto host = read_pseudo(under(root, "/proc/sys/kernel/hostname"));
    if (!host) {
        return std::nullopt;
    }
    std::string name = trim(*host);
    if (name.empty()) {
        return std::nullopt;
    }
    constexpr std::string_view kLocal = ".local";
    // "lab.local" becomes "lab". A name that is just ".local" is kept, since cutting it would
    // leave nothing.
    if (name.size() > kLocal.size() && name.ends_with(kLocal)) {
        name.resize(name.size() - kLocal.size());
    }
    return name;
}

std::optional<std::string> read_os_version(const fs::path& root) {
    auto content = read_small(under(root, "/etc/os-release"));
    if (!content) {
        // Tried when the first file cannot be read, not when it merely lacks the keys below.
        content = read_small(under(root, "/usr/lib/os-release"));
    }
    if (!content) {
        return std::nullopt;
    }
    if (auto pretty = parse_env_file_value(*content, "PRETTY_NAME"); pretty && !pretty->empty()) {
        return pretty;
    }
    const auto name = parse_env_file_value(*content, "NAME");
    const auto version = parse_env_file_value(*content, "VERSION");
    if (name && version) {
        return *name + " " + *version;
    }
    if (auto id = parse_env_file_value(*content, "VERSION_ID"); id && !id->empty()) {
        return id;
    }
    return std::nullopt;
}

std::optional<std::int64_t> read_boot_time(const fs::path& root) {
    const auto stat = read_pseudo(under(root, "/proc/stat"));
    if (!stat) {
        return std::nullopt;
    }
    std::istringstream in(*stat);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("btime ")) {
            continue;
        }
        const std::string value = trim(std::string_view(line).substr(6));
        std::int64_t seconds = 0;
        // The number must fill the whole value: "1700000000" is accepted, "17x" and "0" are not.
        // The first btime line decides, and no later one is tried.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0) {
            return std::nullopt;
        }
        return seconds;
    }
    return std::nullopt;
}

std::optional<std::string> read_console_user(const fs::path& root) {
    std::error_code ec;
    // Where the seats folder exists, logind's answer is final. Falling back to utmp when it names
    // nobody could report a user while the login screen shows.
    if (fs::is_directory(under(root, "/run/systemd/seats"), ec)) {
        return console_user_logind(root);
    }
    return console_user_utmp(root);
}

// Takes exactly six pairs of hex digits joined by colons, 17 characters, and returns them in lower
// case: "52:54:00:AB:CD:EF" gives "52:54:00:ab:cd:ef".
std::optional<std::string> normalize_mac_address(std::string_view text) {
    unsigned bytes[6];
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ':') {
                return std::nullopt;
            }
            ++pos;
        }
        if (pos + 2 > text.size()) {
            return std::nullopt;
        }
        // Both characters must be used up: from "5:" the parser would take one digit and stop
        // early, which is refused.
        const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + 2, bytes[i], 16);
        if (ec != std::errc() || end != text.data() + pos + 2) {
            return std::nullopt;
        }
        pos += 2;
    }
    // Refuses text after the sixth pair, and the all-zero address, which identifies no device.
    if (pos != text.size() || std::all_of(std::begin(bytes), std::end(bytes), [](unsigned b) { return b == 0; })) {
        return std::nullopt;
    }
    // 17 characters and the terminating zero.
    char out[18];
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return std::string(out);
}

std::optional<std::string> read_primary_mac_address(const fs::path& root) {
    const fs::path net = under(root, "/sys/class/net");
    if (const auto iface = default_route_interface(root)) {
        // An interface without a usable address, as a tunnel may be, does not end the search; the
        // Ethernet interfaces are tried next.
        if (auto mac = interface_mac(net, *iface)) {
            return mac;
        }
    }
    return first_ethernet_mac(net);
}

std::optional<std::string> getSystemUUID(const fs::path& root) {
    // Both sources are read before the loop starts; the loop then returns the first that is not
    // blank after trimming.
    for (const auto& source : {read_pseudo(under(root, "/sys/class/dmi/id/product_uuid")),
                               read_small(under(root, "/etc/machine-id"))}) {
        if (source) {
            if (std::string id = trim(*source); !id.empty()) {
                return id;
            }
        }
    }
    return std::nullopt;
}

// Ignores the default route, so on a computer with several interfaces it can differ from
// read_primary_mac_address.
std::string getMACAddress(const fs::path& root) {
    return first_ethernet_mac(under(root, "/sys/class/net")).value_or("00:00:00:00:00:00");
}

}  // namespace zelk
