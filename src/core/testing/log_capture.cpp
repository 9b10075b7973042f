#include "core/testing/log_capture.h"

#include "core/logging.h"

namespace zelk::testing {

LogCapture::LogCapture()
    : os::testing::LogCapture(std::vector<std::string>(kLoggerNames.begin(), kLoggerNames.end())) {}

}  // namespace zelk::testing
