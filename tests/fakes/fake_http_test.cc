/*
 * Checks the fake HTTP service and the date-parsing fake by sending real client requests over
 * loopback. The tests cover the answer order (queue, then default, then 404), the fields recorded
 * for each request, and delays together with Stop. They also check that the date fake's builders
 * give bodies a JSON parser reads back unchanged. Each test owns its own fake, so every test
 * starts on a fresh port with an empty log.
 */
#include "tests/fakes/fake_http.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <thread>

#include "libs/http/client.h"
#include "libs/json/json.h"
#include "tests/fakes/fake_date_nlp.h"

namespace taskwren::fakes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// On a transport error this adds a failure and returns an empty response, so the caller's
// comparisons still run and report.
http::ClientResponse Call(const std::string& url, std::string method = "GET",
                          std::string body = {}) {
  http::ClientRequest req{.method = std::move(method), .url = url, .timeout = 5s};
  req.body = std::move(body);
  auto res = http::Client().Do(req);
  if (!res) ADD_FAILURE() << url << ": " << res.error().message();
  return res.value_or(http::ClientResponse{});
}

TEST(FakeHttpService, QueueThenDefaultThenNotFound) {
  FakeHttpService fake;
  fake.Enqueue("/q", ScriptedAnswer::JSON("\"first\"", 201));
  fake.Enqueue("/q", ScriptedAnswer::Text(503, "second"));
  fake.SetDefault("/q", ScriptedAnswer::JSON("\"default\""));
  // "/once" has no default, so its second request falls through to 404.
  fake.Enqueue("/once", ScriptedAnswer::JSON("\"once\""));

  struct Step {
    std::string path;
    int status;
    std::string body;
    std::string content_type;
  };
  // The two queued "/q" answers are used up first; after that the default repeats for each further
  // request.
  std::vector<Step> steps = {
      {"/q", 201, "\"first\"", "application/json"},
      {"/q", 503, "second", "text/plain; charset=utf-8"},
      {"/q", 200, "\"default\"", "application/json"},
      {"/q", 200, "\"default\"", "application/json"},
      {"/once", 200, "\"once\"", "application/json"},
      {"/once", 404, "no scripted answer", "text/plain; charset=utf-8"},
      {"/never", 404, "no scripted answer", "text/plain; charset=utf-8"},
  };
  for (const auto& s : steps) {
    auto res = Call(fake.BaseURL() + s.path);
    EXPECT_EQ(res.status, s.status) << s.path;
    EXPECT_EQ(res.body, s.body) << s.path;
    EXPECT_EQ(res.Header("Content-Type"), s.content_type) << s.path;
  }
  // Requests answered with 404 are recorded too, so all 7 steps are counted.
  EXPECT_EQ(fake.RequestCount(), steps.size());
}

TEST(FakeHttpService, RecordsEveryRequest) {
  FakeHttpService fake;
  ScriptedAnswer answer = ScriptedAnswer::JSON("{}");
  // The Content-Type in the answer's headers replaces "application/json".
  answer.headers = {{"X-Extra", "1"}, {"Content-Type", "application/xml"}};
  // The script is keyed by the decoded path, so the request to "/a%20b" finds it.
  fake.SetDefault("/a b", answer);

  http::ClientRequest req{.method = "PUT", .url = fake.BaseURL() + "/a%20b?x=1&y=%20"};
  // The body holds an embedded NUL byte, 10 bytes in all, to show that bodies are recorded byte
  // for byte.
  req.AddHeader("X-Caller", "test").RawBody("text/plain", std::string("bytes\0here", 10));
  auto res = http::Client().Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Header("X-Extra"), "1");
  EXPECT_EQ(res->Header("Content-Type"), "application/xml");
  Call(fake.BaseURL() + "/other", "POST", "second body");

  ASSERT_TRUE(fake.WaitForRequests(2, 1s));
  auto all = fake.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "PUT");
  EXPECT_EQ(all[0].path, "/a b");
  // The query is recorded raw, so %20 stays encoded here while the path was decoded.
  EXPECT_EQ(all[0].query, "x=1&y=%20");
  EXPECT_EQ(all[0].body, std::string("bytes\0here", 10));
  EXPECT_EQ(all[0].Header("x-caller"), "test");
  EXPECT_EQ(all[0].Header("Content-Type"), "text/plain");
  bool saw_host = false;
  // Headers the client adds on its own, such as Host, are recorded as well.
  for (const auto& h : all[0].headers) saw_host |= (h.name == "Host");
  EXPECT_TRUE(saw_host);
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].body, "second body");

  auto other = fake.RequestsTo("/other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].body, "second body");

  fake.ClearRequests();
  EXPECT_EQ(fake.RequestCount(), 0u);
  // After the log is cleared, no request is pending, so the wait times out and returns false.
  EXPECT_FALSE(fake.WaitForRequests(1, 20ms));
}

