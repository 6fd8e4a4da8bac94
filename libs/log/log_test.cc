/*
 * Checks the logging library end to end: the stamped line PrintTo writes, the escaping of control
 * bytes, how Println joins values, named loggers with level filtering and key=value fields, the
 * name registry, and the bounded exit-flush registry. Death tests run in a child process to see
 * flushes write before SIGTERM or SIGINT end it, after any OnTermination stop has run, and also on
 * a plain exit.
 */
#include "libs/log/log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <functional>
#include <re2/re2.h>

namespace taskwren::log {
namespace {

// Returns what fn wrote to an in-memory stream. The stream is closed before buf and len are read,
// because open_memstream only updates them on flush or close; buf then belongs to the caller and
// is freed here.
std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(PlainLogger, StampAndSpaces) {
  std::string out = Capture([](std::FILE* f) { PrintTo(f, "hello world"); });
  EXPECT_TRUE(RE2::FullMatch(out, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello world\n)")) << out;
}

TEST(PlainLogger, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string_view message, logged;
  };
  // Newline and carriage return become \n and \r, and other control bytes become \xNN. A tab
  // passes, one trailing newline is dropped and UTF-8 is kept. The NUL case gives its length, 9,
  // or the view would end at the NUL.
  const Case cases[] = {
      {"restore /a\n2026/01/01 00:00:00 fake", "restore /a\\n2026/01/01 00:00:00 fake"},
      {"cr\rlf", "cr\\rlf"},
      {std::string_view("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"one final break\n", "one final break"},
      {"恢复 ✓", "恢复 ✓"},
  };
  for (const Case& c : cases) {
    std::string out = Capture([&](std::FILE* f) { PrintTo(f, c.message); });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    // Offset 20 skips the stamp: 10 date characters, a space, 8 time characters and one more
    // space.
    EXPECT_EQ(out.substr(20), std::string(c.logged) + "\n") << out;
  }
}

TEST(PlainLogger, ValuesJoinedBySingleSpaces) {
  // Println goes to stderr; check the joined message shape through the
  // same joining code by formatting into a line first.
  testing::internal::CaptureStderr();
  // One space goes between values, so "0.8.15" followed by " Buildstamp:" gives two spaces, and
  // the empty value leaves three spaces before "Status:".
  Println("Taskwren Version:", "0.8.15", " Buildstamp:", "", " Status:", "RELEASE");
  Println("count", 3, true, Error("boom"));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" Taskwren Version: 0.8.15  Buildstamp:   Status: RELEASE\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" count 3 true boom\n"), std::string::npos) << out;
}

TEST(NamedLoggers, LevelsFilterAndFieldsQuote) {
  Logger& l = Named("unit_named");
  SetAllLevels(Level::Info);
  std::string out = Capture([&](std::FILE* f) {
    l.SetOutput(f);
    l.Debug("hidden");
    l.Info("prediction_started", {{"user_id", "u1"}, {"took_ms", 12}, {"title", "two words"}, {"empty", ""}});
    // Reset before Capture closes f, so the shared named logger never keeps a closed stream.
    l.SetOutput(stderr);
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // Fields follow the message as key=value in the order given; a value with a space, or an empty
  // one, is quoted.
  EXPECT_NE(out.find(" INFO unit_named prediction_started user_id=u1 took_ms=12 title=\"two words\" empty=\"\"\n"),
            std::string::npos)
      << out;
}

TEST(NamedLoggers, PatternAndRegistry) {
  Named("pat_one");
  Named("pat_two");
  Named("other");
  EXPECT_EQ(&Named("pat_one"), &Named("pat_one")) << "one logger per name";
  SetAllLevels(Level::Info);
  ASSERT_TRUE(SetLevelsMatching("^pat_", Level::Debug).has_value());
  EXPECT_EQ(Named("pat_one").level(), Level::Debug);
  EXPECT_EQ(Named("pat_two").level(), Level::Debug);
  EXPECT_EQ(Named("other").level(), Level::Info);
  // A pattern that does not compile gives no value.
  EXPECT_FALSE(SetLevelsMatching("(", Level::Debug).has_value());
  auto names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(ExitFlushes, BoundedRegistryRunsWhatIsRegistered) {
  int calls[kMaxExitFlushes] = {};
  std::vector<int> handles;
  for (int i = 0; i < kMaxExitFlushes; ++i) {
    const int h = AddExitFlush([&calls, i] { ++calls[i]; });
    ASSERT_GE(h, 0) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(AddExitFlush([] {}), -1);  // full
  // Running leaves the callbacks registered, which is why calls[4] reaches 2 after the second run.
  RunExitFlushes();
  for (int i = 0; i < kMaxExitFlushes; ++i) EXPECT_EQ(calls[i], 1) << i;

  RemoveExitFlush(handles[3]);
  RemoveExitFlush(-1);  // a failed registration's handle is harmless
  bool reused = false;
  const int again = AddExitFlush([&reused] { reused = true; });
  EXPECT_EQ(again, handles[3]);  // the freed slot
  RunExitFlushes();
  EXPECT_EQ(calls[3], 1);
  EXPECT_EQ(calls[4], 2);
  EXPECT_TRUE(reused);
  RemoveExitFlush(again);
  // The callbacks capture this test's locals by reference and the registry is process-wide, so
  // each one is removed.
  for (int h : handles) RemoveExitFlush(h);
}

// The signal thread drains what is registered before the signal ends the
// process.
TEST(ExitFlushesDeathTest, RunBeforeATerminationSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // For each signal, the flush must write before the process dies by that same signal.
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          FlushOutputOnTermination();
          AddExitFlush([] { std::fputs("pending lines written\n", stderr); });
          ::kill(::getpid(), sig);  // to the process: the signal thread takes it
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(sig), "pending lines written");
  }
}

// With a stop set, a signal asks the process to stop; main ends what it
// started and then the signal ends the process. A stop that does not let
// main finish within its grace still ends it; a process that ends with no
// signal keeps its own exit code.
TEST(TerminationDeathTest, AStopRunsBeforeTheSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first run lets main finish within the 200 ms grace. In the second, main never finishes, so
  // the signal ends the process once the grace is spent.
  for (bool main_finishes : {true, false}) {
    SCOPED_TRACE(main_finishes);
    EXPECT_EXIT(
        {
          if (!FlushOutputOnTermination()) std::_Exit(1);
          AddExitFlush([] { std::fputs("pending lines written\n", stderr); });
          std::atomic<bool> asked{false};
          OnTermination(
              [&] {
                std::fputs("asked to stop\n", stderr);
                asked = true;
              },
              std::chrono::milliseconds(200));
          ::kill(::getpid(), SIGTERM);
          while (!asked) ::usleep(1000);
          if (!main_finishes) for (;;) ::pause();
          OnTermination(nullptr, {});
          std::fputs("threads joined\n", stderr);
          std::_Exit(EndTermination(0) + 50);
        },
        ::testing::KilledBySignal(SIGTERM),
        main_finishes ? "asked to stop\n(.|\n)*threads joined\n(.|\n)*pending lines written"
                      : "asked to stop\n(.|\n)*pending lines written");
  }
  // With no signal, the stop callback, which would exit with 2, never runs, and the process ends
  // with the code given to EndTermination, 7.
  EXPECT_EXIT(
      {
        if (!FlushOutputOnTermination()) std::_Exit(1);
        OnTermination([] { std::_Exit(2); }, std::chrono::milliseconds(200));
        std::_Exit(EndTermination(7));
      },
      ::testing::ExitedWithCode(7), "");
}

// Normal exit runs them too.
TEST(ExitFlushesDeathTest, RunAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs the registered flushes, and exit code 3 is kept.
  EXPECT_EXIT(
      {
        AddExitFlush([] { std::fputs("pending lines written\n", stderr); });
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "pending lines written");
}

}  // namespace
}  // namespace taskwren::log
