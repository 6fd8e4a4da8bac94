#include "libs/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <re2/re2.h>

namespace taskwren::log {
namespace {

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
    EXPECT_EQ(out.substr(20), std::string(c.logged) + "\n") << out;
  }
}

TEST(PlainLogger, ValuesJoinedBySingleSpaces) {
  // Println goes to stderr; check the joined message shape through the
  // same joining code by formatting into a line first.
  testing::internal::CaptureStderr();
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
    l.SetOutput(stderr);
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos);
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
  EXPECT_FALSE(SetLevelsMatching("(", Level::Debug).has_value());
  auto names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace taskwren::log
