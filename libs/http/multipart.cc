/*
 * Parses media-type header values with their parameters and multipart/form-data bodies into parts.
 * ParseMediaType checks the type token, reads ";name=value" parameters (quoted or bare) and lets
 * decoded "name*" extended values replace plain ones. ParseMultipartForm gets the boundary from
 * Content-Type through FormDataBoundary, and ParseMultipart checks it before BodyParser walks the
 * body: it finds each delimiter with a Boyer-Moore-Horspool search, reads the part's headers up to
 * the blank line and takes the data up to the next delimiter. Describe then fills name, file name
 * and type from the part's headers.
 */
#include "libs/http/multipart.h"

#include <algorithm>
#include <functional>

#include "libs/http/escape.h"
#include "libs/text/trim.h"

namespace taskwren::http {
namespace {

// Each error carries one of the kMultipart codes, so callers can tell malformed input from an
// exceeded limit.
Error ParseError(std::string message) { return Error(std::move(message), std::string(kMultipartError)); }
Error TooLarge(std::string message) { return Error(std::move(message), std::string(kMultipartTooLarge)); }

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

using text::TrimASCIISpace;

// The MIME tspecials; these cannot appear in a token.
bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=':
      return true;
  }
  return false;
}

// Visible ASCII other than tspecials; space, control bytes, DEL and non-ASCII bytes all end a
// token.
bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}


size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// "type" or "type/subtype", both tokens.
bool ValidType(std::string_view t) {
  // "text" and "multipart/form-data" pass; "text/" and "a/b/c" fail, the latter because '/' is not
  // a token character.
  size_t n = TokenLength(t);
  if (n == 0) return false;
  if (n == t.size()) return true;
  if (t[n] != '/') return false;
  std::string_view sub = t.substr(n + 1);
  return !sub.empty() && TokenLength(sub) == sub.size();
}

// A quoted string at the start of s (s[0] == '"'); advances s past it. A
// backslash escapes only a special character, so a Windows path sent
// unescaped keeps its backslashes.
std::optional<std::string> ConsumeQuoted(std::string_view& s) {
  // Starts at 1 to skip the opening quote. In "C:\dir" the backslash is kept because 'd' is not
  // special, while \" yields a quote; a missing closing quote or a CR or LF fails.
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// An unquoted value: everything up to the next ';', trimmed. Clients do
// send names with spaces unquoted; control characters are refused.
std::optional<std::string> ConsumeBare(std::string_view& s) {
  // Without a ';' end is npos and the whole rest is taken.
  size_t end = s.find(';');
  std::string_view v = TrimASCIISpace(s.substr(0, end));
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    // A stray '"' in a bare value is refused, so a half-quoted value fails rather than being read
    // loosely.
    if (u < 0x20 || u == 0x7f || c == '"') return std::nullopt;
  }
  return std::string(v);
}

// charset'language'percent-encoded (RFC 2231 / 5987).
std::optional<std::string> DecodeExtended(std::string_view v) {
  // Charset before the first quote, language between the two (ignored), encoded value after the
  // second.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = text::AsciiLower(v.substr(0, q1));
  // Other charsets, like any decode failure, give nullopt, and ParseMediaType then drops the
  // parameter without an error.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto decoded = PathUnescape(v.substr(q2 + 1));
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view type = TrimASCIISpace(value.substr(0, semi));
  if (!ValidType(type)) return std::unexpected(ParseError("mime: invalid media type"));
  mt.type = text::AsciiLower(type);
  // rest keeps its leading ';' so the loop below sees the separator.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  std::map<std::string, std::string> extended;
  while (true) {
    rest = TrimASCIISpace(rest);
    if (rest.empty()) break;
    // After a value only ';' may follow, so `a="b" c` fails.
    if (rest.front() != ';') return std::unexpected(ParseError("mime: invalid media parameter"));
    rest.remove_prefix(1);
    rest = TrimASCIISpace(rest);
    if (rest.empty()) break;  // a trailing ';'
    size_t n = TokenLength(rest);
    if (n == 0) return std::unexpected(ParseError("mime: invalid media parameter"));
    std::string name = text::AsciiLower(rest.substr(0, n));
    rest.remove_prefix(n);
    rest = TrimASCIISpace(rest);
    if (rest.empty() || rest.front() != '=') return std::unexpected(ParseError("mime: invalid media parameter"));
    rest.remove_prefix(1);
    rest = TrimASCIISpace(rest);
    std::optional<std::string> v = !rest.empty() && rest.front() == '"' ? ConsumeQuoted(rest) : ConsumeBare(rest);
    if (!v) return std::unexpected(ParseError("mime: invalid media parameter"));
    // Names ending in '*' (longer than the star alone) go to extended keyed with the star; a
    // duplicate within either map fails, while "name" and "name*" may both appear.
    auto& into = name.size() > 1 && name.back() == '*' ? extended : mt.params;
    if (!into.emplace(name, std::move(*v)).second) {
      return std::unexpected(ParseError("mime: duplicate parameter name"));
    }
  }
  // Runs after all parameters are read, so a decoded extended value replaces the plain one
  // whatever their order; one that fails to decode leaves the plain value.
  for (auto& [name, raw] : extended) {
    if (auto decoded = DecodeExtended(raw)) {
      mt.params[name.substr(0, name.size() - 1)] = std::move(*decoded);
    }
  }
  return mt;
}

