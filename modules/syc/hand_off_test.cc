#include "modules/syc/hand_off.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace taskwren::syc {
namespace {

using namespace std::chrono_literals;

// A job of the exchange that throws is logged with the exchange's line, and
// the shared pool's worker goes on with the next one.
TEST(HandOff, AThrowingExchangeJobIsLoggedAndThePoolGoesOn) {
  HandOff handOff = ExchangeHandOff();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handOff([] { throw std::runtime_error("boom"); }));
  std::promise<void> done;
  for (int tries = 0; tries < 2000; ++tries) {
    if (handOff([&] { done.set_value(); })) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  exec::SharedPool().WaitIdle();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, ::testing::HasSubstr("ERROR exchange job: boom"));
}

TEST(HandOff, InlineRunsOnTheCallingThread) {
  std::thread::id ran_on;
  EXPECT_TRUE(InlineHandOff()([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace taskwren::syc
