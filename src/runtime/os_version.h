#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

struct OsVersionNumbers {
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool operator==(const OsVersionNumbers&) const = default;
};

// The running operating system's version with its marketing name. `product` is the system's own name
// ("macOS" for a macOS product version, the distribution's name on Linux); `kind` is carried for the owner.
class OsVersionInfo {
public:
    OsVersionInfo(std::string product, std::string name, int major, int minor, int patch,
                  std::optional<std::string> build, int kind = 0);

    std::string name() const { return name_; }
    OsVersionNumbers version() const { return {major_, minor_, patch_}; }
    std::optional<std::string> build() const { return build_; }
    int kind() const { return kind_; }

    // product + " " + name, e.g. "macOS Sonoma".
    std::string product_name() const;
    // e.g. "macOS Sonoma, Version # 14.4.1, Build # 23E224"; "unknown" without a build.
    std::string description() const;

private:
    std::string product_;
    std::string name_;
    int major_;
    int minor_;
    int patch_;
    std::optional<std::string> build_;
    int kind_;
};

// "Ventura", "Sonoma", "Sequoia", "Tahoe" (16 and 26), else "Unknown".
std::string macos_marketing_name(int major);

// The description of a macOS product version ("14.4.1") and build. Parts are split at "." and must be
// whole numbers; missing parts are 0, parts past the third are ignored. Throws std::invalid_argument for an
// empty or non-numeric part and std::out_of_range for one too large.
OsVersionInfo macos_version_from(std::string_view product_version, std::optional<std::string> build);

// A kernel value by its dotted name, read from /proc/sys under `root` ("kernel.osrelease"). Values of 256
// bytes or more are refused. Throws std::runtime_error
// "sysctlbyname failed getting <name>. error <errno>".
std::string sysctl_string(const std::string& name, const std::filesystem::path& root = "/");

// This machine's version: the distribution's NAME as product, VERSION_CODENAME as name ("Unknown" when
// absent), the numbers of VERSION_ID (whole-number parts as above) from /etc/os-release (or
// /usr/lib/os-release), and the kernel release as build. Throws when a file or value cannot be read.
OsVersionInfo current_os_version(const std::filesystem::path& root = "/");

}  // namespace zelk::platform
