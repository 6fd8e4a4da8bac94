#pragma once
// A fake of the box's speech-to-text service on loopback: it answers
// POST /v1/audio/transcriptions with scripted answers (status, content
// type, body, delay) and keeps the multipart parts of every request it got.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_http.h"

namespace taskwren::fakes {

inline constexpr std::string_view kSpeechTranscriptionsPath = "/v1/audio/transcriptions";

struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

class FakeSpeechService {
 public:
  // Until scripted otherwise: 200 {"text":"ok"}.
  FakeSpeechService();

  std::string BaseURL() const { return http_.BaseURL(); }
  uint16_t Port() const { return http_.Port(); }

  void SetAnswer(ScriptedAnswer answer);  // every request from now on
  void Enqueue(ScriptedAnswer answer);    // the next request only

  // The parts of each request to the endpoint, in arrival and body order; a
  // body that is not a multipart form gives no parts.
  std::vector<std::vector<ReceivedPart>> Uploads() const;
  size_t RequestCount() const { return http_.RequestsTo(kSpeechTranscriptionsPath).size(); }
  FakeHttpService& http() { return http_; }

 private:
  FakeHttpService http_;
};

}  // namespace taskwren::fakes
