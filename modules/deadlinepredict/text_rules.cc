/*
 * Prepares a task's title and content as one text for a deadline-prediction service, and reads the
 * service's answer back into a deadline and a cleaned title. buildPredictionTextContext joins the
 * title, with all spaces removed, to content that has had its tags stripped, its spaces collapsed
 * and its length capped. It also records where each kept title character sat in the trimmed title.
 * resolvePredictionDeadline picks the start or end of the returned range.
 * sanitizePredictedMissionTitle maps the returned character span back through that record to cut
 * the matched phrase out of the original title.
 */
#include "modules/deadlinepredict/text_rules.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <re2/re2.h>

#include "libs/text/chars.h"
#include "libs/text/trim.h"
#include "libs/text/utf8.h"
#include "modules/tools/task_time.h"

namespace taskwren::deadlinepredict {
namespace {

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Matches either a colon time such as "9:30", or a number in digits or Chinese numerals followed
// by 点 or 时. That form may be followed by 半, a quarter word, or a count ending in 分.
constexpr std::string_view kClockPattern =
    R"((?:\d{1,2}\s*:\s*\d{2}|[零〇一二两三四五六七八九十百\d]+\s*(?:点|时)(?:\s*(?:半|一刻|三刻|[零〇一二两三四五六七八九十百\d]+\s*分))?))";
constexpr std::string_view kTagPattern = R"((?is)<[^>]+>)";

constexpr std::string_view kAfterWorkWord = "下班";
constexpr std::string_view kAfterWorkLaterWord = "下班后";
constexpr std::string_view kEveningWord = "晚上";

}  // namespace

// Function-local so that other files' static initialisers may use them.
const re2::RE2& predictionClockPattern() {
  // A function-local static is built once, and C++ makes that first construction thread-safe.
  static const re2::RE2 re{kClockPattern};
  return re;
}
const re2::RE2& predictionTagPattern() {
  static const re2::RE2 re{kTagPattern};
  return re;
}

namespace {
// Compile both when the program starts, not on the first prediction.
[[maybe_unused]] const bool kPatternsCompiled = predictionClockPattern().ok() && predictionTagPattern().ok();
}  // namespace

bool containsPredictionClockTime(std::string_view text) {
  // PartialMatch succeeds if the clock pattern matches anywhere in the text, not only across all
  // of it.
  return re2::RE2::PartialMatch(text, predictionClockPattern());
}

PredictionTitlePart removeTitleSpacesForPrediction(std::string_view title) {
  PredictionTitlePart part;
  const std::u32string chars = text::Decode(text::TrimSpace(title));
  // Reserves three bytes per character, the UTF-8 width of most CJK characters; wider characters
  // just make the string grow.
  part.text.reserve(chars.size() * 3);
  for (size_t i = 0; i < chars.size(); ++i) {
    if (text::IsSpace(chars[i])) continue;
    text::AppendUtf8(part.text, chars[i]);
    // index_map[k] is the position, in the trimmed title, of the k-th kept character; for "a b"
    // the text is "ab" and the map is {0, 2}.
    part.index_map.push_back(static_cast<int64_t>(i));
  }
  return part;
}

std::string compactMissionContent(std::string_view content) {
  // RE2 does not match invalid bytes with [^>]; make them U+FFFD first so a
  // tag holding one is still removed.
  std::string s = text::ToValidUtf8(content);
  re2::RE2::GlobalReplace(&s, predictionTagPattern(), " ");
  std::string compact = text::CollapseSpace(s);
  // The byte check is cheap, and a string no longer than the limit in bytes cannot be over it in
  // characters; the cut lands on a character boundary.
  if (compact.size() > kPredictionContentMaxChars) {  // bytes >= characters
    compact.resize(text::ByteOffsetOfChar(compact, kPredictionContentMaxChars));
  }
  return compact;
}

PredictionTextContext buildPredictionTextContext(std::string_view title, std::string_view content) {
  PredictionTitlePart title_part = removeTitleSpacesForPrediction(title);
  const std::string content_part = compactMissionContent(content);
  PredictionTextContext ctx;
  // Only the first title_char_count characters of ctx.text come from the title, so span offsets
  // below it index index_map directly.
  ctx.title_char_count = static_cast<int64_t>(title_part.index_map.size());
  ctx.index_map = std::move(title_part.index_map);
  ctx.text = std::move(title_part.text);
  // The separator is added only between two non-empty parts, so the title part always starts at
  // offset 0.
  if (!ctx.text.empty() && !content_part.empty()) ctx.text.push_back('\n');
  ctx.text.append(content_part);
  return ctx;
}

bool containsAnyPredictionToken(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    // Empty words are skipped because find("") returns 0 and would match every text.
    if (!w.empty() && Contains(text, w)) return true;
  }
  return false;
}

