// The exchange with the date-parsing service, against the fake service.
#include "modules/deadlinepredict/datenlp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <thread>

#include "libs/json/json.h"
#include "modules/deadlinepredict/log_capture_testing.h"
#include "tests/fakes/fake_date_nlp.h"

namespace taskwren::deadlinepredict {
namespace {

using fakes::FakeDateNLP;
using fakes::MatchedSpan;
using fakes::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// The four outcomes an exchange can end in; each case names one, and the loop below runs only that
// outcome's checks.
enum class Want { kMatch, kNoMatch, kSkip, kError };

// One scripted answer from the fake and the outcome it should produce; apart from want, a field is
// read only by the branch of its own Want.
struct ExchangeCase {
  std::string name;
  ScriptedAnswer answer;
  Want want;
  // kMatch: the result; kSkip: the reason; kError: a piece of the message.
  std::string type{};
  std::string start{};
  std::string end{};
  std::string reason_or_error{};
  // Compared on every match, so a match case that leaves it false expects the result to carry no
  // span; the three fields after it are compared only when it is true.
  bool has_span = false;
  int64_t span_start = 0;
  int64_t span_end = 0;
  std::string matched_text{};
  // The caller's limit for this case, passed to CallContext::WithTimeout; no case in the table
  // changes it, so every call in the table gets 5 s.
  std::chrono::milliseconds limit{5000};
};

// Takes the answer by value and sets its delay, so the fake holds back its reply; the timeout and
// cancel tests use 5 s, far beyond their callers' limits.
ScriptedAnswer Delayed(ScriptedAnswer a, std::chrono::milliseconds d) {
  a.delay = d;
  return a;
}

class DateNLPExchangeTest : public ::testing::Test {
 protected:
  // Every call sends uid "u1", mission "m1" and the fixed time base to the fake's current base
  // URL; only the text can vary, and tests that ignore it use a default mission wording.
  Result<PredictionParseResult> Call(const exec::CallContext& ctx, std::string_view text = "明天下午3点开会") {
    return requestDateNLPParse(ctx, client_, fake_.BaseURL(), "u1", "m1", text, "2025-03-01 10:00:00");
  }

  FakeDateNLP fake_;
  // With a 600 s client timeout, only the caller's context can end a slow exchange in these tests;
  // the started log event reports this client value as timeout_ms, 600000.
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(600)}};
};

