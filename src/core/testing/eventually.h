#pragma once

// The platform layers' waits, under the name the tests of the core and above use.

#include "os/testing/eventually.h"

namespace zelk::testing {

using os::testing::eventually;
using os::testing::kWaitLimit;

}  // namespace zelk::testing
