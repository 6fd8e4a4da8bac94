/*
 * Checks that BackgroundExecutor always returns the same instance, with 16 workers and the
 * background prediction job limit.
 */
#include "modules/deadlinepredict/executor.h"

#include <gtest/gtest.h>

namespace taskwren::deadlinepredict {
namespace {

TEST(Executor, BackgroundExecutorIsShared) {
  exec::Executor& a = BackgroundExecutor();
  EXPECT_EQ(&a, &BackgroundExecutor());
  EXPECT_EQ(a.options().workers, 16u);
  EXPECT_EQ(a.options().job_limit, kBackgroundPredictionLimit);
}

}  // namespace
}  // namespace taskwren::deadlinepredict
