#pragma once
// The client side of the one exchange with the box's date-parsing service:
// POST <base>/parse-time with the mission's wording and a time base, and
// the reduction of its answer to a PredictionParseResult.
//
// An exchange ends in exactly one of: a matched result; no match (the zero
// result, also for the service's two "no date here" answers); a skip, an
// Error of kind kPredictionSkipKind whose message is the skip reason; or
// any other Error. The events go to the "deadlinepredict" logger.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/client.h"
#include "modules/deadlinepredict/call_context.h"
#include "modules/deadlinepredict/text_rules.h"

namespace re2 {
class RE2;
}

namespace taskwren::deadlinepredict {

inline constexpr std::string_view kDateNLPParsePath = "/parse-time";
inline constexpr std::string_view kPredictionSkipKind = "prediction_skip";
inline constexpr std::string_view kUnsupportedReasonPrefix = "prediction_unsupported_";

inline constexpr std::string_view kPredictionTypePoint = "time_point";
inline constexpr std::string_view kPredictionTypeSpan = "time_span";
inline constexpr std::string_view kPredictionTypeDelta = "time_delta";
inline constexpr std::string_view kPredictionTypePeriod = "time_period";

// Log previews, in characters.
inline constexpr size_t kRequestURLPreviewChars = 160;
inline constexpr size_t kBodyPreviewChars = 240;

// The service recognised an expression of a kind that cannot become a
// deadline; Reason is "prediction_unsupported_<type>".
struct PredictionSkipError {
  std::string Reason;

  const std::string& Error() const { return Reason; }
  // As an error value: kind kPredictionSkipKind, message Reason.
  taskwren::Error ToError() const;
  // The skip carried by err (also through wraps), if any.
  static std::optional<PredictionSkipError> From(const taskwren::Error& err);
};

// "\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}" and "\d{4}-\d{2}-\d{2}", compiled
// once, matched anywhere.
const re2::RE2& predictionDateTimePattern();
const re2::RE2& predictionDatePattern();

// The whole exchange. uid and missionID only feed the logs; baseURL is
// trimmed and has no trailing '/'. timeBase is "YYYY-MM-DD HH:MM:SS".
Result<PredictionParseResult> requestDateNLPParse(const exec::CallContext& ctx, const http::Client& client,
                                                  std::string_view baseURL, std::string_view uid,
                                                  std::string_view missionID, std::string_view text,
                                                  std::string_view timeBase);

// The request body: the seven members in name order.
std::string buildDateNLPRequestBody(std::string_view text, std::string_view timeBase);

// A status-200 answer body reduced to a result; the zero result is no
// match, a non-empty skip_reason an unsupported kind.
Result<PredictionParseResult> parsePredictionResponse(std::string_view body);

// Non-empty trimmed texts as a point (one) or span (first..last); nullopt
// when none is left. A blank type becomes time_point or time_span.
std::optional<PredictionParseResult> normalizePredictionResultTimes(std::string_view type, std::string_view definition,
                                                                    const std::vector<std::string>& texts);

// Every date-time, then every remaining date, of each string in a
// depth-first walk of value.
std::vector<std::string> collectPredictionTimes(const boost::json::value& value);

// Trimmed; "point" → "time_point", "range" → "time_span"; anything else as is.
std::string normalizePredictionType(std::string_view type);

// 400 "can not parse the string" or 422 "string_too_short" with a non-blank
// body: the text holds no date.
bool isDateNLPEmptyResponse(int status, std::string_view body);

// White-space runs collapsed to one blank, trimmed; above limit (> 0)
// characters, the first limit characters followed by "...".
std::string compactLogText(std::string_view text, size_t limit);

}  // namespace taskwren::deadlinepredict
