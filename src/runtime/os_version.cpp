/*
 * Parses dotted version numbers and builds OsVersionInfo values from them, for a macOS version
 * handed in or for the running Linux system. current_os_version takes the first readable
 * os-release file, extracts its fields with rt::parse_env_file_value, sends VERSION_ID through
 * parse_version and gets the kernel release from sysctl_string. Failures surface as exceptions;
 * only NAME and VERSION_CODENAME have defaults. Both system readers form their paths below a root
 * argument, so they can be pointed at a prepared folder tree.
 */
#include "runtime/os_version.h"

#include "runtime/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace zelk::platform {
namespace {

constexpr std::size_t kSysctlBufferSize = 256;

int parse_version_part(std::string_view part) {
    // std::from_chars alone would take "-1" and would stop quietly after the 4 of "4abc". With
    // digits guaranteed here, overflow is the only error it can still report.
    const bool digits_only =
        !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only) {
        throw std::invalid_argument("version part is not a whole number: \"" + std::string(part) + "\"");
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec == std::errc::result_out_of_range) {
        throw std::out_of_range("version part is too large: \"" + std::string(part) + "\"");
    }
    return value;
}

std::array<int, 3> parse_version(std::string_view text) {
    std::vector<int> numbers;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        // Empty parts are passed on, not skipped: for "14." the second round starts at the end of
        // the text, yields an empty part and throws.
        numbers.push_back(parse_version_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    numbers.resize(std::max<std::size_t>(numbers.size(), 3), 0);
    return {numbers[0], numbers[1], numbers[2]};
}

[[noreturn]] void throw_sysctl(const std::string& name, int error) {
    throw std::runtime_error("sysctlbyname failed getting " + name + ". error " + std::to_string(error));
}

// A dotted name maps to a path below /proc/sys; every component must be a plain file name.
bool valid_sysctl_name(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const auto part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty part covers leading, trailing and doubled dots. With '/' refused as well, the
        // converted name can be neither absolute, which would replace the root when joined, nor
        // contain "..". A zero byte would cut the path short at open.
        if (part.empty() || part.find('/') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal here; only bad() marks a read that failed midway.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

OsVersionInfo::OsVersionInfo(std::string product, std::string name, int major, int minor, int patch,
                             std::optional<std::string> build, int kind)
    : product_(std::move(product)),
      name_(std::move(name)),
      major_(major),
      minor_(minor),
      patch_(patch),
      build_(std::move(build)),
      kind_(kind) {}

std::string OsVersionInfo::product_name() const { return product_ + " " + name_; }

std::string OsVersionInfo::description() const {
    return product_name() + ", Version # " + std::to_string(major_) + "." + std::to_string(minor_) + "." +
           std::to_string(patch_) + ", Build # " + build_.value_or("unknown");
}

std::string macos_marketing_name(int major) {
    switch (major) {
    case 13:
        return "Ventura";
    case 14:
        return "Sonoma";
    case 15:
        return "Sequoia";
    case 16:
    case 26:
        return "Tahoe";
    default:
        return "Unknown";
    }
}

OsVersionInfo macos_version_from(std::string_view product_version, std::optional<std::string> build) {
    const auto n = parse_version(product_version);
    return OsVersionInfo("macOS", macos_marketing_name(n[0]), n[0], n[1], n[2], std::move(build), 0);
}

std::string sysctl_string(const std::string& name, const std::filesystem::path& root) {
    if (!valid_sysctl_name(name)) {
        throw_sysctl(name, EINVAL);
    }
    std::string relative = name;
    for (char& c : relative) {
        if (c == '.') {
            c = '/';
        }
    }
    // "kernel.osrelease" becomes proc/sys/kernel/osrelease below the root.
    const auto path = root / "proc/sys" / relative;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_sysctl(name, errno);
    }
    // The extra byte makes room for a line end after 256 characters, so an oversized value is seen
    // as such. 255 characters and a line end use 256 bytes and pass; one more character fills all
    // 257 and is refused.
    std::array<char, kSysctlBufferSize + 1> buffer{};
    std::size_t used = 0;
    int error = 0;
    // A read may deliver less than asked, so reading goes on until end of file or a full buffer;
    // an interrupted call is repeated.
    while (used < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The code is saved because close may overwrite errno before the exception is built.
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (error != 0) {
        throw_sysctl(name, error);
    }
    std::string value(buffer.data(), used);
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    // The value and its terminating zero must fit the buffer.
    if (value.size() >= kSysctlBufferSize) {
        throw_sysctl(name, ENOMEM);
    }
    // The cut at a zero byte follows the size check, so bytes behind the zero count towards the
    // limit.
    return value.substr(0, value.find('\0'));
}

OsVersionInfo current_os_version(const std::filesystem::path& root) {
    auto content = read_text(root / "etc/os-release");
    // The second location is tried only when the first file cannot be read. A readable file
    // without VERSION_ID is an error and does not lead to the other one.
    if (!content) {
        content = read_text(root / "usr/lib/os-release");
    }
    if (!content) {
        throw std::runtime_error("os-release could not be read");
    }
    const auto version_id = rt::parse_env_file_value(*content, "VERSION_ID");
    if (!version_id) {
        throw std::runtime_error("os-release has no VERSION_ID");
    }
    // Leading zeros are dropped, so "22.04" gives 22, 4, 0. A VERSION_ID that is not numeric
    // throws here, before the kernel release is read.
    const auto n = parse_version(*version_id);
    auto product = rt::parse_env_file_value(*content, "NAME");
    // An empty value is treated like an absent one.
    if (!product || product->empty()) {
        product = "Linux";
    }
    auto codename = rt::parse_env_file_value(*content, "VERSION_CODENAME");
    if (!codename || codename->empty()) {
        codename = "Unknown";
    }
    return OsVersionInfo(*product, *codename, n[0], n[1], n[2], sysctl_string("kernel.osrelease", root), 0);
}

}  // namespace zelk::platform
