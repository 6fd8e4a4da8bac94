#pragma once
// Text rules of deadline prediction: what is sent to the date-parsing
// service and how its positions map back to the title, part-of-day words,
// the deadline text of a parsed point or range, and cutting the matched date
// words out of a title. Pure functions: no database, no network, no logs.
//
// Characters are Unicode code points; positions and counts are in code
// points. White space is Unicode white space (U+3000 and U+00A0 included),
// and "trim" removes it from both ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace taskwren::deadlinepredict {

// Content beyond this many characters (after compacting) is not sent.
inline constexpr size_t kPredictionContentMaxChars = 800;

// Checked in this order; the first word found wins.
inline constexpr std::array<std::string_view, 5> kPredictionPartOfDayWords = {"上午", "中午", "下午", "晚上", "下班"};

// A clock time such as 9:30, 3点, 三点半 or 十点一刻. Compiled once, matched
// anywhere in a text (RE2::PartialMatch).
const re2::RE2& predictionClockPattern();
// Any markup tag, such as the image tags embedded in mission content.
const re2::RE2& predictionTagPattern();
// True when the clock pattern matches anywhere in text.
bool containsPredictionClockTime(std::string_view text);

// What the date-parsing answer reduces to. The zero value means no match.
struct PredictionParseResult {
  bool matched = false;     // a usable time was found
  std::string type;         // "time_point", "time_span", ...
  std::string definition;   // trimmed
  std::string start;        // time text of the point or range start, trimmed
  std::string end;          // time text of the range end, trimmed
  std::string skip_reason;  // "" or "prediction_unsupported_<type>"
  // The matched expression and its span [span_start, span_end) in the sent
  // text; set only when has_span.
  std::string matched_text;
  int64_t span_start = 0;
  int64_t span_end = 0;
  bool has_span = false;
};

// The text sent for parsing.
struct PredictionTextContext {
  // Title part, "\n", content part; either part alone when the other is
  // empty; "" when both are.
  std::string text;
  // Characters of the title part (the first characters of text).
  int64_t title_char_count = 0;
  // For each character of the title part, its position among the characters
  // of the trimmed title.
  std::vector<int64_t> index_map;
};

struct PredictionTitlePart {
  std::string text;  // the trimmed title with every white-space character dropped
  std::vector<int64_t> index_map;
};

struct PredictedTitleMatchSpan {
  int64_t start = 0;  // in characters of the trimmed title
  int64_t end = 0;    // exclusive
  bool found = false;
};

PredictionTextContext buildPredictionTextContext(std::string_view title, std::string_view content);

// The title part and its index map; a blank title gives "" and an empty map.
// Invalid UTF-8 bytes become U+FFFD.
PredictionTitlePart removeTitleSpacesForPrediction(std::string_view title);

// Tags replaced by a blank, trimmed, white-space runs collapsed to one blank,
// cut to kPredictionContentMaxChars characters. Always valid UTF-8.
std::string compactMissionContent(std::string_view content);

// True when text contains at least one of the non-empty words.
bool containsAnyPredictionToken(std::string_view text, std::span<const std::string_view> words);

// The first part-of-day word that the trimmed text contains, "下班" passed
// over when the text contains "下班后"; none for a blank text or no word.
std::optional<std::string_view> detectImplicitTodayPartOfDayToken(std::string_view text);

// detectImplicitTodayPartOfDayToken(text) is exactly "晚上".
bool isImplicitTodayEveningText(std::string_view text);

// The trimmed start when the result is a single clock hour or has no end,
// otherwise the trimmed end (a range is due by its end). May be "".
std::string resolvePredictionDeadline(const PredictionParseResult& result);

// Both texts (trimmed) are non-empty and parse as task times in the server's
// local zone, on the same date and in the same hour, the start at mm:ss
// 00:00 and the end at 59:59, exactly 3599 s apart.
bool isPredictionSingleHourBucket(std::string_view start, std::string_view end);

// The title without the words the service matched, trimmed and without
// leading white space or punctuation. The title comes back unchanged when
// the result has no span, the span does not lie wholly in the title part,
// or nothing would be left.
std::string sanitizePredictedMissionTitle(std::string_view title, const PredictionTextContext& context,
                                          const PredictionParseResult& result);

// Maps the result's span onto title_chars (the characters of the trimmed
// title): [index_map[s], index_map[e-1] + 1), so white space inside the
// matched words goes with them.
PredictedTitleMatchSpan resolvePredictedTitleMatchSpan(std::u32string_view title_chars,
                                                       const PredictionTextContext& context,
                                                       const PredictionParseResult& result);

// text without its leading white space and punctuation (Unicode category P).
std::string trimLeadingTitlePunctuationAndSpaces(std::string_view text);

}  // namespace taskwren::deadlinepredict
