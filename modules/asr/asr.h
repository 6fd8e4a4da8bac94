#pragma once
// The speech-to-text proxy: GET "/available" probes the box's speech
// service, POST "/transcriptions" re-sends the client's audio upload as a
// fresh multipart form with fixed defaults and hands the answer back, with
// the service's inline markers removed from the text of a JSON answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/http/client.h"
#include "libs/http/router.h"

namespace taskwren::asr {

inline constexpr std::string_view kTranscriptionsPath = "/v1/audio/transcriptions";
// The speech service's host label under the box domain.
inline constexpr std::string_view kASRHostLabel = "asr";
inline constexpr std::chrono::seconds kExchangeTimeout{60};
inline constexpr std::chrono::seconds kAvailabilityTimeout{3};
// Largest transcription request body; larger ones answer 413 before any
// upstream call.
inline constexpr size_t kDefaultMaxAudioBodyBytes = size_t{64} << 20;

struct Options {
  // An explicit transcription URL, used before the base URL.
  std::string transcriptions_url;
  // null: one client with a 60 s limit per exchange.
  std::shared_ptr<const http::Client> client;
  size_t max_audio_body_bytes = kDefaultMaxAudioBodyBytes;
};

// Registers GET "/available" and POST "/transcriptions" on the group. The
// base URL is trimmed; empty, the URL is derived from each request's Host.
void RegisterHttp(http::RouterGroup& group, std::string_view base_url, Options options = {});

// --- Building blocks (shared with the tests) -----------------------------

// The transcription endpoint for a base URL (see asr.cc).
std::string resolveTranscriptionsURL(std::string_view text);
// "https://asr." and the Host's labels after the first, port dropped; ""
// for fewer than two labels or a Host that is not a plain name.
std::string deriveASRBaseURLFromHost(std::string_view host);
// 200..499 except 404.
bool isAvailabilityStatusAvailable(int status);
// Markers "<|...|>" removed, then white space trimmed at both ends.
std::string sanitizeTranscriptionText(std::string_view text);
// The body with its "text" sanitised, when the answer is a 2xx JSON object
// of the "json" format whose "text" is a string; else nullopt (send the
// body as it came).
std::optional<std::string> sanitizeJSONTranscriptionResponse(int status, std::string_view content_type,
                                                             std::string_view format, std::string_view body);

}  // namespace taskwren::asr
