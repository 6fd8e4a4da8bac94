/*
 * Tests the speech proxy's pure helpers with tables of inputs and expected outputs, then both
 * routes end to end on an in-process router backed by a fake speech service that records uploads
 * and replays scripted answers. The route tests cover how the form is rebuilt, which uploads are
 * refused before any upstream call, which answers pass through unchanged, failure to reach the
 * service, and the availability probe's status mapping and timeout.
 */
#include "modules/asr/asr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libs/http/client.h"
#include "libs/http/multipart.h"
#include "libs/http/router.h"
#include "tests/fakes/fake_speech.h"

namespace taskwren::asr {
namespace {

using fakes::ReceivedPart;
using fakes::ScriptedAnswer;

// Covers blank input, the path appended after a host or subpath, path cleanup, complete paths
// kept, the query kept, the fragment dropped, and non-URL text joined.
TEST(ResolveTranscriptionsURL, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"http://asr.box", "http://asr.box/v1/audio/transcriptions"},
      {" http://asr.box/ ", "http://asr.box/v1/audio/transcriptions"},
      {"https://asr.box/api/", "https://asr.box/api/v1/audio/transcriptions"},
      {"https://asr.box:9000/api//x/./y/../", "https://asr.box:9000/api/x/v1/audio/transcriptions"},
      {"http://h/v1/audio/transcriptions", "http://h/v1/audio/transcriptions"},
      {"http://h/p/v1/audio/transcriptions?k=v", "http://h/p/v1/audio/transcriptions?k=v"},
      // Trailing slashes after a complete path are dropped, not doubled.
      {"http://h/v1/audio/transcriptions//", "http://h/v1/audio/transcriptions"},
      {"http://h/api?lang=zh#frag", "http://h/api/v1/audio/transcriptions?lang=zh"},
      // Not a URL: plain text joined.
      {"http://h/a b//", "http://h/a b/v1/audio/transcriptions"},
  };
  // Each input is streamed on failure, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(resolveTranscriptionsURL(c.in), c.want) << c.in;
}

// Ports are dropped, and a single-label Host gives no URL. A Host with '@', '/', '?' or brackets
// gives "" rather than a URL naming another host.
TEST(DeriveASRBaseURLFromHost, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"todo.box.example:8443", "https://asr.box.example"},
      {" todo.box.example ", "https://asr.box.example"},
      {"a.b", "https://asr.b"},
      {"localhost", ""},
      {"localhost:8080", ""},
      {"[::1]:8080", ""},
      // Nothing that could move the URL to another host.
      {"x.evil.com@victim.box", ""},
      {"a.b/path", ""},
      {"a.b?x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveASRBaseURLFromHost(c.in), c.want) << c.in;
}

TEST(IsAvailabilityStatusAvailable, Cases) {
  // The edges are checked on both sides: 200 and 499 pass, while 199 and 500 fail; 404 is the one
  // hole in the range.
  for (int s : {200, 204, 401, 403, 405, 422, 499}) EXPECT_TRUE(isAvailabilityStatusAvailable(s)) << s;
  for (int s : {0, 101, 199, 404, 500, 503, 599}) EXPECT_FALSE(isAvailabilityStatusAvailable(s)) << s;
}

// Markers are removed anywhere and inner spaces kept, Unicode spaces are trimmed at the ends, and
// lookalikes that are empty or hold '|' or '>' inside are left alone.
TEST(SanitizeTranscriptionText, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<|zh|><|NEUTRAL|><|Speech|>  你好 世界 ", "你好 世界"},
      {"a <|x|> b", "a  b"},
      {"\u3000<|en|>hi\u00a0", "hi"},
      {"<||> <|a|b|> <|a>b|>", "<||> <|a|b|> <|a>b|>"},
      {"no markers", "no markers"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTranscriptionText(c.in), c.want) << c.in;
}

TEST(SanitizeJSONTranscriptionResponse, OnlyUnderEveryCondition) {
  // The body mixes a marker-bearing text with an integer beyond int64, a decimal with a trailing
  // zero and HTML characters, to show the full re-serialisation.
  const std::string body = R"({"text":" <|zh|>你好 ","z":1,"a":{"n":1.50,"big":12345678901234567890},"h":"<&>"})";
  struct Case {
    int status;
    std::string type, format, body;
    std::optional<std::string> want;
  } cases[] = {
      {200, "application/json", "json", body,
       R"({"a":{"big":12345678901234567000,"n":1.5},"h":"\u003c\u0026\u003e","text":"你好","z":1})"},
      {201, "Application/JSON; charset=utf-8", "", R"({"text":"<|a|>x"})", R"({"text":"x"})"},
      {299, "application/json", "json", R"({"text":"ok"})", R"({"text":"ok"})"},
      {300, "application/json", "json", body, std::nullopt},
      {503, "application/json", "json", body, std::nullopt},
      {200, "text/plain", "json", body, std::nullopt},
      {200, "application/json", "text", body, std::nullopt},
      {200, "application/json", "verbose_json", body, std::nullopt},
      {200, "application/json", "json", "[1,2]", std::nullopt},
      {200, "application/json", "json", "not json", std::nullopt},
      {200, "application/json", "json", R"({"text":5})", std::nullopt},
      {200, "application/json", "json", R"({"other":"<|a|>"})", std::nullopt},
  };
  // Statuses outside 200..299, non-JSON content types, formats other than json, non-object bodies,
  // and a missing or non-string text each leave the body untouched.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeJSONTranscriptionResponse(c.status, c.type, c.format, c.body), c.want)
        << c.status << " " << c.type << " " << c.format << " " << c.body;
  }
}

