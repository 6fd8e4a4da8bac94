#include "modules/deadlinepredict/executor.h"

namespace taskwren::deadlinepredict {

Executor& BackgroundExecutor() {
  static Executor* executor =
      new Executor(ExecutorOptions{.job_limit = kBackgroundPredictionLimit, .log_name = "deadlinepredict"});
  return *executor;
}

}  // namespace taskwren::deadlinepredict
