/*
 * Turns a task's text into a predicted deadline by asking a date-parsing service over HTTP and
 * reading its JSON answer. requestDateNLPParse builds the body with buildDateNLPRequestBody, sends
 * it under the caller's deadline and cancel token, logs the start and the reply, and hands a 200
 * body to parsePredictionResponse. That parser first tries the answer's normalized block, then the
 * times listed in its result, then any date strings found anywhere in the answer. A type it does
 * not support gets a skip reason, which becomes a PredictionSkipError. Two known 400 and 422
 * replies, and answers with nothing matched, give an empty result instead of an error.
 */
#include "modules/deadlinepredict/datenlp.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <chrono>

#include "libs/http/escape.h"
#include "libs/json/json.h"
#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "libs/text/utf8.h"

namespace taskwren::deadlinepredict {
namespace {

log::Logger& Log() { return log::Named("deadlinepredict"); }

constexpr std::string_view kDateTimePattern = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
constexpr std::string_view kDatePattern = R"(\d{4}-\d{2}-\d{2})";

// The members of an answer that are read; everything else is ignored and a
// missing member stays empty.
struct AnswerResult {
  std::string type;
  std::string definition;
  boost::json::value time;  // decoded only when used
  void BindJSON(json::FieldBinder& b) {
    b.Field("type", type);
    b.Field("definition", definition);
    b.Field("time", time);
  }
};

struct AnswerNormalized {
  bool matched = false;
  std::string kind;
  std::string start_time;
  std::string end_time;
  void BindJSON(json::FieldBinder& b) {
    b.Field("matched", matched);
    b.Field("kind", kind);
    b.Field("start_time", start_time);
    b.Field("end_time", end_time);
  }
};

struct AnswerMatched {
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
  std::string kind;
  void BindJSON(json::FieldBinder& b) {
    b.Field("text", text);
    b.Field("start", start);
    b.Field("end", end);
    b.Field("kind", kind);
  }
};

struct Answer {
  AnswerResult result;
  AnswerNormalized normalized;
  AnswerMatched matched;
  void BindJSON(json::FieldBinder& b) {
    b.Field("result", result);
    b.Field("normalized", normalized);
    b.Field("matched", matched);
  }
};

// Measured on the steady clock, so changes to the wall clock do not distort the logged costs.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The span is kept only when it is a real range of the sent text.
PredictionParseResult withPredictionMatched(PredictionParseResult result, const AnswerMatched& matched) {
  // With start 4 and end 9 the span is kept. A start equal to the end, or a negative start, leaves
  // has_span false and matched_text unset.
  if (matched.start >= 0 && matched.start < matched.end) {
    result.matched_text = matched.text;
    result.span_start = matched.start;
    result.span_end = matched.end;
    result.has_span = true;
  }
  return result;
}

void AppendAllMatches(std::string_view s, const re2::RE2& re, std::vector<std::string>& out) {
  size_t pos = 0;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m;
  // Allowing pos to equal the size lets a match at the very end still be tried.
  while (pos <= s.size() && re.Match(input, pos, s.size(), re2::RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    size_t next = static_cast<size_t>(m.data() - s.data()) + m.size();
    // An empty match would be found again at the same place, so the search steps one past it. A
    // non-empty match resumes right after its end.
    pos = m.empty() ? next + 1 : next;
  }
}

// Walks the whole value depth first, in member and element order. Numbers, booleans and nulls add
// nothing.
void CollectInto(const boost::json::value& v, std::vector<std::string>& out) {
  switch (v.kind()) {
    case boost::json::kind::object:
      for (const auto& member : v.get_object()) CollectInto(member.value(), out);
      break;
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) CollectInto(e, out);
      break;
    case boost::json::kind::string: {
      const auto& js = v.get_string();
      const std::string_view s(js.data(), js.size());
      AppendAllMatches(s, predictionDateTimePattern(), out);
      // A date-time's own date is not counted a second time.
      std::string rest(s);
      // Each date-time is replaced by a space so its date part is not read as a separate date. A
      // string with one date-time and one bare date gives two entries: all date-times come first,
      // then the dates.
      re2::RE2::GlobalReplace(&rest, predictionDateTimePattern(), " ");
      AppendAllMatches(rest, predictionDatePattern(), out);
      break;
    }
    default:
      break;
  }
}

}  // namespace

const re2::RE2& predictionDateTimePattern() {
  // Compiled once, on the first call; every later caller shares the one object.
  static const re2::RE2 re{kDateTimePattern};
  return re;
}
const re2::RE2& predictionDatePattern() {
  static const re2::RE2 re{kDatePattern};
  return re;
}

namespace {
// Calls both accessors while statics are set up, so the patterns are built before the first
// request.
[[maybe_unused]] const bool kPatternsCompiled = predictionDateTimePattern().ok() && predictionDatePattern().ok();
}  // namespace

taskwren::Error PredictionSkipError::ToError() const {
  // The reason becomes the message and kPredictionSkipKind the kind, which From checks for.
  return taskwren::Error(Reason, std::string(kPredictionSkipKind));
}

std::optional<PredictionSkipError> PredictionSkipError::From(const taskwren::Error& err) {
  // An error of any other kind gives nullopt.
  if (!err.Is(kPredictionSkipKind)) return std::nullopt;
  // Wraps inherit the kind; the innermost error holds the bare reason.
  const taskwren::Error* e = &err;
  while (e->cause() != nullptr) e = e->cause();
  // For an unwrapped error the loop does not run, and its own message is the reason.
  return PredictionSkipError{e->message()};
}

std::string compactLogText(std::string_view text, size_t limit) {
  // The text is made valid UTF-8 and passed through CollapseSpace before it is counted.
  std::string compact = text::CollapseSpace(text::ToValidUtf8(text));
  // The count is in characters, and the cut falls at the byte offset of a character, so a
  // multi-byte character is not split. A limit of 0 means no cut; with limit 5, an 8-character
  // text keeps 5 characters followed by "...".
  if (limit > 0 && text::CharCount(compact) > limit) {
    compact.resize(text::ByteOffsetOfChar(compact, limit));
    compact.append("...");
  }
  return compact;
}

std::string normalizePredictionType(std::string_view type) {
  // Surrounding whitespace is ignored. "point" and "range" map to the module's constants; any
  // other word is returned trimmed, and blank input gives an empty string.
  const std::string_view t = text::TrimSpace(type);
  if (t == "point") return std::string(kPredictionTypePoint);
  if (t == "range") return std::string(kPredictionTypeSpan);
  return std::string(t);
}

bool isDateNLPEmptyResponse(int status, std::string_view body) {
  // A blank body never counts, whatever the status.
  if (text::TrimSpace(body).empty()) return false;
  // Only these two status-and-text pairs mean the service found nothing to parse. Every other
  // non-200 reply stays an error in the caller.
  if (status == 400 && Contains(body, "can not parse the string")) return true;
  if (status == 422 && Contains(body, "string_too_short")) return true;
  return false;
}

std::vector<std::string> collectPredictionTimes(const boost::json::value& value) {
  std::vector<std::string> out;
  CollectInto(value, out);
  return out;
}

std::optional<PredictionParseResult> normalizePredictionResultTimes(std::string_view type, std::string_view definition,
                                                                    const std::vector<std::string>& texts) {
  // Blank entries are dropped before start and end are chosen.
  std::vector<std::string> kept;
  for (const std::string& t : texts) {
    std::string_view s = text::TrimSpace(t);
    if (!s.empty()) kept.emplace_back(s);
  }
  if (kept.empty()) return std::nullopt;
  PredictionParseResult r;
  r.matched = true;
  r.type = normalizePredictionType(type);
  // Without a known type the count decides. {" a ", "", "b"} keeps two entries and gives a span
  // from a to b, while a single entry gives a point whose start and end are equal.
  if (r.type.empty()) r.type = std::string(kept.size() == 1 ? kPredictionTypePoint : kPredictionTypeSpan);
  r.definition = std::string(definition);
  r.start = kept.front();
  // When there are more than two times, the ones in the middle are ignored.
  r.end = kept.back();
  return r;
}

Result<PredictionParseResult> parsePredictionResponse(std::string_view body) {
  auto parsed = json::Parse(body);
  // Malformed JSON, or members of the wrong shape, is an error, not an empty result.
  if (!parsed) return std::unexpected(parsed.error());
  Answer answer;
  if (auto st = json::BindValue(*parsed, answer); !st) return std::unexpected(st.error());

  const AnswerNormalized& norm = answer.normalized;
  const std::string definition = Trimmed(answer.result.definition);
  // Any sign of content in normalized (a true matched, or a non-blank start or end) makes it win
  // over result.
  if (norm.matched || !text::TrimSpace(norm.start_time).empty() || !text::TrimSpace(norm.end_time).empty()) {
    // The normalized block is taken as it stands, whatever its kind.
    PredictionParseResult r;
    r.matched = norm.matched;
    r.type = normalizePredictionType(norm.kind);
    r.definition = definition;
    r.start = Trimmed(norm.start_time);
    r.end = Trimmed(norm.end_time);
    return withPredictionMatched(std::move(r), answer.matched);
  }

  const std::string type = normalizePredictionType(answer.result.type);
  // An empty type is handled like point or span, so the number of times decides.
  if (type == kPredictionTypePoint || type == kPredictionTypeSpan || type.empty()) {
    std::vector<std::string> times;
    // If time cannot be bound as a list of strings, the whole parse fails.
    if (auto st = json::BindValue(answer.result.time, times); !st) return std::unexpected(st.error());
    if (auto r = normalizePredictionResultTimes(type, definition, times)) {
      return withPredictionMatched(std::move(*r), answer.matched);
    }
    // The times may sit elsewhere in the answer (the definition, say).
    if (auto r = normalizePredictionResultTimes("", definition, collectPredictionTimes(*parsed))) {
      return withPredictionMatched(std::move(*r), answer.matched);
    }
    // Nothing was found anywhere, so matched stays false, which the caller logs as empty.
    return PredictionParseResult{};
  }

  // Any type other than point, span or blank is not predicted. Its skip reason carries the type,
  // and the caller turns it into a PredictionSkipError.
  PredictionParseResult r;
  r.type = type;
  r.definition = definition;
  r.skip_reason = std::string(kUnsupportedReasonPrefix) + type;
  return withPredictionMatched(std::move(r), answer.matched);
}

std::string buildDateNLPRequestBody(std::string_view text, std::string_view timeBase) {
  // Only the text and the time base vary; the other options are the same on every call.
  json::Writer w;
  w.BeginObject();
  w.Field("lunar_date", true);
  w.Field("period_results_num", 1);
  w.Field("ret_type", "str");
  w.Field("strict", false);
  w.Field("text", text);
  w.Field("time_base", timeBase);
  w.Field("virtual_time", false);
  w.EndObject();
  return w.Take();
}

Result<PredictionParseResult> requestDateNLPParse(const exec::CallContext& ctx, const http::Client& client,
                                                  std::string_view baseURL, std::string_view uid,
                                                  std::string_view missionID, std::string_view text,
                                                  std::string_view timeBase) {
  const auto start = std::chrono::steady_clock::now();

  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(baseURL) + std::string(kDateNLPParsePath);
  req.JSONBody(buildDateNLPRequestBody(text, timeBase));
  // The client enforces the caller's deadline and cancel token, so a slow service cannot hold the
  // call past the caller's limit.
  req.deadline = ctx.deadline();
  req.cancel = ctx.cancel_token();

  // The URL is redacted and shortened before it is logged.
  Log().Info("prediction_datenlp_request_started", {{"uid", uid},
                                                    {"mission_id", missionID},
                                                    {"request_url", compactLogText(http::RedactURL(req.url), kRequestURLPreviewChars)},
                                                    {"timeout_ms", static_cast<int64_t>(client.Timeout().count())}});

  auto resp = client.Do(req);
  if (!resp) {
    const Error& err = resp.error();
    // The client checks the URL when it sends; such a failure is the
    // request that could not be built.
    if (err.Is(http::kClientBadRequest)) return std::unexpected(Error::Wrap("build datenlp request", err));
    const int64_t ms = ElapsedMs(start);
    // Checked before the size error, so a call cut short by the deadline or the cancel token is
    // reported with ctx_err, and Err names the deadline first when it has passed.
    if (const std::string ctx_err = ctx.Err(); !ctx_err.empty()) {
      return std::unexpected(
          Error(fmt::format("request datenlp after {}ms: {} (ctx_err={})", ms, err.message(), ctx_err)));
    }
    // The client reads the whole answer inside the call; an over-long body
    // is the one failure that belongs to reading it.
    if (err.Is(http::kClientTooLarge)) return std::unexpected(Error::Wrap("read datenlp response", err));
    return std::unexpected(Error::Wrap(fmt::format("request datenlp after {}ms", ms), err));
  }

  const int status = resp->status;
  const std::string& body = resp->body;
  const std::string preview = compactLogText(body, kBodyPreviewChars);
  Log().Info("prediction_datenlp_response_received", {{"uid", uid},
                                                      {"mission_id", missionID},
                                                      {"status_code", status},
                                                      {"cost_ms", ElapsedMs(start)},
                                                      {"body_preview", preview}});

  if (status == 200) {
    auto parsed = parsePredictionResponse(body);
    if (!parsed) return std::unexpected(Error::Wrap("decode datenlp response", parsed.error()));
    const PredictionParseResult& r = *parsed;
    // A skip is returned as an error of its own kind, which callers tell apart from a failure
    // through PredictionSkipError::From.
    if (!r.skip_reason.empty()) {
      Log().Info("prediction_datenlp_skipped", {{"uid", uid},
                                                {"mission_id", missionID},
                                                {"prediction_type", r.type},
                                                {"prediction_definition", r.definition},
                                                {"prediction_start_time", r.start},
                                                {"prediction_end_time", r.end},
                                                {"reason", r.skip_reason}});
      return std::unexpected(PredictionSkipError{r.skip_reason}.ToError());
    }
    // An unmatched answer returns a default result, not the parsed one, so any span or definition
    // is dropped.
    if (!r.matched) {
      Log().Info("prediction_datenlp_empty", {{"uid", uid}, {"mission_id", missionID}});
      return PredictionParseResult{};
    }
    return std::move(*parsed);
  }

  if (isDateNLPEmptyResponse(status, body)) {
    Log().Info("prediction_datenlp_empty",
               {{"uid", uid}, {"mission_id", missionID}, {"status_code", status}, {"body_preview", preview}});
    return PredictionParseResult{};
  }
  // Any other status becomes an error carrying the status code and the shortened body.
  return std::unexpected(Error(fmt::format("datenlp returned {}: {}", status, preview)));
}

}  // namespace taskwren::deadlinepredict
