#pragma once

// The addresses of one update check: the query sent to the client upgrade service and the local file name
// of the installer it names.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

struct UpgradeQuery {
    std::int64_t account_id = 0;
    std::string user;
    std::string type;
    std::string current_version;
    std::string rolled_back_from;
};

// "getClientVersionByAccId?accountId=...&user=...&type=...&currentVer=...&uniState=1&rolledBackFrom=..." with
// every value percent-encoded.
std::string upgrade_check_path(const UpgradeQuery& query);

enum class InstallerAddressError { None, NoSlash, NotHttps, NotSimpleName };

struct InstallerAddress {
    InstallerAddressError error = InstallerAddressError::None;
    std::string file_name;  // the last segment of the parsed path; what was found when NotSimpleName
};

// The installer must come over https (plain http only from this machine); its file name is the last
// segment of the address's path, without query or fragment, and must be a plain name (not empty, ".", "..").
InstallerAddress parse_installer_address(std::string_view url);

}  // namespace zelk
