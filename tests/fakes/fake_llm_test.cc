/*
 * Checks FakeLLM through the real HTTP client and then its answer builders on their own. One test
 * scripts a single completion and sends the same request twice, seeing the scripted answer and
 * then the 503 default. It then checks what was recorded for the first call. The other test parses
 * each builder's body directly, with no server involved.
 */
#include "tests/fakes/fake_llm.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>

#include "libs/http/client.h"
#include "libs/json/json.h"

namespace taskwren::fakes {
namespace {

using namespace std::chrono_literals;

// The content of the first choice of a chat-completions answer.
std::string ContentOf(const ScriptedAnswer& a) {
  // A parse failure is recorded as a test failure, but the helper returns an empty string so the
  // caller's comparison fails instead of dereferencing an empty result.
  auto v = json::Parse(a.body);
  EXPECT_TRUE(v.has_value()) << a.body;
  return v ? std::string(v->at("choices").at(0).at("message").at("content").as_string()) : "";
}

TEST(FakeLLM, AnswersScriptedCompletionsAndRecordsTheCall) {
  FakeLLM llm;
  // Enqueue scripts only the next request; the second Do below falls back to the default that the
  // constructor set.
  llm.Enqueue(FakeLLM::TimeRange("2026-03-09 00:00:00", "2026-03-15 23:59:59", "2026-03-09", "2026-03-15", "本周"));
  http::ClientRequest req{.method = "POST", .url = llm.BaseURL() + "/chat/completions", .timeout = 5s};
  req.SetHeader("Authorization", "Bearer sk-test").JSONBody(R"({"model":"m"})");
  auto res = http::Client().Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v.has_value());
  // The message content is itself a JSON string, so it is parsed twice; comparing the Marshal
  // output checks both the field order and the values.
  auto content = json::Parse(std::string(v->at("choices").at(0).at("message").at("content").as_string()));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(json::Marshal(*content),
            R"({"start_time":"2026-03-09 00:00:00","end_time":"2026-03-15 23:59:59","start_date":"2026-03-09",)"
            R"("end_date":"2026-03-15","description":"本周"})");

  // Unscripted: an error status.
  res = http::Client().Do(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 503);

  auto seen = llm.Requests();
  // Both requests are recorded, including the one answered with 503.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, FakeLLM::kPath);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
}

TEST(FakeLLM, AnswerBuilders) {
  EXPECT_EQ(ContentOf(FakeLLM::Completion("a \"quoted\"\nline")), "a \"quoted\"\nline");
  EXPECT_FALSE(json::Parse(ContentOf(FakeLLM::NotJSONContent())).has_value());
  auto none = json::Parse(FakeLLM::NoChoices().body);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->at("choices").as_array().empty());
  const ScriptedAnswer err = FakeLLM::ErrorStatus(500, "boom");
  EXPECT_EQ(err.status, 500);
  EXPECT_NE(err.body.find("boom"), std::string::npos);
  const ScriptedAnswer slow = FakeLLM::Delayed(FakeLLM::NoChoices(), 250ms);
  EXPECT_EQ(slow.delay, 250ms);
  EXPECT_EQ(slow.body, FakeLLM::NoChoices().body);
}

}  // namespace
}  // namespace taskwren::fakes
