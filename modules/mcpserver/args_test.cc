/*
 * Table-driven tests for the loose argument readers and two time helpers. Each reader case is a
 * JSON literal that Member parses into an optional value, where the empty string means the key is
 * absent. Ptr turns that optional into a pointer, or null, for the reader under test. The time
 * tests load the Asia/Shanghai zone and check the parsed instants and the display strings in it.
 */
#include "modules/mcpserver/args.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "libs/json/json.h"

namespace taskwren::mcpserver {
namespace {

// A member of {"v": ...}; "" stands for an absent key.
std::optional<boost::json::value> Member(const std::string& json_value) {
  // Only an empty literal maps to an absent member, so the readers' null-pointer path is covered
  // by the "" rows.
  if (json_value.empty()) return std::nullopt;
  auto v = json::Parse(json_value);
  // A literal that fails to parse fails the test here, so a typo cannot pass itself off as an
  // absent-key case.
  EXPECT_TRUE(v.has_value()) << json_value;
  return v ? std::optional(*v) : std::nullopt;
}
// The pointer aims into the optional, so the optional must outlive the call; each loop keeps v
// alive for its own iteration.
const boost::json::value* Ptr(const std::optional<boost::json::value>& v) { return v ? &*v : nullptr; }

TEST(LooseReaders, String) {
  // The rows expect plain digits up to 1e20 but exponent form at 1e21. Arrays print bracketed and
  // space-separated, with null as <nil>. Ideographic and no-break spaces are trimmed along with
  // ASCII ones.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"null", ""},         {R"("  a b ")", "a b"}, {"3", "3"},
      {"2.5", "2.5"},    {"1e21", "1e+21"},    {"1e20", "100000000000000000000"},
      {"true", "true"},  {R"([1,"a",null])", "[1 a <nil>]"}, {"[]", "[]"}, {R"("\u3000x\u00a0")", "x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto v = Member(in);
    EXPECT_EQ(normalizeOptionalString(Ptr(v)), want);
  }
}

TEST(LooseReaders, StringSlice) {
  using V = std::vector<std::string>;
  // Blank and "<nil>" elements are dropped, a bare scalar becomes a one-element list, and a nested
  // array is rendered as "[2 3]".
  const std::vector<std::pair<std::string, V>> cases = {
      {"", {}},
      {"null", {}},
      {R"("a")", {"a"}},
      {R"("  ")", {}},
      {R"([" a ", "", null])", {"a"}},
      {R"([1, true, "x", [2, 3]])", {"1", "true", "x", "[2 3]"}},
      {R"(["<nil>", "b"])", {"b"}},
      {"7", {"7"}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto v = Member(in);
    EXPECT_EQ(normalizeOptionalStringSlice(Ptr(v)), want);
  }
}

TEST(LooseReaders, Bool) {
  // Numbers count as true when non-zero. Strings are trimmed and compared without case, so " YES "
  // is true and "2" is false. Arrays and objects are false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},         {"null", false},      {"true", true},       {"false", false},  {"1", true},
      {"0", false},        {"0.0", false},       {"-2.5", true},       {R"(" YES ")", true}, {R"("1")", true},
      {R"("True")", true}, {R"("no")", false},   {R"("2")", false},    {"[true]", false}, {"{}", false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto v = Member(in);
    EXPECT_EQ(normalizeOptionalBool(Ptr(v)), want);
  }
}

TEST(LooseReaders, Int) {
  // JSON numbers truncate toward zero (2.9 gives 2, -2.9 gives -2), but the string "2.9" is
  // rejected. Strings allow surrounding spaces and one sign. Exponent strings and anything beyond
  // int64, such as 18446744073709551615, give nullopt, while INT64_MAX itself is kept.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"5", 5},
      {"-5", -5},
      {"2.9", 2},
      {"-2.9", -2},
      {R"("2.9")", std::nullopt},
      {R"(" 42 ")", 42},
      {R"("+7")", 7},
      {R"("-7")", -7},
      {R"("+-7")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("99999999999999999999")", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto v = Member(in);
    EXPECT_EQ(parseOptionalInt(Ptr(v)), want);
  }
}

TEST(LooseReaders, IntSlice) {
  using V = std::vector<int64_t>;
  // A bad element is skipped rather than failing the list: [1, 2.5, true] gives {1, 2}, so true is
  // dropped while 2.5 is truncated.
  const std::vector<std::pair<std::string, V>> cases = {
      {"", {}}, {"null", {}}, {R"(["1", "x", 3])", {1, 3}}, {"[1, 2.5, true]", {1, 2}}, {R"("4")", {4}}, {R"("x")", {}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto v = Member(in);
    EXPECT_EQ(normalizeOptionalIntSlice(Ptr(v)), want);
  }
}

TEST(ParseTimeString, FormsAndError) {
  absl::TimeZone shanghai;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &shanghai));
  auto date = parseTimeString("2026-03-01", shanghai);
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*date), "2026-03-01T00:00:00+08:00");
  auto minute = parseTimeString("2026-03-01 13:45", shanghai);
  ASSERT_TRUE(minute.has_value());
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*minute), "2026-03-01T13:45:00+08:00");
  // The slash form is rejected with a message that quotes the input and wraps no cause.
  auto bad = parseTimeString("2026/03/01", shanghai);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "无法解析时间: 2026/03/01");
  EXPECT_EQ(bad.error().cause(), nullptr);
}

TEST(DeadlineDisplay, DeadlineOrLegacyText) {
  absl::TimeZone shanghai;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &shanghai));
  models::Mission m;
  m.MissionStartTime = "  2026-01-02 ";
  // Surrounding spaces in the legacy start text are trimmed away when no deadline is set.
  EXPECT_EQ(resolveMissionDeadlineDisplayValue(m, shanghai), "2026-01-02");
  m.MissionStartTime.clear();
  EXPECT_EQ(resolveMissionDeadlineDisplayValue(m, shanghai), "");
  m.MissionDeadlineAt = 1772294400;  // 2026-03-01 00:00:00 +08:00
  m.MissionStartTime = "ignored";
  // Once a deadline timestamp is set, the legacy text is ignored and the output includes seconds
  // in the given zone.
  EXPECT_EQ(resolveMissionDeadlineDisplayValue(m, shanghai), "2026-03-01 00:00:00");
}

}  // namespace
}  // namespace taskwren::mcpserver
