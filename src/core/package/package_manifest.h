#pragma once

// The manifest of an installer package: every payload file with its path below the install target, mode,
// size and SHA-256. The package zip holds "manifest.json", its detached signature "manifest.json.p7s" and
// each file as "payload/<path>".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

inline constexpr std::string_view kPackagePayloadPrefix = "payload/";

struct PackageFile {
    std::string path;         // relative, "/"-separated, no "." or ".." components
    std::uint32_t mode = 0;   // permission bits only (no set-id or sticky bits)
    std::uint64_t size = 0;
    std::string sha256;       // 64 lower-case hexadecimal digits
};

struct PackageManifest {
    std::vector<PackageFile> files;
};

// A path that stays below its folder: relative, non-empty components, none "." or "..", no NUL, no
// backslash, nothing rt::escaped_text would change, at most 1024 bytes with components of at most 255.
bool is_safe_package_path(std::string_view path);

// {"files":[{"mode":493,"path":"a/b","sha256":"...","size":12},...]}. Throws std::runtime_error naming the
// first fault: not JSON, a missing or mistyped member, an unsafe or repeated path, a file path that is also
// the folder of another file, a mode outside 0777, a digest that is not 64 hexadecimal digits.
PackageManifest parse_package_manifest(std::string_view json);

}  // namespace zelk
