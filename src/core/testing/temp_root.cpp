#include "core/testing/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zelk::testing {
namespace {

std::filesystem::path make_temp_dir() {
    std::string pattern = "/tmp/zk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

}  // namespace

TempRoot::TempRoot() : path_(make_temp_dir()) {
    if (const char* old = std::getenv("EPP_ROOT")) {
        previous_ = old;
    }
    ::setenv("EPP_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (previous_) {
        ::setenv("EPP_ROOT", previous_->c_str(), 1);
    } else {
        ::unsetenv("EPP_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempRoot::data_dir() const {
    return path_ / "var/lib/ZelkNetworks/EndpointProtection";
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zelk::testing