// Table of answers through the whole exchange. A normalized block is a match even for an
// unsupported kind, but only when it carries a matched span. A blank type becomes time_point for
// one text and time_span for two. Keys are matched case-insensitively. The no-date statuses hold
// only with their own phrase: 400 with string_too_short, or 422 with an empty body, is an error. A
// 500 body is compacted, so "internal\n\n   error" reads "internal error".
TEST_F(DateNLPExchangeTest, AnswersToOutcomes) {
  // Start 0 and end 6 cover the six characters of the matched text; only the text, start and end
  // are compared.
  const MatchedSpan span{"明天下午3点", 0, 6, "time"};
  const std::vector<ExchangeCase> cases = {
      {.name = "normalized block",
       .answer = FakeDateNLP::Normalized("point", " 2025-03-02 15:00:00 ", "2025-03-02 15:00:00", true, span),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-02 15:00:00",
       .end = "2025-03-02 15:00:00",
       .has_span = true,
       .span_start = 0,
       .span_end = 6,
       .matched_text = "明天下午3点"},
      {.name = "normalized block of an unsupported kind is still a match",
       .answer = FakeDateNLP::Normalized("time_delta", "2025-03-01 11:00:00", "2025-03-01 12:00:00"),
       .want = Want::kMatch,
       .type = "time_delta",
       .start = "2025-03-01 11:00:00",
       .end = "2025-03-01 12:00:00"},
      {.name = "normalized times without matched",
       .answer = FakeDateNLP::Normalized("point", "2025-03-02 15:00:00", "", false),
       .want = Want::kNoMatch},
      {.name = "point",
       .answer = FakeDateNLP::Result("point", {"2025-03-02 15:00:00"}, "明天下午3点"),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-02 15:00:00",
       .end = "2025-03-02 15:00:00"},
      {.name = "range of two",
       .answer = FakeDateNLP::Result("range", {"2025-03-01 15:00:00", "2025-03-01 17:00:00"}),
       .want = Want::kMatch,
       .type = "time_span",
       .start = "2025-03-01 15:00:00",
       .end = "2025-03-01 17:00:00"},
      {.name = "point of three texts spans first to last",
       .answer = FakeDateNLP::Result("point", {"2025-03-01", " ", "2025-03-03"}),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-01",
       .end = "2025-03-03"},
      {.name = "blank type and one text",
       .answer = FakeDateNLP::Result("", {"2025-03-01 09:00:00"}),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-01 09:00:00",
       .end = "2025-03-01 09:00:00"},
      {.name = "blank type and two texts",
       .answer = FakeDateNLP::Result("", {"2025-03-01 09:00:00", "2025-03-01 10:00:00"}),
       .want = Want::kMatch,
       .type = "time_span",
       .start = "2025-03-01 09:00:00",
       .end = "2025-03-01 10:00:00"},
      {.name = "empty list, time found in the definition",
       .answer = FakeDateNLP::Result("point", {}, "at 2025-03-01 09:30:00"),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-01 09:30:00",
       .end = "2025-03-01 09:30:00"},
      {.name = "time null, nothing anywhere",
       .answer = ScriptedAnswer::JSON(R"({"result":{"type":"time_point","definition":"x","time":null}})"),
       .want = Want::kNoMatch},
      {.name = "empty list, nothing anywhere",
       .answer = FakeDateNLP::Result("time_span", {}, "none"),
       .want = Want::kNoMatch},
      {.name = "time_delta",
       .answer = FakeDateNLP::Result("time_delta", {"2025-03-01 09:00:00"}),
       .want = Want::kSkip,
       .reason_or_error = "prediction_unsupported_time_delta"},
      {.name = "time_period",
       .answer = FakeDateNLP::Result("time_period", {}),
       .want = Want::kSkip,
       .reason_or_error = "prediction_unsupported_time_period"},
      {.name = "an unlisted type word",
       .answer = FakeDateNLP::Result(" holiday ", {}),
       .want = Want::kSkip,
       .reason_or_error = "prediction_unsupported_holiday"},
      {.name = "time given as a string",
       .answer = ScriptedAnswer::JSON(R"({"result":{"type":"point","time":"2025-03-01 09:00:00"}})"),
       .want = Want::kError,
       .reason_or_error = "decode datenlp response: "},
      {.name = "answer that is not JSON",
       .answer = ScriptedAnswer::Text(200, "<html>oops</html>"),
       .want = Want::kError,
       .reason_or_error = "decode datenlp response: "},
      {.name = "400 can not parse", .answer = FakeDateNLP::CannotParse(), .want = Want::kNoMatch},
      {.name = "422 string_too_short", .answer = FakeDateNLP::StringTooShort(), .want = Want::kNoMatch},
      {.name = "400 with another body",
       .answer = ScriptedAnswer::JSON(R"({"detail":"bad"})", 400),
       .want = Want::kError,
       .reason_or_error = R"(datenlp returned 400: {"detail":"bad"})"},
      {.name = "422 with an empty body",
       .answer = ScriptedAnswer::JSON("", 422),
       .want = Want::kError,
       .reason_or_error = "datenlp returned 422: "},
      {.name = "400 string_too_short is not the 422 signal",
       .answer = ScriptedAnswer::JSON(R"({"detail":"string_too_short"})", 400),
       .want = Want::kError,
       .reason_or_error = "datenlp returned 400: "},
      {.name = "500",
       .answer = ScriptedAnswer::Text(500, "internal\n\n   error"),
       .want = Want::kError,
       .reason_or_error = "datenlp returned 500: internal error"},
      {.name = "span start equal to end",
       .answer = FakeDateNLP::Result("point", {"2025-03-02"}, "", MatchedSpan{"x", 3, 3, ""}),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-02",
       .end = "2025-03-02"},
      {.name = "negative span start",
       .answer = FakeDateNLP::Result("point", {"2025-03-02"}, "", MatchedSpan{"x", -1, 2, ""}),
       .want = Want::kMatch,
       .type = "time_point",
       .start = "2025-03-02",
       .end = "2025-03-02"},
      {.name = "case-insensitive keys, unknown members ignored",
       .answer = ScriptedAnswer::JSON(
           R"({"Result":{"Type":"range","TIME":["2025-03-01","2025-03-02"],"extra":1},"other":[1,2]})"),
       .want = Want::kMatch,
       .type = "time_span",
       .start = "2025-03-01",
       .end = "2025-03-02"},
  };
  // SCOPED_TRACE puts the case name on any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake answers requests in the order they were queued, so each case queues exactly one
    // answer before its single call.
    fake_.Enqueue(c.answer);
    auto got = Call(exec::CallContext::WithTimeout(c.limit));
    switch (c.want) {
      case Want::kMatch:
        // An ASSERT here stops the whole test, not only this case; the streamed message shows the
        // error when a match was expected.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(got->matched);
        EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(got->start, c.start);
        EXPECT_EQ(got->end, c.end);
        // Even the time_delta normalized block yields an empty skip_reason, since only the
        // result-list path turns a kind into a skip.
        EXPECT_EQ(got->skip_reason, "");
        EXPECT_EQ(got->has_span, c.has_span);
        if (c.has_span) {
          EXPECT_EQ(got->span_start, c.span_start);
          EXPECT_EQ(got->span_end, c.span_end);
          EXPECT_EQ(got->matched_text, c.matched_text);
        }
        break;
      case Want::kNoMatch:
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // No match is the zero result: matched false and start empty, never an error.
        EXPECT_FALSE(got->matched);
        EXPECT_EQ(got->start, "");
        EXPECT_EQ(got->skip_reason, "");
        break;
      case Want::kSkip: {
        ASSERT_FALSE(got.has_value());
        // The skip must be recognisable as such, and its message must be the bare reason with
        // nothing added.
        auto skip = PredictionSkipError::From(got.error());
        ASSERT_TRUE(skip.has_value()) << got.error().message();
        EXPECT_EQ(skip->Reason, c.reason_or_error);
        EXPECT_EQ(got.error().message(), c.reason_or_error);
        break;
      }
      case Want::kError:
        ASSERT_FALSE(got.has_value());
        // Decode and status errors must not pass for skips; only their start is compared because
        // the rest carries the decoder's or the body's details.
        EXPECT_FALSE(PredictionSkipError::From(got.error()).has_value());
        EXPECT_THAT(got.error().message(), StartsWith(c.reason_or_error));
        break;
    }
  }
  // One request per case shows that every outcome, the errors included, came from an actual
  // exchange with the fake.
  EXPECT_EQ(fake_.Requests().size(), cases.size());
}

