/*
 * Proxies speech-to-text requests to an upstream transcription service. RegisterHttp builds one
 * shared httpHandler holding the configured URLs and HTTP client and binds both routes to it. Each
 * request resolves its upstream URL from the explicit transcriptions URL, else the base URL, else
 * a name derived from the Host header. The availability route posts an empty form and reports the
 * status as a boolean. The transcription route rebuilds the client's form and relays the answer,
 * stripping inline markers from a successful JSON text.
 */
#include "modules/asr/asr.h"

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <vector>

#include "libs/http/escape.h"
#include "libs/http/multipart.h"
#include "libs/json/json.h"
#include "libs/text/case.h"
#include "libs/text/trim.h"
#include "modules/uploader/uploader.h"

namespace taskwren::asr {
namespace {

const re2::RE2& markerPattern() {
  // Matches "<|", then one or more characters other than '|' and '>', then "|>"; so "<||>" and
  // "<|a|b|>" are left untouched.
  static const re2::RE2 re{R"(<\|[^|>]+\|>)"};
  return re;
}

std::string detailJSON(std::string_view detail) {
  json::Writer w;
  w.BeginObject().Field("detail", detail).EndObject();
  return w.Take();
}

void fail(http::Context& c, int status, std::string_view detail) { c.JSON(status, detailJSON(detail)); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A DNS name or IPv4 address: letters, digits, '-' and '.'. Anything else
// ('@', '/', '?', brackets) could steer the derived URL to another host.
bool isPlainHostName(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Numbers as a decoded float64 would render them.
void numbersToDouble(boost::json::value& v) {
  // Converts integers in place and recurses into arrays and objects, so 12345678901234567890
  // renders as 12345678901234567000, like the double it becomes; all other kinds are left alone.
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) numbersToDouble(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) numbersToDouble(kv.value());
      break;
    default:
      break;
  }
}

// State for one registration, shared by both route lambdas through a shared_ptr so it outlives
// RegisterHttp; after setup it is only read.
struct httpHandler {
  std::string baseURL;
  std::string transcriptionsURL;
  std::shared_ptr<const http::Client> client;

  std::string resolveRequestTranscriptionsURL(const http::Context& c) const {
    // Values made only of blanks count as unset, and an empty result means there is no upstream.
    if (!text::TrimSpace(transcriptionsURL).empty()) return resolveTranscriptionsURL(transcriptionsURL);
    if (!text::TrimSpace(baseURL).empty()) return resolveTranscriptionsURL(baseURL);
    return resolveTranscriptionsURL(deriveASRBaseURLFromHost(c.Header("Host")));
  }

  bool checkAvailability(std::string_view url) const {
    if (text::TrimSpace(url).empty()) return false;
    // The probe is an empty multipart form posted to the real endpoint; any answer from 200 to 499
    // except 404 counts, e.g. 422 for the missing file.
    http::MultipartBody form = http::BuildMultipart({});
    http::ClientRequest req{.method = "POST", .url = std::string(url)};
    req.RawBody(form.content_type, std::move(form.body));
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAvailabilityTimeout);
    auto resp = client->Do(req);
    return resp && isAvailabilityStatusAvailable(resp->status);
  }

  void available(http::Context& c) const {
    const std::string url = resolveRequestTranscriptionsURL(c);
    json::Writer w;
    w.BeginObject().Field("available", checkAvailability(url)).EndObject();
    c.JSON(200, w.Take());
  }

  void transcriptions(http::Context& c) const {
    const std::string url = resolveRequestTranscriptionsURL(c);
    if (text::TrimSpace(url).empty()) return fail(c, 502, "asr upstream unavailable");

    // Not multipart, unparsable, or no file part "file": all the same to
    // the client.
    auto form = http::ParseMultipartForm(c);
    if (!form) return fail(c, 400, "missing audio file");
    auto files = form->Files("file");
    if (files.empty()) return fail(c, 400, "missing audio file");
    const http::FormPart& file = *files.front();
    if (file.data.empty()) return fail(c, 400, "audio file is empty");

    // Gives the trimmed form value, or the fallback when it is missing or blank; e.g. " false "
    // becomes "false" and "  " becomes the fallback.
    auto field = [&](std::string_view name, std::string_view fallback) {
      std::string v(text::TrimSpace(form->Value(name).value_or("")));
      return v.empty() ? std::string(fallback) : v;
    };
    const std::string responseFormat = field("response_format", "json");
    const std::string punctuation = field("enable_punctuation", "true");
    const std::string progress = field("progress", "");
    const std::string progressFormat = field("progress_format", "");
    const std::string model = field("model", "");
    // Entries go out in a fixed order: file, response_format and enable_punctuation, then each
    // optional field only when non-blank; every other client field is dropped.
    std::vector<http::FormEntryView> entries;
    // The audio is relayed from the request body as it lies, not copied.
    entries.push_back(http::FormEntryView::File("file", uploader::BaseName(file.filename), file.data));
    entries.push_back(http::FormEntryView::Field("response_format", responseFormat));
    entries.push_back(http::FormEntryView::Field("enable_punctuation", punctuation));
    if (!progress.empty()) entries.push_back(http::FormEntryView::Field("progress", progress));
    if (!progressFormat.empty()) entries.push_back(http::FormEntryView::Field("progress_format", progressFormat));
    if (!model.empty()) entries.push_back(http::FormEntryView::Field("model", model));

    http::ClientRequest req{.method = "POST", .url = url};
    req.MultipartFormBodyViews(entries);
    auto resp = client->Do(req);
    if (!resp) {
      // A request the client could not build answers 500. A too-large or unreadable response
      // answers 502 with the read message. Anything else, such as a refused connection, answers
      // 502 unavailable.
      const std::string_view kind = resp.error().kind();
      if (kind == http::kClientBadRequest) return fail(c, 500, "failed to create upstream request");
      const bool readFailed = kind == http::kClientTooLarge ||
                              (kind == http::kClientProtocol &&
                               resp.error().message().find("read response") != std::string::npos);
      if (readFailed) return fail(c, 502, "failed to read asr upstream response");
      return fail(c, 502, "asr upstream unavailable");
    }

    const std::string contentType = resp->Header("Content-Type");
    if (auto rewritten = sanitizeJSONTranscriptionResponse(resp->status, contentType, responseFormat, resp->body)) {
      c.Data(resp->status, contentType, std::move(*rewritten));
    } else {
      c.Data(resp->status, contentType, std::move(resp->body));
    }
  }
};

}  // namespace