Result<std::string> FormDataBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  // Any media-type parse failure is reported as not multipart rather than as the parse error.
  if (!mt || mt->type != "multipart/form-data") return std::unexpected(ParseError(std::string(kErrNotMultipart)));
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) {
    return std::unexpected(ParseError(std::string(kErrNoBoundary)));
  }
  return it->second;
}

// Case-insensitive, first match; an absent header and an empty one both give "".
std::string FormPart::Header(std::string_view header) const {
  for (const auto& h : headers) {
    if (EqualsFold(h.name, header)) return h.value;
  }
  return "";
}

// Pointers into parts, valid only while the form and its parts vector are unchanged.
std::vector<const FormPart*> MultipartForm::Files(std::string_view field) const {
  std::vector<const FormPart*> out;
  for (const auto& p : parts) {
    if (p.IsFile() && p.name == field) out.push_back(&p);
  }
  return out;
}

// The first non-file part with that name; later duplicates are not seen.
std::optional<std::string_view> MultipartForm::Value(std::string_view field) const {
  for (const auto& p : parts) {
    if (!p.IsFile() && p.name == field) return p.data;
  }
  return std::nullopt;
}

namespace {

class BodyParser {
 public:
  // searcher_ keeps iterators into dash_, which is why dash_ is declared before it; limits_ is a
  // reference, so the limits must outlive the parser.
  BodyParser(std::string_view body, std::string_view boundary, const MultipartLimits& limits)
      : body_(body), dash_("--" + std::string(boundary)), limits_(limits),
        searcher_(dash_.begin(), dash_.end()) {}

  Result<MultipartForm> Run() {
    MultipartForm form;
    // The first delimiter: at the very start or at the start of a line.
    std::optional<size_t> at = FindDelimiter(0, /*at_from=*/true);
    if (!at) return std::unexpected(ParseError("multipart: no boundary delimiter in body"));
    while (true) {
      size_t p = *at + dash_.size();
      // "--" right after the boundary closes the body, even when no part came before.
      if (body_.substr(p, 2) == "--") return form;  // closing delimiter; the epilogue is ignored
      p = SkipLineEnd(p);
      // Checked before each new part, so max_parts parts are accepted and the next one fails.
      if (form.parts.size() >= limits_.max_parts) return std::unexpected(TooLarge("multipart: too many parts"));
      FormPart part;
      auto data_start = ReadHeaders(p, part);
      if (!data_start) return std::unexpected(data_start.error());
      // The part's data may be empty with the delimiter right after the
      // blank line.
      at = FindDelimiter(*data_start, /*at_from=*/true);
      if (!at) return std::unexpected(ParseError("multipart: unexpected end of body"));
      size_t end = *at;
      // The line end before the delimiter belongs to it, not the data: "abc\r\n--B" yields "abc",
      // and a lone "\n" is removed too.
      if (end > *data_start && body_[end - 1] == '\n') {
        --end;
        if (end > *data_start && body_[end - 1] == '\r') --end;
      }
      if (end - *data_start > limits_.max_part_bytes) return std::unexpected(TooLarge("multipart: part too large"));
      part.data = body_.substr(*data_start, end - *data_start);
      Describe(part);
      form.parts.push_back(std::move(part));
    }
  }

 private:
  // Whether a delimiter starting at i is followed by "--" or by optional
  // padding and a line end (or the end of the body after "--").
  bool DelimiterEnds(size_t i) const {
    // "--" right after means closing; otherwise spaces and tabs may pad before LF or CRLF. A
    // delimiter with nothing after it at the end of the body does not count.
    size_t p = i + dash_.size();
    if (body_.substr(p, 2) == "--") return true;
    while (p < body_.size() && IsSpace(body_[p])) ++p;
    if (p < body_.size() && body_[p] == '\n') return true;
    return p + 1 < body_.size() && body_[p] == '\r' && body_[p + 1] == '\n';
  }

