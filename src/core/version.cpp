/*
 * Parses dotted version text into numbers and compares them part by part, and hands out the
 * version, date, time and revision from the build information.
 */
#include "core/version.h"

#include "core/build_info.h"

#include <algorithm>
#include <fmt/format.h>
#include <sstream>

namespace zelk {

Version::Version(std::string_view text) {
    // Each part is read as a stream reads an int, after skipping exactly one separator character.
    std::istringstream in("." + std::string(text));
    // The dot put in front gives the first part a separator to skip as well. "10.4-beta" reads 10
    // and 4, then skips '-' and stops at 'b'.
    while (true) {
        if (in.get() == std::char_traits<char>::eof()) {
            break;
        }
        std::int32_t value = 0;
        // A number too large for 32 bits fails too, so "1.99999999999" keeps only 1.
        if (!(in >> value)) {
            break;
        }
        parts_.push_back(value);
    }
}

bool Version::operator<(const Version& other) const {
    return std::lexicographical_compare(parts_.begin(), parts_.end(), other.parts_.begin(), other.parts_.end());
}

std::string get_agent_version() {
    return fmt::format("{}.{}", build_info::kShortVersion, build_info::kBuildNumber);
}

std::string get_agent_version_tag() {
    return fmt::format("{}_none", get_agent_version());
}

std::string get_compilation_date() {
    return build_info::kBuildDate;
}

std::string get_compilation_time() {
    return build_info::kBuildTime;
}

std::string get_git_revision() {
    return build_info::kGitRevision;
}

}  // namespace zelk
