#pragma once
// Tests only: captures the "deadlinepredict" logger's entries.
#include "libs/exec/log_capture_testing.h"

namespace taskwren::deadlinepredict::testlog {

using exec::testlog::LoggedEvent;

class LogCapture : public exec::testlog::LogCapture {
 public:
  LogCapture() : exec::testlog::LogCapture("deadlinepredict") {}
};

}  // namespace taskwren::deadlinepredict::testlog
