/*
 * Table-driven gtest checks of the deadline-prediction text rules: title space removal with its
 * index map, content compaction and its 800-character cut, the text sent for parsing, word and
 * clock-pattern detection, part-of-day words, the deadline choice with the single-hour bucket, and
 * cutting matched words out of a title. Most tests build a vector of cases and loop over it with
 * SCOPED_TRACE, so a failure names its row. Span gives the title-cleaning tests a matched result
 * from positions alone. TZ is set during static initialization, before any test runs, because the
 * bucket check reads task times in the local zone.
 */
#include "modules/deadlinepredict/text_rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace taskwren::deadlinepredict {
namespace {

// Task times are read in the server's zone; fix it for the whole binary.
[[maybe_unused]] const bool kLocalZoneSet = [] { return ::setenv("TZ", "Asia/Shanghai", 1) == 0; }();

// Builds the long inputs for the length cut; n of zero or less gives "".
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// A matched time_point whose span is [start, end) in the sent text; start and end texts stay
// empty, and has_span false lets a row test the flag on its own.
PredictionParseResult Span(int64_t start, int64_t end, bool has_span = true) {
  PredictionParseResult r;
  r.matched = true;
  r.type = "time_point";
  r.span_start = start;
  r.span_end = end;
  r.has_span = has_span;
  return r;
}

// --- Title part and index map --------------------------------------------------

struct TitlePartCase {
  std::string name;
  std::string title;
  std::string want_text;
  std::vector<int64_t> want_map;
};

TEST(TextRulesTest, RemoveTitleSpaces) {
  // Map entries count characters of the trimmed title, blanks included: "明天 下午3点 开会" has blanks at
  // 2 and 7, so the kept characters map to {0,1,3,4,5,6,8,9}; "a\xff b" reads as a, U+FFFD, blank,
  // b, giving {0,1,3}.
  const std::vector<TitlePartCase> cases = {
      {"blanks around and inside", "  明天 下午3点 开会  ", "明天下午3点开会", {0, 1, 3, 4, 5, 6, 8, 9}},
      {"no blanks", "明天开会", "明天开会", {0, 1, 2, 3}},
      {"unicode spaces", "\u3000开\u00a0会\t", "开会", {0, 2}},
      {"a run of blanks", "a\u3000\u3000 b", "ab", {0, 4}},
      {"blanks only", " \u3000\t ", "", {}},
      {"empty", "", "", {}},
      {"invalid byte becomes U+FFFD", "a\xff b", "a\uFFFDb", {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PredictionTitlePart got = removeTitleSpacesForPrediction(c.title);
    EXPECT_EQ(got.text, c.want_text);
    EXPECT_EQ(got.index_map, c.want_map);
  }
}

// --- Content compaction ----------------------------------------------------------

struct ContentCase {
  std::string name;
  std::string content;
  std::string want;
};

TEST(TextRulesTest, CompactMissionContent) {
  // Trimming and collapsing happen before the cut, so a blank can survive at the end: 799 a's, a
  // tag that becomes one blank, then b make 801 characters, and the cut keeps the 799 a's plus
  // that blank. Likewise 400 + one collapsed blank + 400 is 801, which loses one 会.
  const std::vector<ContentCase> cases = {
      {"image tag and line breaks", "第一行\n\n第二行<img src=\"a.png\">第三行\r\n  结尾 ", "第一行 第二行 第三行 结尾"},
      {"paragraph tags", "<p>段落一</p><P>段落二</P>", "段落一 段落二"},
      {"tag across a line break", "<img\nsrc=\"x\">后", "后"},
      {"unicode spaces", "\u3000 内容\u00a0\u00a0说明 \u3000", "内容 说明"},
      {"lone angle brackets are no tag", "a > b < c", "a > b < c"},
      {"empty brackets are no tag", "<>", "<>"},
      {"only tags", "<br/> <br/>", ""},
      {"empty", "", ""},
      {"tag with an invalid byte", "<img \xff>x", "x"},
      {"800 characters stay", Repeat("开", 800), Repeat("开", 800)},
      {"801 characters are cut to 800", Repeat("开", 801), Repeat("开", 800)},
      {"cut counts after collapsing", Repeat("开", 400) + "\n \n" + Repeat("会", 400),
       Repeat("开", 400) + " " + Repeat("会", 399)},
      {"tags do not count toward the cut", Repeat("a", 799) + "<img src=\"long-long-long.png\">b",
       Repeat("a", 799) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compactMissionContent(c.content), c.want);
  }
}

// --- Text context ----------------------------------------------------------------

struct ContextCase {
  std::string name;
  std::string title;
  std::string content;
  std::string want_text;
  int64_t want_count;
  std::vector<int64_t> want_map;
};

TEST(TextRulesTest, BuildPredictionTextContext) {
  // " 明天 开会 " trims to "明天 开会", whose title part "明天开会" has 4 characters mapping to {0,1,3,4}; the
  // compacted content follows after "\n". A content that compacts to "" adds no "\n", and a blank
  // title gives count 0 with the content alone as text.
  const std::vector<ContextCase> cases = {
      {"title and content", " 明天 开会 ", "记得<img src=x>带\n电脑", "明天开会\n记得 带 电脑", 4, {0, 1, 3, 4}},
      {"title only", "明天开会", "", "明天开会", 4, {0, 1, 2, 3}},
      {"content that compacts to nothing", "明天开会", "  <br>  ", "明天开会", 4, {0, 1, 2, 3}},
      {"content only", "  ", "周五\n交报告", "周五 交报告", 0, {}},
      {"neither", "", "", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PredictionTextContext got = buildPredictionTextContext(c.title, c.content);
    EXPECT_EQ(got.text, c.want_text);
    EXPECT_EQ(got.title_char_count, c.want_count);
    EXPECT_EQ(got.index_map, c.want_map);
  }
}

// --- Words and patterns ------------------------------------------------------------

TEST(TextRulesTest, ContainsAnyPredictionToken) {
  constexpr std::array<std::string_view, 5> kHome = {"回家", "回去", "到家后", "回家后", "回去后"};
  EXPECT_TRUE(containsAnyPredictionToken("晚上回家做饭", kHome));
  EXPECT_TRUE(containsAnyPredictionToken("到家后打电话", kHome));
  // "回来" is close to "回家" and "回去" but is none of the listed words, so substrings must match in
  // full.
  EXPECT_FALSE(containsAnyPredictionToken("晚上回来做饭", kHome));
  EXPECT_FALSE(containsAnyPredictionToken("", kHome));
  // An empty word list never matches.
  EXPECT_FALSE(containsAnyPredictionToken("回家", {}));
  // A blank entry in a word list must not match every text.
  constexpr std::array<std::string_view, 2> kWithBlank = {"", "明天"};
  EXPECT_FALSE(containsAnyPredictionToken("开会", kWithBlank));
  EXPECT_TRUE(containsAnyPredictionToken("明天开会", kWithBlank));
}

struct PartOfDayCase {
  std::string text;
  // nullopt means no part-of-day word should be reported.
  std::optional<std::string> want;
};

TEST(TextRulesTest, DetectImplicitTodayPartOfDayToken) {
  const std::vector<PartOfDayCase> cases = {
      {"下午回家，晚上看书", "下午"},
      {"下班开会", "下班"},
      {"下班后开会", std::nullopt},
      {"下班后开会，下班前打卡", std::nullopt},  // "下班后" anywhere passes "下班" over
      {"晚上下班回家", "晚上"},
      {"下班回家，晚上吃饭", "晚上"},  // list order, not position in the text
      {"上午和下午", "上午"},
      {"中午吃饭", "中午"},
      {"下班后晚上吃饭", "晚上"},
      {"\u3000晚上\u3000", "晚上"},
      {"开会", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = detectImplicitTodayPartOfDayToken(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
    // The evening check runs on every row and must agree with the detector: true exactly where the
    // expected word is 晚上.
    EXPECT_EQ(isImplicitTodayEveningText(c.text), c.want == std::optional<std::string>("晚上"));
  }
}

TEST(TextRulesTest, ClockPattern) {
  // Both patterns must compile first, so the miss cases below cannot pass merely because a pattern
  // failed and matches nothing.
  ASSERT_TRUE(predictionClockPattern().ok()) << predictionClockPattern().error();
  ASSERT_TRUE(predictionTagPattern().ok()) << predictionTagPattern().error();
  const std::vector<std::string> matches = {"9:30", "10 : 30 开会", "3点", "下午3点开会", "三点半", "十点一刻",
                                            "两点十五分", "12时", "晚上8点回家", "2025-03-01 09:30:00"};
  for (const auto& t : matches) EXPECT_TRUE(containsPredictionClockTime(t)) << t;
  // "10:3" has a one-digit minute, "3号" is a day rather than an hour, a bare date carries no
  // clock, and "点开" has no number before 点.
  const std::vector<std::string> misses = {"开会", "3号开会", "2025-03-01", "点开", "10:3",
                                           "９：３０",  // full-width digits and colon
                                           ""};
  for (const auto& t : misses) EXPECT_FALSE(containsPredictionClockTime(t)) << t;
}

// --- Deadline text -------------------------------------------------------------------

struct DeadlineCase {
  std::string start;
  std::string end;
  bool single_hour;
  std::string deadline;
};

TEST(TextRulesTest, SingleHourBucketAndDeadline) {
  // 15:00:00 to 15:59:59 on one date is a bucket, so the deadline is the start; 15:00 without
  // seconds still counts as a task time. The next-day end, a 15:30 start, a 15:00:01 start, a
  // 15:59:58 end and an end before the start all fail, so the end is the deadline. When one side
  // is empty the other is used; two blanks give "".
  const std::vector<DeadlineCase> cases = {
      {"2025-03-01 15:00:00", "2025-03-01 15:59:59", true, "2025-03-01 15:00:00"},
      {"2025-03-01 15:00", "2025-03-01 15:59:59", true, "2025-03-01 15:00"},
      {" 2025-03-01 15:00:00\t", "\u30002025-03-01 15:59:59\n", true, "2025-03-01 15:00:00"},
      {"2025-03-01 15:00:00", "2025-03-01 17:00:00", false, "2025-03-01 17:00:00"},
      {"2025-03-01 09:00:00", "2025-03-02 09:59:59", false, "2025-03-02 09:59:59"},
      {"2025-03-01 15:00:00", "2025-03-01 16:00:00", false, "2025-03-01 16:00:00"},
      {"2025-03-01 15:30:00", "2025-03-01 15:59:59", false, "2025-03-01 15:59:59"},
      {"2025-03-01 15:00:01", "2025-03-01 15:59:59", false, "2025-03-01 15:59:59"},
      {"2025-03-01 15:00:00", "2025-03-01 15:59:58", false, "2025-03-01 15:59:58"},
      {"2025-03-01 15:00:00", "2025-03-01 14:59:59", false, "2025-03-01 14:59:59"},
      {"2025-03-01", "2025-03-01", false, "2025-03-01"},
      // Only the three task-time forms count.
      {"2025-03-01T15:00:00+08:00", "2025-03-01T15:59:59+08:00", false, "2025-03-01T15:59:59+08:00"},
      {"明天下午", "2025-03-01 15:59:59", false, "2025-03-01 15:59:59"},
      {"2025-03-01 15:00:00", "", false, "2025-03-01 15:00:00"},
      {"", "2025-03-01 15:59:59", false, "2025-03-01 15:59:59"},
      {" ", " ", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("start=\"" + c.start + "\" end=\"" + c.end + "\"");
    EXPECT_EQ(isPredictionSingleHourBucket(c.start, c.end), c.single_hour);
    // Only matched, start and end are set; type and span stay at their zero values.
    PredictionParseResult r;
    r.matched = true;
    r.start = c.start;
    r.end = c.end;
    EXPECT_EQ(resolvePredictionDeadline(r), c.deadline);
  }
}

// --- Title cleaning ----------------------------------------------------------------------

struct SanitizeCase {
  std::string name;
  std::string title;
  std::string content;
  PredictionParseResult result;
  std::string want;
};

TEST(TextRulesTest, SanitizePredictedMissionTitle) {
  // Trimmed title "明天 下午3点 开会" maps Span(0,6) to [0,7), so the inner blank goes too and the
  // leading blank of " 开会" is trimmed. In the middle case only leading punctuation is dropped, so
  // "，。" inside stays. The title comes back exactly as given, untrimmed, when the span reaches
  // past the 4-character title part into "\n" and content, when nothing or only punctuation would
  // remain, for empty, reversed or negative spans, without has_span, and when the title is blank
  // (count 0).
  const std::vector<SanitizeCase> cases = {
      {"blanks inside the matched words go with them", "明天 下午3点 开会", "", Span(0, 6), "开会"},
      {"full-width comma after the removal", "明天，开会", "", Span(0, 2), "开会"},
      {"ascii comma after the removal", "明天, 开会", "", Span(0, 2), "开会"},
      {"ideographic space and colon", "明天\u3000：开会", "", Span(0, 2), "开会"},
      {"words at the end", "交报告 周五 下午", "", Span(3, 7), "交报告"},
      {"words in the middle", "开会，明天下午。带电脑", "", Span(3, 7), "开会，。带电脑"},
      {"only leading punctuation goes", "明天【重要】开会", "", Span(0, 2), "重要】开会"},
      {"symbols are kept", "明天+1开会", "", Span(0, 2), "+1开会"},
      {"title blanks around", "  明天 开会  ", "", Span(0, 2), "开会"},
      {"with content, span in the title", "明天开会", "带电脑", Span(0, 2), "开会"},
      {"span reaching into the content", "明天开会", "下午三点", Span(2, 7), "明天开会"},
      {"span wholly in the content", "开会", "明天下午", Span(3, 7), "开会"},
      {"span covering the whole title", "明天下午", "", Span(0, 4), "明天下午"},
      {"only punctuation would remain", "明天。", "", Span(0, 2), "明天。"},
      {"start equal to end", "明天开会", "", Span(1, 1), "明天开会"},
      {"end before start", "明天开会", "", Span(2, 1), "明天开会"},
      {"negative start", "明天开会", "", Span(-1, 2), "明天开会"},
      {"no span flag", "  明天 开会  ", "", Span(0, 2, false), "  明天 开会  "},
      {"content-only text", "  ", "明天开会", Span(0, 2), "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context is built from the same title and content the caller would send, so the span
    // positions refer to that text.
    const PredictionTextContext ctx = buildPredictionTextContext(c.title, c.content);
    EXPECT_EQ(sanitizePredictedMissionTitle(c.title, ctx, c.result), c.want);
  }
}

struct MatchSpanCase {
  std::string name;
  std::u32string title_chars;
  // Some rows give the context by hand to make the title part disagree with the title being
  // cleaned.
  PredictionTextContext ctx;
  PredictionParseResult result;
  PredictedTitleMatchSpan want;
};

TEST(TextRulesTest, ResolvePredictedTitleMatchSpan) {
  const PredictionTextContext spaced = buildPredictionTextContext("明天 下午3点 开会", "");
  const PredictionTextContext plain = buildPredictionTextContext("明天开会", "备注");
  // In plain the text is "明天开会\n备注" with a title part of 4, so Span(2,5) includes the "\n" and is
  // rejected. Span(0,2,false) is still found: only sanitizePredictedMissionTitle looks at
  // has_span. A context from an 8-character title maps Span(0,6) to [0,6), which lies past a
  // 2-character title. A count larger than the map, an empty title part, a negative entry or a
  // non-increasing map are each rejected.
  const std::vector<MatchSpanCase> cases = {
      {"blanks inside", U"明天 下午3点 开会", spaced, Span(0, 6), {0, 7, true}},
      {"last title character", U"明天开会", plain, Span(2, 4), {2, 4, true}},
      {"one past the title part", U"明天开会", plain, Span(2, 5), {}},
      {"flag is not consulted here", U"明天开会", plain, Span(0, 2, false), {0, 2, true}},
      // A context built from a longer title than the one being cleaned.
      {"mapped end past the title", U"开会", buildPredictionTextContext("明天下午三点开会", ""), Span(0, 6), {}},
      {"count larger than the map", U"明天开会", {"明天开会", 5, {0, 1, 2}}, Span(0, 4), {}},
      {"empty title part", U"开会", {"备注", 0, {}}, Span(0, 1), {}},
      {"negative map entry", U"明天开会", {"明天开会", 4, {-1, 1, 2, 3}}, Span(0, 2), {}},
      {"map not increasing", U"明天开会", {"明天开会", 4, {3, 1, 2, 0}}, Span(0, 2), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PredictedTitleMatchSpan got = resolvePredictedTitleMatchSpan(c.title_chars, c.ctx, c.result);
    EXPECT_EQ(got.found, c.want.found);
    // Rows expecting {} compare only found, since their start and end carry no meaning.
    if (c.want.found) {
      EXPECT_EQ(got.start, c.want.start);
      EXPECT_EQ(got.end, c.want.end);
    }
  }
}

TEST(TextRulesTest, TrimLeadingTitlePunctuationAndSpaces) {
  // A trailing ！ stays, "+" is a math symbol rather than punctuation so it stays, and the em
  // dashes are punctuation. A leading invalid byte stops the trim and the input comes back byte
  // for byte, unlike the U+FFFD replacement in removeTitleSpacesForPrediction.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"，开会", "开会"},
      {" 、。开会", "开会"},
      {"\u3000！开会！", "开会！"},
      {"...\u00a0开会", "开会"},
      {"—— 开会", "开会"},
      {"+1开会", "+1开会"},
      {"开会", "开会"},
      {"。，", ""},
      {"", ""},
      {"\xff开会", "\xff开会"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimLeadingTitlePunctuationAndSpaces(in), want) << in;
}

}  // namespace
}  // namespace taskwren::deadlinepredict
