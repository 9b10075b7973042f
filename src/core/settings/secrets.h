#pragma once

#include "core/data_files.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

// Secrets live in a root-only file of their own, never in the logged settings lookup and never in what the
// management service sends.
struct Secrets {
    std::string key_passphrase;  // 18 ASCII characters; protects the private key file
    std::string core_cfg_key;    // 32 ASCII characters; AES-256 key of "core_cfg"
    std::string core_cfg_iv;     // 16 ASCII characters; its IV
    std::optional<std::string> log_upload_key;  // provisioned; absent = feature logs an error and does nothing
    std::optional<std::string> telemetry_key;   // provisioned
};

// What the local-only secrets protect once it exists: files of the data directory itself, and files found in any
// folder of it (an environment's, or a renamed copy of one). The start, --help and the manual page name these.
inline constexpr std::array kSecretHoldersAtTop = {DataFile::private_key, DataFile::public_key};
inline constexpr std::array kSecretHoldersInFolders = {DataFile::core_cfg, DataFile::pending_enrolment,
                                                       DataFile::old_certificates};

// Reads "<data_dir>/secrets.ini" (opened with O_NOFOLLOW; INI section [secrets], keys key_passphrase,
// core_cfg_key, core_cfg_iv, log_upload_key, telemetry_key). While nothing stored needs the local-only secrets (no
// key files "privkey.pem"/"pubkey.pem"; in no folder of the data directory a "core_cfg", "pending_enrolment.json"
// or "old_certificates"; nothing that cannot be checked), those the file lacks (all of
// them without a file; a file with the shared keys alone is the first run an operator provisions) are generated at
// random (printable alphanumerics from a CSPRNG) and the file is written 0600 through write_file_durable, keeping
// what it held. Beside such stored data, a missing file or one that lacks a local secret throws StartRefused
// (core/start_refusal.h, kExitBadConfiguration; a link in the file's place kExitUntrustedFile) naming what is
// missing and changes nothing; so does a file that cannot be read or parsed, or holds a local secret of the wrong
// length. A file that cannot be written throws std::runtime_error.
Secrets load_or_create_secrets(const std::filesystem::path& data_dir);

// Throws what load_or_create_secrets would refuse with, and writes or removes nothing.
void check_secrets(const std::filesystem::path& data_dir);

}  // namespace zelk
