/*
 * Implements the per-request Context: request headers, query pairs parsed on first use, cookies,
 * path params and the client IP, plus a response built under the rule that the first render fixes
 * status and headers. detail::ContextAccess::Reset clears every field and SetRequest fills the
 * request views, so one Context can serve request after request. Handlers run through Next, which
 * walks the shared chain by index_. Abort pushes index_ past the chain so the loop stops. Once
 * written_ is set, Status and header changes are ignored, while later renders still append body
 * bytes.
 */
#include "libs/http/context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include "libs/http/escape.h"
#include "libs/http/internal.h"
#include "libs/http/status.h"
#include "libs/text/html.h"
#include "libs/text/trim.h"

namespace taskwren::http {
namespace {

bool IsCookieNameValid(std::string_view name) { return IsToken(name); }

bool IsCookieValueByte(unsigned char c) {
  // Printable ASCII minus quote, semicolon and backslash; space and comma are accepted.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Strips one pair of surrounding quotes; false when a byte is not allowed.
bool ParseCookieValue(std::string_view& v) {
  // The size check keeps a lone '"' from being stripped to nothing; it then fails the byte test,
  // since '"' is rejected.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!IsCookieValueByte(c)) return false;
  }
  return true;
}

// Parses an IP text; fills the canonical form. IPv4-mapped IPv6 addresses
// print as IPv4.
bool ParseIP(std::string_view s, std::string* canonical) {
  // The bound leaves room in buf for the NUL terminator that inet_pton needs.
  if (s.empty() || s.size() >= 64) return false;
  char buf[64];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, buf, addr) == 1) {
    if (canonical) *canonical = inet_ntop(AF_INET, addr, out, sizeof out);
    return true;
  }
  if (inet_pton(AF_INET6, buf, addr) == 1) {
    if (canonical) {
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(kMapped, kMapped + 12, addr)) {
        *canonical = inet_ntop(AF_INET, addr + 12, out, sizeof out);
      } else {
        *canonical = inet_ntop(AF_INET6, addr, out, sizeof out);
      }
    }
    return true;
  }
  return false;
}

// The host part of "host:port" / "[host]:port"; false when malformed.
bool SplitHost(std::string_view hostport, std::string_view* host) {
  if (hostport.empty()) return false;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    // Requires "]:" right after the address, so "[::1]" without a port is rejected.
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    *host = hostport.substr(1, end - 1);
    return true;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || hostport.find(':') != colon) return false;
  *host = hostport.substr(0, colon);
  return true;
}

// A forwarding header's client: the first entry when every entry is an IP.
bool ForwardedClient(std::string_view header, std::string* ip) {
  if (header.empty()) return false;
  std::string_view first;
  while (true) {
    size_t comma = header.find(',');
    std::string_view item = text::TrimASCIISpace(header.substr(0, comma));
    // One bad entry rejects the whole header, including the empty entries of "a,,b" or a trailing
    // comma.
    if (!ParseIP(item, nullptr)) return false;
    // A null data() marks "not yet set"; a parsed item is never empty, so its data is never null.
    if (first.data() == nullptr) first = item;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  *ip = std::string(first);
  return true;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Only bytes 0x80 and above become lowercase %XX (0xC3 becomes "%c3"); ASCII, spaces included,
    // passes through.
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool HasSchemeOrHost(std::string_view u) {
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    // Digits, '+', '-' and '.' count only after the first letter, so "http:x" has a scheme and
    // "1http:x" does not.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return true;
    break;
  }
  // "//host/x" names a host, but "///x" is treated as a path.
  return u.starts_with("//") && !u.starts_with("///");
}

}  // namespace

Context::Context() = default;
Context::~Context() = default;

std::string_view Context::FullPath() const {
  // route_ stays null until a route matches.
  return route_ ? std::string_view(route_->pattern) : std::string_view();
}

std::string Context::Header(std::string_view name) const {
  for (const auto& [k, v] : req_headers_) {
    // Linear scan in received order; the first match wins.
    if (EqualsFold(k, name)) return std::string(v);
  }
  return {};
}

std::vector<std::string> Context::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : req_headers_) {
    if (EqualsFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Context::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : req_headers_) {
    if (EqualsFold(k, name)) return true;
  }
  return false;
}

void Context::ParseQuery() const {
  // The result is cached in mutable fields, so a const accessor can fill them; Reset clears the
  // flag for the next request.
  if (query_parsed_) return;
  query_parsed_ = true;
  std::string_view q = raw_query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs from "a=1&&b=2" are skipped, and a pair holding ';' is dropped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    // A key without '=' gets an empty value: "flag" gives ("flag", "").
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    query_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string Context::Query(std::string_view key) const { return QueryOpt(key).value_or(""); }

std::optional<std::string> Context::QueryOpt(std::string_view key) const {
  ParseQuery();
  for (const auto& [k, v] : query_) {
    // The first occurrence wins: for "a=1&a=2", QueryOpt gives "1" and QueryArray gives both.
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  ParseQuery();
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const auto& [k, line] : req_headers_) {
    // Every Cookie header line is searched, in order.
    if (!EqualsFold(k, "Cookie")) continue;
    std::string_view rest = text::TrimASCIISpace(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = text::TrimASCIISpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = text::TrimASCIISpace(part.substr(0, eq));
      // Names must match exactly, case included.
      if (!IsCookieNameValid(n) || n != name) continue;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // A value with forbidden bytes skips only this pair; the search goes on to later pairs of
      // the same name.
      if (!ParseCookieValue(v)) continue;
      // A cookie that is found but fails to unescape gives "" rather than nullopt.
      return QueryUnescape(v).value_or("");
    }
  }
  return std::nullopt;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return std::string(v);
  }
  return {};
}

