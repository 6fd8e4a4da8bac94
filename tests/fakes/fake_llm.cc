/*
 * Builds the canned HTTP answers that FakeLLM serves. Each builder yields a ScriptedAnswer whose
 * JSON body has the shape of a chat-completions reply. The constructor installs a 503 error as the
 * default for the completions path, so any request that was not scripted fails visibly.
 */
#include "tests/fakes/fake_llm.h"

#include "tests/fakes/fake_date_nlp.h"

namespace taskwren::fakes {

namespace {

// Every text placed in a body goes through Q, so quotes and newlines end up inside a JSON string
// literal instead of breaking the surrounding JSON.
std::string Q(std::string_view s) { return FakeDateNLP::Quote(s); }

}  // namespace

FakeLLM::FakeLLM() { SetDefault(ErrorStatus(503, "no scripted completion")); }

ScriptedAnswer FakeLLM::Completion(std::string_view content) {
  // The content is embedded as a JSON string inside the message, so structured content such as
  // TimeRange's has to be parsed a second time by the client. The usage counts are fixed at 1.
  return ScriptedAnswer::JSON(
      "{\"id\":\"chatcmpl-fake\",\"object\":\"chat.completion\",\"model\":\"fake\",\"choices\":[{\"index\":0,"
      "\"message\":{\"role\":\"assistant\",\"content\":" +
      Q(content) + "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}");
}

ScriptedAnswer FakeLLM::TimeRange(std::string_view start_time, std::string_view end_time,
                                  std::string_view start_date, std::string_view end_date,
                                  std::string_view description) {
  // Builds the five-field object as text and hands it to Completion, which quotes it again, so the
  // message content is a JSON string holding JSON.
  return Completion("{\"start_time\":" + Q(start_time) + ",\"end_time\":" + Q(end_time) +
                    ",\"start_date\":" + Q(start_date) + ",\"end_date\":" + Q(end_date) +
                    ",\"description\":" + Q(description) + "}");
}

ScriptedAnswer FakeLLM::NoChoices() { return ScriptedAnswer::JSON("{\"choices\":[]}"); }

ScriptedAnswer FakeLLM::ErrorStatus(int status, std::string_view message) {
  // The status argument sets only the HTTP status; the body's type is server_error whatever the
  // status.
  return ScriptedAnswer::JSON("{\"error\":{\"message\":" + Q(message) + ",\"type\":\"server_error\"}}", status);
}

ScriptedAnswer FakeLLM::NotJSONContent() { return Completion("好的，下周是从周一到周日。"); }

ScriptedAnswer FakeLLM::Delayed(ScriptedAnswer answer, std::chrono::milliseconds delay) {
  // The answer is taken by value, so only the delay changes and status and body come back as they
  // were.
  answer.delay = delay;
  return answer;
}

}  // namespace taskwren::fakes