std::optional<std::string_view> detectImplicitTodayPartOfDayToken(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // The first word in kPredictionPartOfDayWords found in the text wins, so the order of that list
  // decides the result.
  for (std::string_view word : kPredictionPartOfDayWords) {
    // "下班后" (after work) has no fixed hour, so it implies no part of day.
    if (word == kAfterWorkWord && Contains(t, kAfterWorkLaterWord)) continue;
    if (Contains(t, word)) return word;
  }
  return std::nullopt;
}

bool isImplicitTodayEveningText(std::string_view text) {
  const auto word = detectImplicitTodayPartOfDayToken(text);
  return word.has_value() && *word == kEveningWord;
}

bool isPredictionSingleHourBucket(std::string_view start, std::string_view end) {
  start = text::TrimSpace(start);
  end = text::TrimSpace(end);
  if (start.empty() || end.empty()) return false;
  const auto s = tools::ParseTaskTime(start);
  const auto e = tools::ParseTaskTime(end);
  if (!s.has_value() || !e.has_value()) return false;
  const absl::CivilSecond cs = absl::ToCivilSecond(s->time.instant, s->zone);
  const absl::CivilSecond ce = absl::ToCivilSecond(e->time.instant, e->zone);
  // For 15:00:00 to 15:59:59 this passes, both boundary checks pass, and the gap is 3599 seconds,
  // so the pair counts as one hour.
  if (absl::CivilHour(cs) != absl::CivilHour(ce)) return false;  // same date and hour
  if (cs.minute() != 0 || cs.second() != 0) return false;
  if (ce.minute() != 59 || ce.second() != 59) return false;
  // Comparing instants as well rejects pairs whose civil times look right but whose zones or
  // offsets differ.
  return e->time.instant - s->time.instant == absl::Seconds(3599);
}

std::string resolvePredictionDeadline(const PredictionParseResult& result) {
  const std::string_view start = text::TrimSpace(result.start);
  const std::string_view end = text::TrimSpace(result.end);
  // A range is due by its end, except one clock hour ("15点"), which the
  // service gives as 15:00:00..15:59:59 and which means at its start.
  if (end.empty() || isPredictionSingleHourBucket(start, end)) return std::string(start);
  return std::string(end);
}

PredictedTitleMatchSpan resolvePredictedTitleMatchSpan(std::u32string_view title_chars,
                                                       const PredictionTextContext& context,
                                                       const PredictionParseResult& result) {
  const PredictedTitleMatchSpan none;
  const int64_t s = result.span_start;
  const int64_t e = result.span_end;
  if (s < 0 || e <= s) return none;
  if (context.title_char_count <= 0 || context.index_map.empty()) return none;
  // A span that runs past the title into the content is rejected, since only title characters have
  // a mapping.
  if (e > context.title_char_count || e > static_cast<int64_t>(context.index_map.size())) return none;
  const int64_t mapped_start = context.index_map[static_cast<size_t>(s)];
  // The end maps to one past the last matched character, so spaces inside the match are cut too;
  // with map {0, 2} the span [0, 2) becomes [0, 3).
  const int64_t mapped_end = context.index_map[static_cast<size_t>(e - 1)] + 1;
  if (mapped_start < 0 || mapped_start >= mapped_end) return none;
  // title_chars must be the decoded trimmed title, the same base index_map was built on.
  if (mapped_end > static_cast<int64_t>(title_chars.size())) return none;
  return {mapped_start, mapped_end, true};
}

std::string trimLeadingTitlePunctuationAndSpaces(std::string_view text) {
  return std::string(text::TrimLeftFunc(text, [](char32_t c) { return text::IsSpace(c) || text::IsPunct(c); }));
}

std::string sanitizePredictedMissionTitle(std::string_view title, const PredictionTextContext& context,
                                          const PredictionParseResult& result) {
  if (!result.has_span) return std::string(title);
  const std::u32string chars = text::Decode(text::TrimSpace(title));
  const PredictedTitleMatchSpan span = resolvePredictedTitleMatchSpan(chars, context, result);
  if (!span.found) return std::string(title);
  // Keeps the characters before and after the matched span and drops the span itself.
  std::u32string rest(chars.substr(0, static_cast<size_t>(span.start)));
  rest.append(chars.substr(static_cast<size_t>(span.end)));
  const std::string encoded = text::Encode(rest);
  std::string cleaned = trimLeadingTitlePunctuationAndSpaces(text::TrimSpace(encoded));
  // If removing the phrase leaves nothing, the original title is returned rather than an empty
  // one.
  if (cleaned.empty()) return std::string(title);
  return cleaned;
}

}  // namespace taskwren::deadlinepredict