// The body must be exactly the seven members, keys in name order, with fixed values besides text
// and time_base.
TEST_F(DateNLPExchangeTest, SendsTheSevenMembersAsJSON) {
  fake_.Enqueue(FakeDateNLP::Result("point", {"2025-03-02 15:00:00"}));
  // A newline and double quotes in the text check that the body escapes them as JSON.
  ASSERT_TRUE(Call(exec::CallContext::WithTimeout(std::chrono::seconds(5)), "开会\n带\"资料\"").has_value());
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/parse-time");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"lunar_date":true,"period_results_num":1,"ret_type":"str","strict":false,)"
                          R"("text":"开会\n带\"资料\"","time_base":"2025-03-01 10:00:00","virtual_time":false})");
}

// The caller's 300 ms deadline must end the exchange well before the fake's 5 s delay, even though
// the client would wait 600 s.
TEST_F(DateNLPExchangeTest, CallerLimitEndsASlowExchange) {
  fake_.Enqueue(Delayed(FakeDateNLP::Result("point", {"2025-03-02"}), std::chrono::seconds(5)));
  const auto t0 = Clock::now();
  auto got = Call(exec::CallContext::WithTimeout(std::chrono::milliseconds(300)));
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The lower bound shows the call actually waited for the deadline rather than failing straight
  // away.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // Deadline failures keep the send-error prefix and add the context's state as ctx_err.
  EXPECT_THAT(got.error().message(), StartsWith("request datenlp after "));
  EXPECT_THAT(got.error().message(), HasSubstr("(ctx_err=context deadline exceeded)"));
}

// The inline caller cancels its call once the deadline has passed; the
// failure still names the deadline.
TEST_F(DateNLPExchangeTest, CancelAtTheDeadlineIsATimeOut) {
  // The canceler wakes at the context's own deadline, so the cancel and the timeout arrive
  // together; the expected message names only the deadline.
  fake_.Enqueue(Delayed(FakeDateNLP::Result("point", {"2025-03-02"}), std::chrono::seconds(5)));
  auto token = std::make_shared<exec::CancelToken>();
  const exec::CallContext ctx = exec::CallContext::WithTimeout(std::chrono::milliseconds(300)).WithCancel(token);
  std::thread canceler([&] {
    std::this_thread::sleep_until(*ctx.deadline());
    token->Cancel();
  });
  auto got = Call(ctx);
  // Joined before the assertions because the thread captures ctx and token by reference.
  canceler.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("deadline exceeded"));
  EXPECT_THAT(got.error().message(), HasSubstr("(ctx_err=context deadline exceeded)"));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("cancel")));
}

