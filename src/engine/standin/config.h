#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelk::standin {

// The engine's own configuration: "standin.json" in the folder of the loaded library, e.g.
//   {"watch": ["/home"], "quarantine_dir": "/var/lib/x/quarantine", "blocklist_sha256": ["<hex>"]}
// Every member is optional. A missing file gives the defaults; a file that is not valid JSON or
// has members of the wrong type is refused (the instance cannot be created).
struct Config {
    std::vector<std::string> watch;          // folders watched while on-access scanning is on
    std::string quarantine_dir;              // default: "<library folder>/quarantine"
    std::vector<std::string> blocklist_sha256;  // lower-case hex digests reported as malware
    std::size_t catch_up_limit = 100000;        // files scanned in one slice of a catch-up ("catch_up_limit")
};

// The folder holding this library ("" when it cannot be found).
std::string library_dir();

// Loads "<library_dir>/standin.json". Returns false (and leaves `out` alone) when the file exists
// but cannot be used; `error` then says why.
bool load_config(const std::string& lib_dir, Config& out, std::string& error);

}  // namespace zelk::standin
