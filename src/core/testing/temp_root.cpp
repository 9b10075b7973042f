#include "core/testing/temp_root.h"

#include <cstdlib>

namespace zelk::testing {

TempRoot::TempRoot() {
    if (const char* old = std::getenv("EPP_ROOT")) {
        previous_ = old;
    }
    ::setenv("EPP_ROOT", path().c_str(), 1);
}

TempRoot::~TempRoot() {
    if (previous_) {
        ::setenv("EPP_ROOT", previous_->c_str(), 1);
    } else {
        ::unsetenv("EPP_ROOT");
    }
}

std::filesystem::path TempRoot::data_dir() const {
    return path() / "var/lib/ZelkNetworks/EndpointProtection";
}

}  // namespace zelk::testing
