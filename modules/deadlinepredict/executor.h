#pragma once
// The executor the background predictions and the tool server's background
// jobs share: fair per user, bounded, 600 s per job.
#include "libs/exec/executor.h"
#include "modules/deadlinepredict/call_context.h"

namespace taskwren::deadlinepredict {


// The process-wide executor for background predictions (16 workers, 600 s
// per job, started on demand). Made on first use and never destroyed; the
// process stops it (Stop) as it ends, after the HTTP server.
exec::Executor& BackgroundExecutor();

}  // namespace taskwren::deadlinepredict
