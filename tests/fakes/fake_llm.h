#pragma once
// An OpenAI-compatible chat-completions endpoint as tests see it: POST
// "/v1/chat/completions" on a FakeHttpService, with builders for the answers
// a model gives (a scripted completion, an error status, content that is not
// JSON, no choices) and delays. Unscripted requests get 503.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_http.h"

namespace taskwren::fakes {

class FakeLLM {
 public:
  // The base URL ends in this prefix, the way real endpoints do.
  static constexpr std::string_view kPrefix = "/v1";
  static constexpr std::string_view kPath = "/v1/chat/completions";

  FakeLLM();

  // "http://127.0.0.1:PORT/v1"; clients append "/chat/completions".
  std::string BaseURL() const { return service_.BaseURL() + std::string(kPrefix); }
  void Enqueue(ScriptedAnswer answer) { service_.Enqueue(std::string(kPath), std::move(answer)); }
  void SetDefault(ScriptedAnswer answer) { service_.SetDefault(std::string(kPath), std::move(answer)); }
  // Every request, whatever its path, in arrival order (a client that
  // builds the wrong path shows up here too).
  std::vector<RecordedRequest> Requests() const { return service_.Requests(); }
  FakeHttpService& Service() { return service_; }

  // 200 with one choice whose message content is the given text.
  static ScriptedAnswer Completion(std::string_view content);
  // A completion whose content is the JSON of a time range.
  static ScriptedAnswer TimeRange(std::string_view start_time, std::string_view end_time,
                                  std::string_view start_date, std::string_view end_date,
                                  std::string_view description);
  // 200 {"choices": []}.
  static ScriptedAnswer NoChoices();
  // A status other than 200 with an OpenAI-style error body.
  static ScriptedAnswer ErrorStatus(int status, std::string_view message);
  // A completion whose content is prose, not JSON.
  static ScriptedAnswer NotJSONContent();
  // The answer, held back for the delay.
  static ScriptedAnswer Delayed(ScriptedAnswer answer, std::chrono::milliseconds delay);

 private:
  FakeHttpService service_;
};

}  // namespace taskwren::fakes