std::string Context::ClientIP() const {
  std::string_view host;
  std::string remote;
  // If the peer address does not parse (an empty one on a Unix socket), the result is "" even when
  // forwarding headers are present.
  if (!SplitHost(text::TrimASCIISpace(remote_addr_), &host) || !ParseIP(host, &remote)) return {};
  if (trust_forwarded_) {
    std::string ip;
    // X-Real-IP is used only when X-Forwarded-For is absent or invalid; Header reads only the
    // first header of each name.
    for (std::string_view h : {"X-Forwarded-For", "X-Real-IP"}) {
      if (ForwardedClient(Header(h), &ip)) return ip;
    }
  }
  return remote;
}

void Context::Set(std::string key, std::any value) {
  // An existing key is replaced in place; a new key is appended.
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : keys_) {
    // The pointer lasts until a Set that adds a key (the vector may reallocate) or until Reset.
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- response

void Context::Status(int status) {
  // Zero and negative codes are ignored, as is any change after the response is written.
  if (status > 0 && !written_) status_ = status;
}

void Context::SetContentTypeIfAbsent(std::string_view content_type) {
  if (written_) return;
  for (const auto& h : resp_headers_) {
    // An existing Content-Type in any letter case wins.
    if (EqualsFold(h.name, "Content-Type")) return;
  }
  resp_headers_.push_back({"Content-Type", std::string(content_type)});
}

void Context::Render(int status, std::string_view content_type, std::string_view body) {
  Status(status);
  SetContentTypeIfAbsent(content_type);
  // Set after Status and the header, so this first render's values take effect and later ones
  // cannot change them.
  written_ = true;
  // Checks the status passed in, not status_; the body is dropped when that status forbids one or
  // a file body is set.
  if (BodyAllowedForStatus(status) && !file_) resp_body_.append(body);
}

void Context::JSON(int status, std::string_view json) { Render(status, kMimeJSON, json); }
void Context::String(int status, std::string_view text) { Render(status, kMimePlainUTF8, text); }

void Context::Data(int status, std::string_view content_type, std::string body) {
  // When nothing is written yet, the body is moved in instead of copied; otherwise Render appends
  // a copy.
  if (!written_ && resp_body_.empty() && !file_ && BodyAllowedForStatus(status)) {
    Status(status);
    SetContentTypeIfAbsent(content_type);
    written_ = true;
    resp_body_ = std::move(body);
    return;
  }
  Render(status, content_type, body);
}

void Context::File(int status, std::string_view content_type, FileBody file) {
  // A File call after any write is ignored entirely; clearing the body leaves only the file to
  // send.
  if (written_) return;
  Status(status);
  SetContentTypeIfAbsent(content_type);
  written_ = true;
  resp_body_.clear();
  file_ = std::move(file);
}

void Context::Redirect(int status, std::string_view location) {
  // 201 is accepted besides 300..308.
  if ((status < 300 || status > 308) && status != 201) {
    throw std::logic_error("Cannot redirect with status code " + std::to_string(status));
  }
  detail::WriteRedirect(*this, std::string(location), status);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (written_) return;
  // Removes every header of that name, in any case, before adding the one value.
  DelHeader(name);
  resp_headers_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  if (written_) return;
  resp_headers_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Context::DelHeader(std::string_view name) {
  if (written_) return;
  std::erase_if(resp_headers_, [&](const HeaderField& h) { return EqualsFold(h.name, name); });
}

std::string Context::ResponseHeader(std::string_view name) const {
  for (const auto& h : resp_headers_) {
    if (EqualsFold(h.name, name)) return h.value;
  }
  return {};
}

void Context::SetCookie(std::string_view name, std::string_view value, int max_age,
                        std::string_view path, std::string_view domain, bool secure,
                        bool http_only) {
  // An invalid name adds no header at all.
  if (!IsCookieNameValid(name)) return;
  std::string c(name);
  c += '=';
  c += QueryEscape(value);  // only cookie-safe bytes remain, no quoting needed
  if (path.empty()) path = "/";
  c += "; Path=";
  for (unsigned char ch : path) {
    // Control bytes, non-ASCII bytes and ';' are dropped, so the path cannot start another
    // attribute.
    if (ch >= 0x20 && ch < 0x7f && ch != ';') c.push_back(static_cast<char>(ch));
  }
  if (!domain.empty()) {
    // One leading dot is removed: ".a.b" becomes "Domain=a.b".
    if (domain.front() == '.') domain.remove_prefix(1);
    c += "; Domain=";
    c += domain;
  }
  // Zero omits Max-Age; a negative value sends "Max-Age=0".
  if (max_age > 0) {
    c += "; Max-Age=";
    c += std::to_string(max_age);
  } else if (max_age < 0) {
    c += "; Max-Age=0";
  }
  if (http_only) c += "; HttpOnly";
  if (secure) c += "; Secure";
  AddHeader("Set-Cookie", c);
}

// ---- chain

void Context::Next() {
  // index_ starts at -1, so the first Next runs handler 0. Because index_ is shared, handlers run
  // by a nested Next are not run again by the outer loop.
  ++index_;
  if (!chain_) return;
  const auto n = static_cast<std::ptrdiff_t>(chain_->size());
  // After Abort, index_ is at or above kAbortIndex and the loop exits; the increment keeps
  // IsAborted true.
  while (index_ < n) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int status) {
  Status(status);
  // Marked written with no body, so later renders cannot change the status.
  written_ = true;
  Abort();
}

void Context::AbortWithStatusJSON(int status, std::string_view json) {
  // Abort moves only the index, so JSON still renders as usual.
  Abort();
  JSON(status, json);
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

// ---- internal access

namespace detail {

void ContextAccess::Reset(Context& c) {
  // Clearing the views keeps them from pointing into the previous request's buffers.
  c.method_ = c.target_ = c.raw_path_ = c.raw_query_ = c.path_ = {};
  c.path_buf_.clear();
  c.req_headers_.clear();
  c.body_.clear();
  c.remote_addr_.clear();
  c.trust_forwarded_ = true;
  c.route_ = nullptr;
  c.params_.clear();
  c.chain_ = nullptr;
  c.index_ = -1;
  c.keys_.clear();
  c.query_parsed_ = false;
  c.query_.clear();
  c.status_ = 200;
  c.written_ = false;
  c.resp_headers_.clear();
  c.resp_body_.clear();
  c.file_.reset();
}

bool ContextAccess::SetRequest(Context& c, std::string_view method, std::string_view target) {
  c.method_ = method;
  c.target_ = target;
  std::string_view t = target;
  // absolute-form: drop scheme and authority
  if (size_t p = t.find("://"); p != std::string_view::npos && t.front() != '/') {
    size_t slash = t.find('/', p + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  c.raw_path_ = t.substr(0, q);
  c.raw_query_ = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  // With no '%', path_ views the raw path directly and nothing is copied.
  if (c.raw_path_.find('%') == std::string_view::npos) {
    c.path_ = c.raw_path_;
    return true;
  }
  auto decoded = PathUnescape(c.raw_path_);
  // A path that does not decode makes SetRequest return false.
  if (!decoded) return false;
  c.path_buf_ = std::move(*decoded);
  // path_ views path_buf_, so path_buf_ must not change while the path is in use.
  c.path_ = c.path_buf_;
  return true;
}

// Reopens the response for writing, unlike ReplaceWithStatus, which fixes the status and aborts.
void ContextAccess::ClearResponse(Context& c) {
  c.resp_headers_.clear();
  c.resp_body_.clear();
  c.file_.reset();
  c.status_ = 200;
  c.written_ = false;
}

void ContextAccess::ReplaceWithStatus(Context& c, int status) {
  c.resp_headers_.clear();
  c.resp_body_.clear();
  c.file_.reset();
  c.status_ = status;
  c.written_ = true;
  c.Abort();
}

void WriteRedirect(Context& c, std::string url, int code) {
  if (!HasSchemeOrHost(url)) {
    // Resolved against the directory of the request path: with path "/a/b", "c" becomes "/a/c".
    if (url.empty() || url.front() != '/') {
      std::string_view old = c.Path().empty() ? std::string_view("/") : c.Path();
      url.insert(0, old.substr(0, old.rfind('/') + 1));
    }
    std::string query;
    // The query is split off so CleanPath does not touch it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // Puts back a trailing slash that CleanPath removed, so "/a/b/" keeps its slash.
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  // Checked before any header is set, so a Content-Type the handler chose suppresses both the HTML
  // type and the body.
  const bool had_ct = std::any_of(c.ResponseHeaders().begin(), c.ResponseHeaders().end(),
                                  [](const HeaderField& h) { return EqualsFold(h.name, "Content-Type"); });
  c.SetHeader("Location", HexEscapeNonASCII(url));
  const bool get = c.Method() == "GET";
  if (!had_ct && (get || c.Method() == "HEAD")) c.SetHeader("Content-Type", kMimeHTML);
  // Ignored if the response is already written; the SetHeader calls above are ignored in that case
  // too.
  c.Status(code);
  if (!had_ct && get) {
    std::string body = "<a href=\"" + text::HTMLEscape(url) + "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    // Appended directly, bypassing Render's body rules.
    ContextAccess::ResponseBody(c).append(body);
  }
  ContextAccess::MarkWritten(c);
}

}  // namespace detail
}  // namespace taskwren::http
