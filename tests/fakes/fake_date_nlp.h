#pragma once
// The date-parsing service as tests see it: POST "/parse-time" on a
// FakeHttpService, with builders for the answers the real service gives.
// Unscripted requests get CannotParse (the answer for text without a date).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_http.h"

namespace taskwren::fakes {

// The "matched" block: the expression and its code-point span in the text.
struct MatchedSpan {
  std::string text;
  int start = 0;
  int end = 0;
  std::string kind;
};

class FakeDateNLP {
 public:
  static constexpr std::string_view kPath = "/parse-time";

  FakeDateNLP();

  // Base URL without a trailing '/'; requests go to BaseURL() + kPath.
  std::string BaseURL() const { return service_.BaseURL(); }
  void Enqueue(ScriptedAnswer answer) { service_.Enqueue(std::string(kPath), std::move(answer)); }
  void SetDefault(ScriptedAnswer answer) {
    service_.SetDefault(std::string(kPath), std::move(answer));
  }
  // Requests to kPath, in arrival order.
  std::vector<RecordedRequest> Requests() const { return service_.RequestsTo(kPath); }
  FakeHttpService& Service() { return service_; }

  // 200 {"result": {"type", "definition", "time": [...]}[, "matched"]}.
  static ScriptedAnswer Result(std::string_view type, const std::vector<std::string>& times,
                               std::string_view definition = {},
                               const std::optional<MatchedSpan>& span = std::nullopt);
  // 200 {"normalized": {"matched", "kind", "start_time", "end_time"}[, "matched"]}.
  static ScriptedAnswer Normalized(std::string_view kind, std::string_view start_time,
                                   std::string_view end_time, bool matched = true,
                                   const std::optional<MatchedSpan>& span = std::nullopt);
  // 400 whose body holds "can not parse the string".
  static ScriptedAnswer CannotParse();
  // 422 whose body holds "string_too_short".
  static ScriptedAnswer StringTooShort();

  // A JSON string literal, quotes included.
  static std::string Quote(std::string_view s);

 private:
  FakeHttpService service_;
};

}  // namespace taskwren::fakes