TEST(FakeHttpService, DelayHoldsTheAnswerAndStopCutsItShort) {
  FakeHttpService fake;
  ScriptedAnswer short_wait = ScriptedAnswer::JSON("{}");
  short_wait.delay = 150ms;
  fake.Enqueue("/d", short_wait);
  auto start = Clock::now();
  EXPECT_EQ(Call(fake.BaseURL() + "/d").status, 200);
  // The answer must not arrive before its 150 ms delay has passed.
  EXPECT_GE(Clock::now() - start, 150ms);

  ScriptedAnswer long_wait = ScriptedAnswer::JSON("{}");
  long_wait.delay = 30s;
  fake.Enqueue("/d", long_wait);
  // This caller blocks on the 30 s answer; its own 10 s timeout bounds the join if Stop did not
  // cut the wait short.
  std::thread caller([&] { (void)http::Client().Do({.url = fake.BaseURL() + "/d", .timeout = 10s}); });
  // Two requests means the delayed one has already been recorded and is waiting out its delay
  // before Stop is called.
  ASSERT_TRUE(fake.WaitForRequests(2, 2s));
  start = Clock::now();
  fake.Stop();
  // Stop must return long before the 30 s delay, because it wakes the waiting handler.
  EXPECT_LT(Clock::now() - start, 2s);
  caller.join();
  fake.Stop();  // idempotent
}

TEST(FakeDateNLP, AnswersAndRecordsParseRequests) {
  FakeDateNLP nlp;
  http::Client client;
  auto post = [&](std::string body) {
    http::ClientRequest req{.method = "POST", .url = nlp.BaseURL() + std::string(FakeDateNLP::kPath)};
    req.JSONBody(std::move(body));
    auto res = client.Do(req);
    EXPECT_TRUE(res.has_value());
    return res.value_or(http::ClientResponse{});
  };

  // Unscripted: the service's answer for text without a date.
  auto res = post(R"({"text":"no date"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("can not parse the string"), std::string::npos);

  // An enqueued answer is used before the default CannotParse.
  nlp.Enqueue(FakeDateNLP::StringTooShort());
  res = post(R"({"text":""})");
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("string_too_short"), std::string::npos);

  auto requests = nlp.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"text":"no date"})");
  // JSONBody sent the body with the application/json content type, as the fake recorded it.
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

TEST(FakeDateNLP, AnswerBuildersProduceTheServiceShape) {
  // The definition holds a quote, a backslash, a newline and a 0x01 byte, so every escape branch
  // of Quote runs; parsing must give the string back unchanged.
  const std::string tricky = "明天\"下午\"\\三点\n\x01";
  auto result = FakeDateNLP::Result("range", {"2025-03-01 09:30:00", "2025-03-02 10:00:00"},
                                    tricky, MatchedSpan{"明天", 2, 4, "date"});
  EXPECT_EQ(result.status, 200);
  auto v = json::Parse(result.body);
  ASSERT_TRUE(v.has_value()) << result.body;
  const auto& r = v->at("result");
  EXPECT_EQ(r.at("type").as_string(), "range");
  EXPECT_EQ(r.at("definition").as_string(), tricky);
  ASSERT_EQ(r.at("time").as_array().size(), 2u);
  EXPECT_EQ(r.at("time").as_array()[1].as_string(), "2025-03-02 10:00:00");
  EXPECT_EQ(v->at("matched").at("text").as_string(), "明天");
  EXPECT_EQ(v->at("matched").at("start").as_int64(), 2);
  EXPECT_EQ(v->at("matched").at("end").as_int64(), 4);

  auto normalized = FakeDateNLP::Normalized("time_delta", "2025-03-01 09:30:00", "", false);
  v = json::Parse(normalized.body);
  ASSERT_TRUE(v.has_value()) << normalized.body;
  const auto& n = v->at("normalized");
  EXPECT_FALSE(n.at("matched").as_bool());
  EXPECT_EQ(n.at("kind").as_string(), "time_delta");
  EXPECT_EQ(n.at("start_time").as_string(), "2025-03-01 09:30:00");
  EXPECT_EQ(n.at("end_time").as_string(), "");
  // With no span, the top-level "matched" key is absent, although "normalized" has its own
  // "matched" field.
  EXPECT_FALSE(v->as_object().contains("matched"));
}

}  // namespace
}  // namespace taskwren::fakes
