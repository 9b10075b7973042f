/*
 * Builds the query of an update check and turns an installer's address into a local file name. The
 * parser first checks the scheme as text, then has libcurl split the address and keeps the last
 * segment of the path: /a/setup.exe gives setup.exe.
 */
#include "selfupdate/installer_address.h"

#include "core/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>

namespace zelk {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

std::string upgrade_check_path(const UpgradeQuery& query) {
    // The account id is an integer, so it goes in as it is.
    return fmt::format("getClientVersionByAccId?accountId={}&user={}&type={}&currentVer={}&uniState=1&rolledBackFrom={}",
                       query.account_id, percent_encode_path_segment(query.user),
                       percent_encode_path_segment(query.type), percent_encode_path_segment(query.current_version),
                       percent_encode_path_segment(query.rolled_back_from));
}

InstallerAddress parse_installer_address(std::string_view url) {
    if (url.find('/') == std::string_view::npos) {
        return {InstallerAddressError::NoSlash, {}};
    }
    const std::string text(url);
    const bool https = text.starts_with("https://");
    // The scheme is compared case-sensitively, so one written in capitals is refused as NotHttps.
    if (!https && !(text.starts_with("http://") && is_loopback_url(text))) {
        return {InstallerAddressError::NotHttps, {}};
    }
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    char* raw_path = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_PATH, &raw_path, 0) != CURLUE_OK) {
        return {InstallerAddressError::NotHttps, {}};
    }
    // libcurl allocates the path text, so it is owned from here on and freed with curl_free on
    // each return below.
    std::unique_ptr<char, CurlTextDeleter> path(raw_path);
    const std::string_view path_text(path.get());
    const auto slash = path_text.rfind('/');
    std::string name(slash == std::string_view::npos ? path_text : path_text.substr(slash + 1));
    // Kept percent-encoded: an encoded "/" never becomes a separator.
    const std::filesystem::path as_path(name);
    // A path ending in a slash leaves an empty name. The comparison with filename() follows the
    // platform's own path rules, so on Windows a backslash or a drive prefix is turned down too.
    if (name.empty() || name == "." || name == ".." || as_path.filename() != as_path) {
        return {InstallerAddressError::NotSimpleName, std::move(name)};
    }
    return {InstallerAddressError::None, std::move(name)};
}

}  // namespace zelk
