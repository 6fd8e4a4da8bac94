// Tool answers at the cap, many at once: what they hold together is bounded
// for the whole server, and another user's sync still goes through.
#include <gtest/gtest.h>

#include "tests/e2e/answer_load.h"
#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

TEST(AnswerBudgetE2E, ManyAnswersAtTheCapShareOneBudget) {
  Server s;
  ASSERT_TRUE(s.WaitReady());
  const AnswerLoad load = RunAnswerLoad(s, 64);
  // Every call answers 200, with its rows or an error result that names
  // the bound; none is cut or refused at the HTTP level.
  EXPECT_EQ(load.other, 0) << load.first_other;
  EXPECT_EQ(load.results + load.error_results, 64);
  EXPECT_GT(load.results, 0);
  if (load.error_results > 0) {
    EXPECT_NE(load.first_error.find("budget of 128 MiB"), std::string::npos) << load.first_error;
  }
  EXPECT_EQ(load.bystander_failed, 0);
  ASSERT_FALSE(load.bystander_ms.empty());
  // Tolerant: the benchmark (bench_answers) gives the figures.
  EXPECT_LT(*std::max_element(load.bystander_ms.begin(), load.bystander_ms.end()), 2000.0);
#ifndef __SANITIZE_ADDRESS__  // its allocator keeps freed blocks and adds red zones
  EXPECT_LT(load.peak_growth, size_t{300} << 20) << "the server's peak grew by " << (load.peak_growth >> 20) << " MiB";
#endif
}

}  // namespace
}  // namespace taskwren::e2e