// The routes on an in-process router, the fake speech service behind them.
class RoutesTest : public ::testing::Test {
 protected:
  // Rebuilds the router so a test can point the routes at another base URL; SetUp mounts the
  // fake's URL.
  void Mount(std::string base_url) {
    router_ = std::make_unique<http::Router>();
    RegisterHttp(router_->Group("/asr"), base_url);
  }
  void SetUp() override { Mount(fake_.BaseURL()); }

  // Posts a multipart form built from the entries to the transcription route, adding its
  // Content-Type after any given headers.
  http::Response Transcribe(const std::vector<http::FormEntry>& entries,
                            std::vector<http::HeaderField> headers = {}) {
    http::MultipartBody mp = http::BuildMultipart(entries);
    http::Request req{.method = "POST", .target = "/asr/transcriptions", .headers = std::move(headers), .body = {}};
    req.headers.push_back({"Content-Type", mp.content_type});
    req.body = std::move(mp.body);
    return router_->Serve(std::move(req));
  }
  http::Response Available(std::vector<http::HeaderField> headers = {}) {
    return router_->Serve(http::Request{.method = "GET", .target = "/asr/available", .headers = std::move(headers), .body = {}});
  }

  // Summarises each received part as name=value, or as name=<filename> for files, so forms compare
  // by order and content.
  static std::vector<std::string> Names(const std::vector<ReceivedPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.name + "=" + (p.filename.empty() ? p.data : "<" + p.filename + ">"));
    return out;
  }

  fakes::FakeSpeechService fake_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(RoutesTest, FormIsRebuiltInOrderWithDefaults) {
  // The audio holds a NUL, a CR LF and a boundary-like "--x" to show the bytes are relayed
  // unaltered; the length 10 keeps the NUL in the string.
  const std::string audio("RIFF\0\r\n--x", 10);
  struct Case {
    std::vector<http::FormEntry> form;
    std::vector<std::string> want;
  } cases[] = {
      {{http::FormEntry::File("file", "dir/sub/voice.wav", audio, "audio/wav")},
       {"file=<voice.wav>", "response_format=json", "enable_punctuation=true"}},
      // Client values trimmed, blanks and unknown fields dropped, order fixed.
      {{http::FormEntry::Field("model", " sensevoice "), http::FormEntry::Field("progress_format", "sse"),
        http::FormEntry::Field("lang", "zh"), http::FormEntry::Field("progress", "  "),
        http::FormEntry::Field("enable_punctuation", " false "), http::FormEntry::Field("response_format", "text"),
        http::FormEntry::File("file", "a.webm", audio)},
       {"file=<a.webm>", "response_format=text", "enable_punctuation=false", "progress_format=sse",
        "model=sensevoice"}},
      {{http::FormEntry::File("file", "a.webm", audio), http::FormEntry::Field("model", "   "),
        http::FormEntry::Field("progress", "1")},
       {"file=<a.webm>", "response_format=json", "enable_punctuation=true", "progress=1"}},
  };
  // n counts uploads, so each case checks that exactly one new upload reached the fake.
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = Transcribe(c.form);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"text":"ok"})");
    auto uploads = fake_.Uploads();
    ASSERT_EQ(uploads.size(), ++n);
    EXPECT_THAT(Names(uploads.back()), ::testing::ElementsAreArray(c.want));
    EXPECT_EQ(uploads.back()[0].data, audio);
    // The rebuilt file part is sent as application/octet-stream even when the client said
    // audio/wav.
    EXPECT_EQ(uploads.back()[0].content_type, "application/octet-stream");
  }
}

