/*
 * Lazily builds the single process-wide background executor, with jobs bounded by
 * kBackgroundPredictionLimit and logging under "deadlinepredict".
 */
#include "modules/deadlinepredict/executor.h"

namespace taskwren::deadlinepredict {

exec::Executor& BackgroundExecutor() {
  static exec::Executor* executor =
      new exec::Executor(exec::ExecutorOptions{.job_limit = kBackgroundPredictionLimit, .log_name = "deadlinepredict"});
  return *executor;
}

}  // namespace taskwren::deadlinepredict
