/*
 * Checks StartThread three ways: the name is already set when fn runs, cut to 15 bytes; destroying
 * the jthread requests stop and joins; and with no room for a stack an error naming the thread
 * comes back instead of an exception.
 */
#include "libs/base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

namespace taskwren::base {
namespace {

std::string NameOf(std::jthread& t) {
  char name[32] = {};
  ::pthread_getname_np(t.native_handle(), name, sizeof name);
  return name;
}

TEST(StartThreadTest, NamesTheThreadBeforeItsWorkRuns) {
  struct Case {
    std::string name, seen;
  };
  // "a-name-longer-than-fifteen" keeps its first 15 bytes, "a-name-longer-t".
  for (const Case& c : {Case{"tw-trim", "tw-trim"}, Case{"a-name-longer-than-fifteen", "a-name-longer-t"}}) {
    std::string inside;
    auto t = StartThread(c.name, [&](std::stop_token) {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      inside = name;
    });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // Joining before reading inside orders the thread's write before the check.
    t->join();
    EXPECT_EQ(inside, c.seen);
  }
}

TEST(StartThreadTest, GoingAwayAsksTheThreadToStopAndWaitsForIt) {
  std::atomic<bool> running{false}, ended{false};
  {
    auto t = StartThread("tw-test", [&](std::stop_token stop) {
      running = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The extra 20 ms after the stop request makes the check below show that the scope's end
      // waited: without a join, ended would still be false there.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = true;
    });
    ASSERT_TRUE(t.has_value());
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(NameOf(*t), "tw-test");
  }
  EXPECT_TRUE(ended);
}

// No room for a thread's stack: an error to log, not an exception.
TEST(StartThreadDeathTest, GivesAnErrorWhenNoThreadCanStart) {
  // The threadsafe style runs the child afresh rather than forking a process that already has
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address-space limit is the current size plus 1 MiB, too little for a new thread's stack;
  // exit 1 means the limit could not be set, 2 that the thread started, 4 that an exception
  // escaped, and only 3 that an error came back, whose message must name the thread.
  EXPECT_EXIT(
      {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit lim{};
        lim.rlim_cur = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (1 << 20));
        lim.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(1);
        try {
          auto t = StartThread("tw-none", [](std::stop_token) {});
          if (t) std::_Exit(2);
          std::fprintf(stderr, "%s\n", t.error().message().c_str());
        } catch (...) {
          std::_Exit(4);
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "cannot start the thread tw-none");
}

}  // namespace
}  // namespace taskwren::base