TEST_F(RoutesTest, BadUploadsNeverReachTheService) {
  struct Case {
    std::string content_type, body, detail;
  } cases[] = {
      {"application/json", "{}", "missing audio file"},
      {"multipart/form-data; boundary=B", "--B\r\nbroken", "missing audio file"},
      {"", "", "missing audio file"},
  };
  // A JSON body, broken multipart and an empty request all get the same 400 detail.
  for (const auto& c : cases) {
    http::Request req{.method = "POST", .target = "/asr/transcriptions", .headers = {{"Content-Type", c.content_type}}, .body = {}};
    req.body = c.body;
    auto r = router_->Serve(std::move(req));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail":")" + c.detail + "\"}");
  }
  // A value named "file" is no file.
  auto value = Transcribe({http::FormEntry::Field("file", "abc")});
  EXPECT_EQ(value.status, 400);
  EXPECT_EQ(value.body, R"({"detail":"missing audio file"})");
  auto empty = Transcribe({http::FormEntry::File("file", "a.wav", "")});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"detail":"audio file is empty"})");
  // A request count of zero shows that none of the bad uploads caused an upstream call.
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

// A JSON answer is cleaned and re-sorted, with 1.0 rendered as 1. Text and srt answers, an error
// status and a non-string text keep the exact upstream body, status and type.
TEST_F(RoutesTest, AnswersPassThrough) {
  struct Case {
    ScriptedAnswer answer;
    std::string format;
    int status;
    std::string type, body;
  } cases[] = {
      {ScriptedAnswer::JSON(R"({"text":" <|zh|><|HAPPY|> 你好 ","duration":1.0})"), "", 200, "application/json",
       R"({"duration":1,"text":"你好"})"},
      {ScriptedAnswer{200, {{"Content-Type", "text/plain"}}, "<|zh|>你好"}, "text", 200, "text/plain", "<|zh|>你好"},
      {ScriptedAnswer::JSON(R"({"text":"<|zh|>你好"})"), "srt", 200, "application/json", R"({"text":"<|zh|>你好"})"},
      {ScriptedAnswer::JSON(R"({"detail":"busy","text":"<|x|>"})", 503), "", 503, "application/json",
       R"({"detail":"busy","text":"<|x|>"})"},
      {ScriptedAnswer::JSON(R"({"text":["<|x|>"]})"), "", 200, "application/json", R"({"text":["<|x|>"]})"},
  };
  for (const auto& c : cases) {
    // Each case queues one answer, which the fake returns to the next request.
    fake_.Enqueue(c.answer);
    std::vector<http::FormEntry> form{http::FormEntry::File("file", "a.wav", "RIFF")};
    if (!c.format.empty()) form.push_back(http::FormEntry::Field("response_format", c.format));
    auto r = Transcribe(form);
    EXPECT_EQ(r.status, c.status) << c.answer.body;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.answer.body;
    EXPECT_EQ(r.body, c.body);
  }
}

// A loopback port nobody listens on.
std::string RefusingBaseURL() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; closing the
  // socket leaves that port without a listener, so connections are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST_F(RoutesTest, UnreachableService) {
  // Remounting replaces the router; the fake service stays up but is no longer used.
  Mount(RefusingBaseURL());
  auto r = Transcribe({http::FormEntry::File("file", "a.wav", "RIFF")});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"detail":"asr upstream unavailable"})");
  EXPECT_EQ(Available().body, R"({"available":false})");

  // No base URL and a Host of one label: nowhere to go.
  Mount("");
  // A one-label Host derives no base URL, so both routes stop without an upstream call.
  auto none = Transcribe({http::FormEntry::File("file", "a.wav", "RIFF")}, {{"Host", "localhost:8080"}});
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, R"({"detail":"asr upstream unavailable"})");
  EXPECT_EQ(Available({{"Host", "localhost"}}).body, R"({"available":false})");
}

TEST_F(RoutesTest, AvailabilityFollowsTheProbeStatus) {
  struct Case {
    int status;
    bool available;
  } cases[] = {{200, true}, {401, true}, {405, true}, {422, true}, {404, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    fake_.Enqueue(ScriptedAnswer::Text(c.status, "x"));
    auto r = Available();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.available ? R"({"available":true})" : R"({"available":false})") << c.status;
  }
  // The probe is an empty form.
  auto probes = fake_.http().RequestsTo(fakes::kSpeechTranscriptionsPath);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].method, "POST");
  auto boundary = http::FormDataBoundary(probes[0].Header("Content-Type"));
  ASSERT_TRUE(boundary.has_value());
  EXPECT_EQ(probes[0].body, "--" + *boundary + "--\r\n");
}

TEST_F(RoutesTest, SlowProbeIsNotAvailable) {
  // The answer is delayed 5 s, past the 3 s probe timeout, so the probe gives up.
  fake_.Enqueue(ScriptedAnswer{.status = 200, .headers = {}, .body = "{}", .delay = std::chrono::seconds(5)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Available().body, R"({"available":false})");
  const auto took = std::chrono::steady_clock::now() - start;
  // Bounds around 3 s show that the probe's own timeout cut it short, not the 60 s exchange limit
  // or the full delay.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace taskwren::asr
