// The speech-to-text proxy against the real binary and a fake speech service.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/fakes/fake_speech.h"

namespace taskwren::e2e {
namespace {

using fakes::ScriptedAnswer;
using ::testing::ElementsAre;

// The multipart delimiter. The test audio carries dashes and part of this text without forming a
// full delimiter line.
constexpr const char* kBoundary = "----e2eSpeechBoundary";
// 1 << 20 = 1048576 bytes, handed to the server as ASR_MAX_AUDIO_BYTES.
constexpr size_t kCap = 1 << 20;

struct Part {
  std::string name, filename, data;
};

// A part with a filename gets an audio/webm Content-Type, and the body ends with the closing "--"
// delimiter.
Request Transcription(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: audio/webm";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  Request req;
  req.method = "POST";
  req.target = "/asr/transcriptions";
  req.headers = {{"X-Zt-User-Id", "u1"}, {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
  req.body = std::move(body);
  return req;
}

// Form fields read "name=value", file parts "name=<filename>".
std::vector<std::string> Names(const std::vector<fakes::ReceivedPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name + "=" + (p.filename.empty() ? p.data : "<" + p.filename + ">"));
  return out;
}

class SpeechE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    // The fake's base URL is given with a trailing slash; SpeechE2ERefused passes one without.
    o.env = {{"ASR_URL", fake_.BaseURL() + "/"}, {"ASR_MAX_AUDIO_BYTES", std::to_string(kCap)}};
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
  }
  Response Send(const Request& req) { return e2e::Send(server_->port(), req); }

  fakes::FakeSpeechService fake_;
  std::unique_ptr<Server> server_;
};

TEST_F(SpeechE2E, RelaysTheUploadAndCleansTheText) {
  // The explicit length of 20 keeps the NUL byte and ends the data at "----e2eSpee": CR LF and
  // dashes, then text short of the boundary.
  const std::string audio("\x1a\x45\xdf\xa3\0\r\n--" "----e2eSpeech", 20);
  // The relayed answer trims the spaces, drops the <|...|> tags and writes language before text.
  fake_.Enqueue(ScriptedAnswer::JSON(R"({"text":" <|zh|><|NEUTRAL|><|Speech|> 明天 开会 ","language":"zh"})"));
  auto r = Send(Transcription({{"lang", "", "zh"}, {"file", "rec/voice.webm", audio}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"language":"zh","text":"明天 开会"})");
  auto uploads = fake_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Only the file's base name is forwarded, and the client's lang field is not. response_format
  // defaults to json, and enable_punctuation is true.
  EXPECT_THAT(Names(uploads[0]), ElementsAre("file=<voice.webm>", "response_format=json", "enable_punctuation=true"));
  EXPECT_EQ(uploads[0][0].data, audio);

  // Other formats and error statuses come back as the service sent them.
  fake_.Enqueue(ScriptedAnswer{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "<|zh|>明天开会"});
  auto text = Send(Transcription({{"file", "a.webm", audio}, {"response_format", "", " text "}}));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "<|zh|>明天开会");
  // An error status and its body are relayed as they came, without cleaning.
  fake_.Enqueue(ScriptedAnswer::JSON(R"({"text":"<|zh|>x"})", 503));
  auto busy = Send(Transcription({{"file", "a.webm", audio}}));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"text":"<|zh|>x"})");
  uploads = fake_.Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_THAT(Names(uploads[1]), ElementsAre("file=<a.webm>", "response_format=text", "enable_punctuation=true"));
}

// A file under the wrong field name, a field without a filename, or an empty file all answer 400
// and are never relayed.
TEST_F(SpeechE2E, BadUploadsStayHere) {
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string body;
  } cases[] = {
      {{{"audio", "a.webm", "abc"}}, 400, R"({"detail":"missing audio file"})"},
      {{{"file", "", "not a file"}}, 400, R"({"detail":"missing audio file"})"},
      {{{"file", "a.webm", ""}}, 400, R"({"detail":"audio file is empty"})"},
  };
  for (const auto& c : cases) {
    auto r = Send(Transcription(c.parts));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
  }
  // Over the configured cap: refused before anything is read or relayed.
  auto big = Send(Transcription({{"file", "a.webm", std::string(kCap + 1, 'x')}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(SpeechE2E, AvailabilityProbe) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {{405, R"({"available":true})"}, {200, R"({"available":true})"}, {404, R"({"available":false})"},
               {502, R"({"available":false})"}};
  // The server itself always answers 200. Upstream 200 and 405 count as available; 404 and 502 do
  // not.
  for (const auto& c : cases) {
    fake_.Enqueue(ScriptedAnswer::Text(c.status, "x"));
    auto r = server_->Get("/asr/available", {{"X-Zt-User-Id", "u1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want) << c.status;
  }
}

// A server given a port with no listener reports the service unavailable and answers uploads with
// 502.
TEST(SpeechE2ERefused, NothingListening) {
  ServerOptions o;
  o.env = {{"ASR_URL", "http://127.0.0.1:" + std::to_string(FreePort())}};
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  auto r = s.Get("/asr/available");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"available":false})");
  auto t = e2e::Send(s.port(), Transcription({{"file", "a.webm", "abc"}}));
  EXPECT_EQ(t.status, 502);
  EXPECT_EQ(t.body, R"({"detail":"asr upstream unavailable"})");
}

}  // namespace
}  // namespace taskwren::e2e