// The cancel fires once the fake has the request in hand, so it lands mid-exchange while the 10 s
// deadline is still far off.
TEST_F(DateNLPExchangeTest, CanceledContextNamesTheCancel) {
  fake_.Enqueue(Delayed(FakeDateNLP::Result("point", {"2025-03-02"}), std::chrono::seconds(5)));
  auto token = std::make_shared<exec::CancelToken>();
  std::thread canceler([&] {
    // Bounded at 5 s; the cancel follows whether or not the request has arrived by then.
    fake_.Service().WaitForRequests(1, std::chrono::seconds(5));
    token->Cancel();
  });
  auto got = Call(exec::CallContext::WithTimeout(std::chrono::seconds(10)).WithCancel(token));
  canceler.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("(ctx_err=context canceled)"));
}

// The fake is destroyed when the inner block ends, so its URL no longer has a listener and the
// send fails at connect.
TEST(DateNLPExchange, ConnectionRefusedIsAWrappedSendError) {
  std::string url;
  {
    FakeDateNLP gone;
    url = gone.BaseURL();
  }
  http::Client client;
  auto got = requestDateNLPParse(exec::CallContext::WithTimeout(std::chrono::seconds(5)), client, url, "u", "m", "x",
                                 "2025-03-01 00:00:00");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("request datenlp after "));
  // The context is still live, so the message carries no ctx_err, only the send failure.
  EXPECT_THAT(got.error().message(), Not(HasSubstr("ctx_err")));
  // The cause stays retrievable.
  ASSERT_NE(got.error().cause(), nullptr);
  // Is looks through the wrap to the client's connect error kind.
  EXPECT_TRUE(got.error().Is(http::kClientConnect)) << got.error().kind();
}

// Three calls, one skip, one 422 no-date answer and one 200 zero result; each call logs started
// and received, then its outcome, which gives the nine events below.
TEST_F(DateNLPExchangeTest, LogsTheExchange) {
  testlog::LogCapture logs;
  fake_.Enqueue(FakeDateNLP::Result("time_delta", {}));
  (void)Call(exec::CallContext::WithTimeout(std::chrono::seconds(5)));
  fake_.Enqueue(FakeDateNLP::StringTooShort());
  (void)Call(exec::CallContext::WithTimeout(std::chrono::seconds(5)));
  fake_.Enqueue(FakeDateNLP::Normalized("point", "", "", false));
  (void)Call(exec::CallContext::WithTimeout(std::chrono::seconds(5)));

  EXPECT_THAT(logs.EventWords(),
              ElementsAre("prediction_datenlp_request_started", "prediction_datenlp_response_received",
                          "prediction_datenlp_skipped", "prediction_datenlp_request_started",
                          "prediction_datenlp_response_received", "prediction_datenlp_empty",
                          "prediction_datenlp_request_started", "prediction_datenlp_response_received",
                          "prediction_datenlp_empty"));
  const auto events = logs.Events();
  EXPECT_THAT(events[0].Keys(), ElementsAre("uid", "mission_id", "request_url", "timeout_ms"));
  EXPECT_EQ(events[0].Field("request_url"), fake_.BaseURL() + "/parse-time");
  // 600000 is the client's 600 s in milliseconds, not the 5 s caller limit.
  EXPECT_EQ(events[0].Field("timeout_ms"), "600000");
  EXPECT_THAT(events[1].Keys(), ElementsAre("uid", "mission_id", "status_code", "cost_ms", "body_preview"));
  EXPECT_EQ(events[1].Field("status_code"), "200");
  EXPECT_THAT(events[2].Keys(), ElementsAre("uid", "mission_id", "prediction_type", "prediction_definition",
                                            "prediction_start_time", "prediction_end_time", "reason"));
  EXPECT_EQ(events[2].Field("reason"), "prediction_unsupported_time_delta");
  // The non-200 empty answer names its status and preview; the 200 one not.
  EXPECT_THAT(events[5].Keys(), ElementsAre("uid", "mission_id", "status_code", "body_preview"));
  EXPECT_EQ(events[5].Field("status_code"), "422");
  EXPECT_THAT(events[8].Keys(), ElementsAre("uid", "mission_id"));
}