  // The next "--boundary" at the start of a line (or exactly at `from` when
  // at_from) that ends as a delimiter does.
  std::optional<size_t> FindDelimiter(size_t from, bool at_from) const {
    auto it = body_.begin() + static_cast<std::ptrdiff_t>(from);
    while (true) {
      it = std::search(it, body_.end(), searcher_);
      if (it == body_.end()) return std::nullopt;
      size_t i = static_cast<size_t>(it - body_.begin());
      // Boundary text in the middle of a line is skipped; the search resumes one byte after the
      // match.
      bool line_start = i == 0 || body_[i - 1] == '\n' || (at_from && i == from);
      if (line_start && DelimiterEnds(i)) return i;
      ++it;
    }
  }

  size_t SkipLineEnd(size_t p) const {
    while (p < body_.size() && IsSpace(body_[p])) ++p;
    if (p < body_.size() && body_[p] == '\r') ++p;
    if (p < body_.size() && body_[p] == '\n') ++p;
    return p;
  }

  // Header lines up to the blank line; gives where the data starts.
  Result<size_t> ReadHeaders(size_t p, FormPart& part) const {
    const size_t start = p;
    while (true) {
      size_t used = p - start;
      if (used > limits_.max_header_bytes) return std::unexpected(TooLarge("multipart: part header too large"));
      // Searches only the bytes still allowed plus 2 for the line end: with limit 100 and 90 used,
      // at most 12 bytes.
      size_t window = std::min(body_.size() - p, limits_.max_header_bytes - used + 2);
      size_t nl = body_.substr(p, window).find('\n');
      if (nl == std::string_view::npos) {
        // No newline while more body remains means the headers exceed the limit; no newline
        // because the body ended means it was cut short.
        if (window < body_.size() - p) return std::unexpected(TooLarge("multipart: part header too large"));
        return std::unexpected(ParseError("multipart: unexpected end of body"));
      }
      std::string_view line = body_.substr(p, nl);
      p += nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return p;
      // A line starting with space or tab continues the previous header, joined with one space; as
      // the first line it is an error.
      if (IsSpace(line.front())) {  // an obsolete folded continuation
        if (part.headers.empty()) return std::unexpected(ParseError("multipart: malformed MIME header line"));
        std::string_view more = TrimASCIISpace(line);
        if (!more.empty()) part.headers.back().value.append(" ").append(more);
        continue;
      }
      size_t colon = line.find(':');
      // The name must be nonempty and all token characters.
      if (colon == std::string_view::npos || colon == 0 || TokenLength(line.substr(0, colon)) != colon) {
        return std::unexpected(ParseError("multipart: malformed MIME header line"));
      }
      part.headers.push_back(
          HeaderField{CanonicalHeaderKey(line.substr(0, colon)), std::string(TrimASCIISpace(line.substr(colon + 1)))});
    }
  }

  // Name, file name and type from the headers. A Content-Disposition that
  // does not parse leaves the part unnamed, so forms skip it.
  static void Describe(FormPart& part) {
    part.content_type = part.Header("Content-Type");
    std::string disposition = part.Header("Content-Disposition");
    if (disposition.empty()) return;
    auto mt = ParseMediaType(disposition);
    // Only a "form-data" disposition gives a name; any other leaves the part unnamed, like a parse
    // failure.
    if (!mt || mt->type != "form-data") return;
    if (auto it = mt->params.find("name"); it != mt->params.end()) part.name = it->second;
    if (auto it = mt->params.find("filename"); it != mt->params.end()) part.filename = it->second;
  }

  std::string_view body_;
  std::string dash_;
  const MultipartLimits& limits_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
};

}  // namespace

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits) {
  // The boundary must be 1 to 200 bytes with no control bytes or DEL.
  if (boundary.empty() || boundary.size() > 200) return std::unexpected(ParseError("multipart: invalid boundary"));
  for (char c : boundary) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::unexpected(ParseError("multipart: invalid boundary"));
  }
  return BodyParser(body, boundary, limits).Run();
}

Result<MultipartForm> ParseMultipartForm(const Context& c, const MultipartLimits& limits) {
  auto boundary = FormDataBoundary(c.Header("Content-Type"));
  if (!boundary) return std::unexpected(boundary.error());
  return ParseMultipart(c.Body(), *boundary, limits);
}

}  // namespace taskwren::http
