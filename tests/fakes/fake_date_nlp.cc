/*
 * Builds the JSON bodies the date-parsing fake answers with, by plain string concatenation, using
 * Quote to escape every string value. The constructor installs CannotParse as the default for
 * kPath, so requests with nothing enqueued get the 400 answer. Result and Normalized give 200
 * bodies; when a span is given, SpanJSON appends a "matched" object beside the top-level block,
 * not inside it.
 */
#include "tests/fakes/fake_date_nlp.h"

#include <cstdio>

namespace taskwren::fakes {

namespace {

// The text begins with a comma, so callers splice it straight after the inner block's closing
// brace; no span gives an empty string and no key.
std::string SpanJSON(const std::optional<MatchedSpan>& span) {
  if (!span) return {};
  return ",\"matched\":{\"text\":" + FakeDateNLP::Quote(span->text) +
         ",\"start\":" + std::to_string(span->start) + ",\"end\":" + std::to_string(span->end) +
         ",\"kind\":" + FakeDateNLP::Quote(span->kind) + "}";
}

}  // namespace

// Answers queued with Enqueue are still used before this default.
FakeDateNLP::FakeDateNLP() { SetDefault(CannotParse()); }

std::string FakeDateNLP::Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      // Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through as is.
      out += ch;
    }
  }
  out += '"';
  return out;
}

ScriptedAnswer FakeDateNLP::Result(std::string_view type, const std::vector<std::string>& times,
                                   std::string_view definition,
                                   const std::optional<MatchedSpan>& span) {
  // An empty times vector gives "[]".
  std::string list = "[";
  for (size_t i = 0; i < times.size(); ++i) {
    if (i) list += ',';
    list += Quote(times[i]);
  }
  list += ']';
  // "definition" is always written, as "" when left at its default.
  return ScriptedAnswer::JSON("{\"result\":{\"type\":" + Quote(type) +
                              ",\"definition\":" + Quote(definition) + ",\"time\":" + list + "}" +
                              SpanJSON(span) + "}");
}

ScriptedAnswer FakeDateNLP::Normalized(std::string_view kind, std::string_view start_time,
                                       std::string_view end_time, bool matched,
                                       const std::optional<MatchedSpan>& span) {
  return ScriptedAnswer::JSON(std::string("{\"normalized\":{\"matched\":") +
                              (matched ? "true" : "false") + ",\"kind\":" + Quote(kind) +
                              ",\"start_time\":" + Quote(start_time) +
                              ",\"end_time\":" + Quote(end_time) + "}" + SpanJSON(span) + "}");
}

ScriptedAnswer FakeDateNLP::CannotParse() {
  // The same body is used as the default answer for every unscripted request.
  return ScriptedAnswer::JSON("{\"detail\":\"can not parse the string\"}", 400);
}

ScriptedAnswer FakeDateNLP::StringTooShort() {
  return ScriptedAnswer::JSON(
      "{\"detail\":[{\"type\":\"string_too_short\",\"loc\":[\"body\",\"text\"],"
      "\"msg\":\"String should have at least 1 character\"}]}",
      422);
}

}  // namespace taskwren::fakes