// A 300-character body is cut to its first 240 characters plus "...", the same in the error
// message and in the log preview.
TEST_F(DateNLPExchangeTest, BodyPreviewIsCut) {
  testlog::LogCapture logs;
  fake_.Enqueue(ScriptedAnswer::Text(503, std::string(300, 'x')));
  auto got = Call(exec::CallContext::WithTimeout(std::chrono::seconds(5)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "datenlp returned 503: " + std::string(240, 'x') + "...");
  const auto received = logs.Named("prediction_datenlp_response_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Field("body_preview"), std::string(240, 'x') + "...");
}

// --- Pure pieces ---------------------------------------------------------------

TEST(DateNLPParse, CollectTimesDateTimesFirstWithoutDoubleCounting) {
  // Date-times are collected first; "2025-03-01", which lies inside the first date-time, is not
  // counted again, while the standalone "2025-03-02" is. Non-string values are skipped and nested
  // arrays are still searched.
  auto v = json::Parse(
      R"({"a":"from 2025-03-01 09:30:00 to 2025-03-02, then 2025-03-04 10:00:00","b":[1,true,null,["2025-04-01"]]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_THAT(collectPredictionTimes(*v),
              ElementsAre("2025-03-01 09:30:00", "2025-03-04 10:00:00", "2025-03-02", "2025-04-01"));
  // Numbers, booleans, null, an object holding null and a string without a date all yield nothing.
  auto none = json::Parse(R"([1, 2.5, false, {"x": null}, "no date"])");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(collectPredictionTimes(*none).empty());
}

TEST(DateNLPParse, NormalizeType) {
  // The mapping is case-sensitive ("Point" stays as is), and trimming also removes tabs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"point", "time_point"},
      {" range ", "time_span"},
      {"time_point", "time_point"},
      {"time_span", "time_span"},
      {"time_delta", "time_delta"},
      {"Point", "Point"},
      {"", ""},
      {" holiday\t", "holiday"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePredictionType(in), want) << in;
}

TEST(DateNLPParse, NormalizeResultTimes) {
  // When only blank texts remain, there is no result at all.
  EXPECT_FALSE(normalizePredictionResultTimes("point", "d", {" ", ""}).has_value());
  // The blank text is dropped and one remains, so a blank type becomes time_point with start equal
  // to end, trimmed, and no span.
  auto one = normalizePredictionResultTimes("", "d", {" ", " 2025-03-01 "});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->type, "time_point");
  EXPECT_EQ(one->start, "2025-03-01");
  EXPECT_EQ(one->end, "2025-03-01");
  EXPECT_EQ(one->definition, "d");
  EXPECT_FALSE(one->has_span);
  // Of three texts, only the first and last are used as start and end.
  auto range = normalizePredictionResultTimes("range", "", {"a", "b", "c"});
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->type, "time_span");
  EXPECT_EQ(range->start, "a");
  EXPECT_EQ(range->end, "c");
}

TEST(DateNLPParse, EmptyAnswerSignals) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  // Each status counts only with its own phrase and a non-blank body; the same phrase under 500 or
  // 200 is not the signal.
  const std::vector<Case> cases = {
      {400, R"({"detail":"can not parse the string"})", true},
      {422, R"({"detail":[{"type":"string_too_short"}]})", true},
      {400, "", false},
      {422, "  \n", false},
      {400, "string_too_short", false},
      {422, "can not parse the string", false},
      {500, "can not parse the string", false},
      {200, "can not parse the string", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDateNLPEmptyResponse(c.status, c.body), c.want) << c.status << c.body;
}

// A limit of 0 means no cut. "ab\n  cdef gh" compacts to "ab cdef gh" and is cut to "ab cd...".
// The limit counts characters, not UTF-8 bytes: "明天 下午" is five characters, so 4 cuts it and 5
// leaves it whole.
TEST(DateNLPParse, CompactLogText) {
  EXPECT_EQ(compactLogText("  a\n\n b\t\tc  ", 0), "a b c");
  EXPECT_EQ(compactLogText("ab\n  cdef gh", 5), "ab cd...");
  EXPECT_EQ(compactLogText("明天 下午", 4), "明天 下...");
  EXPECT_EQ(compactLogText("明天 下午", 5), "明天 下午");
  EXPECT_EQ(compactLogText("", 5), "");
}

// The skip is still found after Error::Wrap, while a plain Error whose message merely looks like a
// reason is not taken for a skip.
TEST(DateNLPParse, SkipErrorSurvivesWrapping) {
  const Error skip = PredictionSkipError{"prediction_unsupported_time_delta"}.ToError();
  EXPECT_EQ(skip.message(), "prediction_unsupported_time_delta");
  const Error wrapped = Error::Wrap("outer", skip);
  auto got = PredictionSkipError::From(wrapped);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Reason, "prediction_unsupported_time_delta");
  EXPECT_EQ(got->Error(), "prediction_unsupported_time_delta");
  EXPECT_FALSE(PredictionSkipError::From(Error("prediction_unsupported_x")).has_value());
}

}  // namespace
}  // namespace taskwren::deadlinepredict
