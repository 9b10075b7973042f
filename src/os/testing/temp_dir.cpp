/*
 * Makes a uniquely named folder under /tmp and deletes it with its whole tree on destruction,
 * where a failed removal is silently ignored.
 */
#include "os/testing/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace zelk::os::testing {

TempDir::TempDir() {
    std::string pattern = "/tmp/zk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zelk::os::testing