std::string resolveTranscriptionsURL(std::string_view in) {
  const std::string_view text = text::TrimSpace(in);
  if (text.empty()) return "";
  // Text that is not a URI reference, such as one with a space, is joined as plain text: trailing
  // slashes are dropped, then the path is appended.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::string(trimTrailingSlashes(text)) + std::string(kTranscriptionsPath);
  boost::urls::url u(*parsed);
  // A path already ending in the endpoint counts as complete, also with
  // trailing slashes (which are dropped).
  const std::string path(u.encoded_path());
  const std::string_view bare = trimTrailingSlashes(path);
  if (endsWith(bare, kTranscriptionsPath)) {
    u.set_encoded_path(bare);
  } else {
    // CleanPath collapses double slashes and "." and ".." segments, e.g. "/api//x/./y/../" becomes
    // "/api/x/v1/audio/transcriptions"; the query is kept.
    u.set_encoded_path(http::CleanPath(std::string(bare) + "/" + std::string(kTranscriptionsPath)));
  }
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string deriveASRBaseURLFromHost(std::string_view in) {
  std::string_view host = text::TrimSpace(in);
  if (host.empty()) return "";
  // The port is cut at the first ':', so a bracketed IPv6 Host keeps only "[" and is then
  // rejected.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (!isPlainHostName(host)) return "";
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos) return "";
  return "https://" + std::string(kASRHostLabel) + "." + std::string(host.substr(dot + 1));
}

bool isAvailabilityStatusAvailable(int status) { return status != 404 && status >= 200 && status <= 499; }

std::string sanitizeTranscriptionText(std::string_view in) {
  std::string out(in);
  re2::RE2::GlobalReplace(&out, markerPattern(), "");
  // Markers are removed before trimming, so spaces next to a marker inside the text stay, e.g. "a
  // <|x|> b" gives "a  b"; trimming also drops Unicode spaces such as U+3000.
  return std::string(text::TrimSpace(out));
}

std::optional<std::string> sanitizeJSONTranscriptionResponse(int status, std::string_view content_type,
                                                             std::string_view format, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  const std::string type = text::AsciiLower(content_type);
  if (type.find("application/json") == std::string::npos) return std::nullopt;
  if (!format.empty() && format != "json") return std::nullopt;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto* text = parsed->get_object().if_contains("text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  *text = sanitizeTranscriptionText(std::string_view(text->get_string()));
  numbersToDouble(*parsed);
  json::Writer w(body.size() + 16);
  w.JsonValue(*parsed, /*sort_keys=*/true);
  auto out = w.Finish();
  if (!out) return std::nullopt;
  return std::move(*out);
}

void RegisterHttp(http::RouterGroup& group, std::string_view base_url, Options options) {
  auto h = std::make_shared<httpHandler>();
  h->baseURL = std::string(text::TrimSpace(base_url));
  h->transcriptionsURL = std::move(options.transcriptions_url);
  // Without a caller's client, one is made with the 60 s exchange limit; the probe sets its own 3
  // s timeout per request.
  h->client = options.client ? std::move(options.client)
                             : std::make_shared<const http::Client>(http::ClientOptions{
                                   .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeTimeout)});
  group.GET("/available", [h](http::Context& c) { h->available(c); });
  // Bodies over the limit answer 413 before the handler runs, so no upstream call is made.
  group.POST("/transcriptions", [h](http::Context& c) { h->transcriptions(c); })
      .BodyLimit(options.max_audio_body_bytes);
}

}  // namespace taskwren::asr
