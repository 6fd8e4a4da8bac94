#pragma once
// The limits of prediction calls. The exchange with the date-parsing
// service runs under an exec::CallContext, so a caller's limit (1.2 s inline
// in a sync, 600 s in the background) holds even when the service is slow.
#include <chrono>

#include "libs/exec/context.h"

namespace taskwren::deadlinepredict {

inline constexpr std::chrono::milliseconds kInlinePredictionLimit{1200};
inline constexpr std::chrono::milliseconds kBackgroundPredictionLimit{600'000};


}  // namespace taskwren::deadlinepredict
