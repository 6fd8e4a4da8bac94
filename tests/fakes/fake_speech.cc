/*
 * Wraps a FakeHttpService bound to the transcription path. SetAnswer replaces the default answer
 * and Enqueue adds a one-off answer. Uploads re-parses the recorded request bodies as multipart
 * forms.
 */
#include "tests/fakes/fake_speech.h"

#include "libs/http/multipart.h"

namespace taskwren::fakes {

FakeSpeechService::FakeSpeechService() {
  http_.SetDefault(std::string(kSpeechTranscriptionsPath), ScriptedAnswer::JSON(R"({"text":"ok"})"));
}

void FakeSpeechService::SetAnswer(ScriptedAnswer answer) {
  http_.SetDefault(std::string(kSpeechTranscriptionsPath), std::move(answer));
}

void FakeSpeechService::Enqueue(ScriptedAnswer answer) {
  http_.Enqueue(std::string(kSpeechTranscriptionsPath), std::move(answer));
}

std::vector<std::vector<ReceivedPart>> FakeSpeechService::Uploads() const {
  std::vector<std::vector<ReceivedPart>> out;
  for (const auto& r : http_.RequestsTo(kSpeechTranscriptionsPath)) {
    // The entry is added before the boundary and body are checked, so every request yields exactly
    // one entry, which is empty when its body is not a parseable form. Index i therefore still
    // matches the i-th request.
    auto& parts = out.emplace_back();
    auto boundary = http::FormDataBoundary(r.Header("Content-Type"));
    if (!boundary) continue;
    auto form = http::ParseMultipart(r.body, *boundary);
    if (!form) continue;
    for (const auto& p : form->parts) {
      // The data is copied into an owned string so the part outlives the request list this loop
      // walks.
      parts.push_back(ReceivedPart{p.name, p.filename, p.content_type, std::string(p.data)});
    }
  }
  return out;
}

}  // namespace taskwren::fakes
