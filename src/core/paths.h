#pragma once

#include "os/files/nofollow.h"

#include <filesystem>
#include <string>

// Every absolute path of the program hangs off one root: "/" in production, the folder named by
// EPP_ROOT in tests and in the demo.
namespace zelk {

std::filesystem::path epp_root();

// <root>/var/lib/ZelkNetworks/EndpointProtection; nothing is created.
std::string get_platform_data_dir();

// The data directory's real path: links above it or in its place are followed (an operator may move it to another
// disk), everything inside it is then opened without following one. Created 0700 with its parents when missing.
// Throws std::filesystem::filesystem_error when it cannot be created or resolved (a file or a dangling link in
// its place).
std::filesystem::path get_data_dir();

// The log export folder "ZelkEndpointProtectionLogs" beside the data directory; nothing is created.
std::filesystem::path get_logs_export_dir();

// Read-only resources: <root>/usr/share/zelk-epp.
std::filesystem::path get_resources_dir();

// The CA bundle of the HTTPS client: resources folder joined with "libcurl_ca_certs.pem".
std::filesystem::path get_ca_bundle_path();

// Run-time sockets: <root>/run/zelknetworks.
std::filesystem::path get_run_dir();

// Where the engine lives: <root>/var/lib/ZelkEndpointProtection.
std::filesystem::path get_engine_root();

// Creates a folder (and its parents) with mode 0700; refuses a symbolic link, a file or another user's folder in
// its place (std::filesystem::filesystem_error naming it; a link with too_many_symbolic_link_levels).
void create_private_directories(const std::filesystem::path& dir);

// A folder or file the daemon trusts must be owned by its user and not writable by group or others, or another
// local user could change what a root daemon does. Our own with a looser mode is tightened (folders 0700, files
// 0600) with a warning. A missing path is left alone. Throws StartRefused (kExitUntrustedFile) naming the path
// when it is a symbolic link, another user's or, for a private file, a file with a second name (a hard link).
// `kind` names what must stand there (a file where a folder belongs is refused the same way). A secret
// (`readers` owner) that group or others can read is tightened the same way.
void require_private_path(const std::filesystem::path& path, Sharing sharing = Sharing::private_file,
                          Kind kind = Kind::any, Readers readers = Readers::anyone);

}  // namespace zelk
