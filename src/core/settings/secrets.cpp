#include "core/settings/secrets.h"

#include "core/data_files.h"
#include "os/files/durable_file.h"
#include "core/start_refusal.h"
#include "os/files/nofollow.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <vector>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace zelk {
namespace {

namespace pt = boost::property_tree;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_alphanumeric(std::size_t length) {
    std::string out;
    out.reserve(length);
    std::array<unsigned char, 64> buffer{};
    while (out.size() < length) {
        if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
            throw std::runtime_error("secrets: the random generator failed");
        }
        for (unsigned char byte : buffer) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (byte < 248 && out.size() < length) {
                out.push_back(kAlphabet[byte % kAlphabet.size()]);
            }
        }
    }
    return out;
}

bool printable_ascii(std::string_view text) {
    for (char c : text) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

struct LocalSecret {
    const char* name;
    std::size_t length;
    std::string Secrets::*member;
};

constexpr std::array<LocalSecret, 3> kLocalSecrets = {{
    {"key_passphrase", 18, &Secrets::key_passphrase},
    {"core_cfg_key", 32, &Secrets::core_cfg_key},
    {"core_cfg_iv", 16, &Secrets::core_cfg_iv},
}};

// Names of what earlier secrets protect: the key pair, and in any folder of the data directory (a renamed copy of an
// environment too) the stored core configuration, the private key of an enrolment not yet finished and the keys
// kept from earlier certificates. What cannot be checked counts as present: new secrets are made only where nothing
// can need the old ones.
std::string files_needing_secrets(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    const auto look = [&found](const fs::path& path) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (ec && status.type() != fs::file_type::not_found) {
            found.push_back(path.string() + " (cannot be checked: " + ec.message() + ")");
        } else if (fs::exists(status)) {
            found.push_back(path.string());
        }
    };
    for (const DataFile file : kSecretHoldersAtTop) {
        look(data_file_path(data_dir, file));
    }
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::directory) {
            continue;
        }
        for (const DataFile file : kSecretHoldersInFolders) {
            look(it->path() / data_file_name(file));
        }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        found.push_back(data_dir.string() + " (cannot be listed: " + ec.message() + ")");
    }
    std::string text;
    for (const auto& name : found) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// With `may_write` false, nothing is written or removed: the refusals alone.
Secrets read_secrets(const std::filesystem::path& data_dir, bool may_write) {
    const auto path = data_file_path(data_dir, DataFile::secrets);
    // A write interrupted by a crash may have left a temporary copy holding secrets in the clear.
    if (may_write) {
        remove_durable_leftovers(path);
    }
    auto read = read_file_nofollow(path, 64 * 1024, Sharing::private_file, Wipe::yes);
    pt::ptree tree;
    if (read) {
        std::istringstream in(*read);
        wipe_text(*read);
        try {
            pt::read_ini(in, tree);
        } catch (const pt::ini_parser_error& e) {
            // The parser's message names only the line, never a value.
            throw StartRefused(kExitBadConfiguration, "cannot parse " + path.string() + ": " + e.message() + " (line " +
                                     std::to_string(e.line()) + ")");
        }
    } else if (!is_missing(read.error())) {
        // Only a start after the file is mended can read it; a link or a second name in its place is someone
        // else's doing.
        throw StartRefused(is_untrusted(read.error()) ? kExitUntrustedFile : kExitBadConfiguration,
                           "cannot read " + read.error().message);
    }

    // Nothing stored yet needs the daemon's own secrets: those the file lacks (all of them without a file, or
    // beside the shared keys alone) are made now. Once something needs them, a lost one is never made again.
    const auto holders = files_needing_secrets(data_dir);
    const bool first_start = holders.empty();
    if (!read && !first_start) {
        // Without the file, the key files and the stored core configuration would be unreadable forever.
        throw StartRefused(kExitBadConfiguration, path.string() + " is missing while " + holders +
                                 " exist; refusing to generate new secrets that could not read them");
    }
    bool made = false;

    Secrets secrets;
    std::string missing;
    for (const auto& secret : kLocalSecrets) {
        const std::string key = std::string("secrets.") + secret.name;
        auto value = tree.get_optional<std::string>(key);
        if (!value || value->empty()) {
            if (!first_start) {
                missing += missing.empty() ? secret.name : std::string(", ") + secret.name;
                continue;
            }
            tree.put(key, random_alphanumeric(secret.length));
            value = tree.get<std::string>(key);
            made = true;
        } else if (value->size() != secret.length || !printable_ascii(*value)) {
            // Replacing it would leave stored keys and files unreadable: stop instead.
            throw StartRefused(kExitBadConfiguration, path.string() + ": " + secret.name + " must be " +
                                     std::to_string(secret.length) + " printable ASCII characters");
        }
        secrets.*secret.member = *value;
    }
    if (!missing.empty()) {
        // A value lost after the first start is not refilled: the old one is what protects the stored data.
        throw StartRefused(kExitBadConfiguration, path.string() + " has no value for " + missing + " while " +
                                 holders + " exist; refusing to start with new secrets that could not read them");
    }
    for (auto [name, member] : {std::pair{"log_upload_key", &Secrets::log_upload_key},
                                std::pair{"telemetry_key", &Secrets::telemetry_key}}) {
        auto value = tree.get_optional<std::string>(std::string("secrets.") + name);
        if (value && !value->empty()) {
            secrets.*member = *value;
        }
    }

    if (made && may_write) {
        std::ostringstream out;
        pt::write_ini(out, tree);
        if (const auto written = write_file_durable(path, out.str(), 0600); !written) {
            throw std::runtime_error("cannot write " + path.string() + ": " + written.error().message);
        }
    }
    return secrets;
}

}  // namespace

Secrets load_or_create_secrets(const std::filesystem::path& data_dir) { return read_secrets(data_dir, true); }

void check_secrets(const std::filesystem::path& data_dir) { (void)read_secrets(data_dir, false); }

}  // namespace zelk
