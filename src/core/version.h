#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// A dotted version as its numeric parts; ordered part by part, a proper prefix first.
class Version {
public:
    Version() = default;
    explicit Version(std::string_view text);

    const std::vector<std::int32_t>& parts() const { return parts_; }
    bool operator<(const Version& other) const;
    bool operator==(const Version& other) const = default;

private:
    std::vector<std::int32_t> parts_;
};

// "<short version>.<build number>" of this build.
std::string get_agent_version();
std::string get_agent_version_tag();
// Build date as "Mmm dd yyyy" and time as "hh:mm:ss".
std::string get_compilation_date();
std::string get_compilation_time();
std::string get_git_revision();

}  // namespace zelk
