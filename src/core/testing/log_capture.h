#pragma once

#include "core/testing/eventually.h"
#include "os/testing/log_capture.h"

namespace zelk::testing {

using os::testing::CapturedLine;
using os::testing::CaptureSink;

// Registers every named logger of the program on a capturing sink for the life of the object.
class LogCapture : public os::testing::LogCapture {
public:
    LogCapture();
};

}  // namespace zelk::testing
