/*
 * Serves regular files below one directory for GET and HEAD. The request path must pass segment
 * checks, and the file is opened beneath the directory without symlinks. Its first 512 bytes pick
 * an image type or application/octet-stream. Conditional headers are then checked in order:
 * If-Unmodified-Since, then If-None-Match or else If-Modified-Since, then Range gated by If-Range.
 * The response is the whole file or one byte range, described by relative path and directory
 * rather than by the descriptor, which is closed after sniffing.
 */
#include "modules/uploader/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/base/open_beneath.h"
#include "libs/http/escape.h"
#include "modules/uploader/sniff.h"

namespace taskwren::uploader {
namespace {

constexpr size_t kSniffBytes = 512;

// Every rejection returns this same 404, so a bad path, a missing file and a non-regular file look
// alike to the client.
void NotFound(http::Context& c) { c.String(404, "404 page not found"); }

// The relative path below the directory, or nullopt when it must not be
// served.
std::optional<std::string_view> SafeRelative(std::string_view rel) {
  if (rel.size() < 2 || rel.front() != '/') return std::nullopt;
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = rel.substr(1);
  // Every segment must be non-empty and neither "." nor "..". For example, "/a//b", "/a/" and
  // "/a/../b" all fail.
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

std::string HTTPDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// IMF-fixdate, or the obsolete RFC 850 and asctime forms.
std::optional<time_t> ParseHTTPDate(const std::string& v) {
  // Each format must consume the whole value, and timegm reads the fields as UTC. Unparseable
  // dates give nullopt, and callers then ignore the header.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = strptime(v.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// The whole string must be digits: a sign, trailing text or a uint64 overflow yields nullopt.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};
// What a Range header asks for: the whole file (absent, malformed, or
// several ranges), one range, or nothing it can give.
struct RangeAsk {
  enum Kind { kWhole, kOne, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};

// For a 1000-byte file: "bytes=-200" gives start 800, length 200; "bytes=-5000" is clamped to the
// whole 1000; "bytes=100-99999" ends at 999, length 900; "bytes=1000-" is unsatisfiable.
// Malformed, reversed or multiple ranges fall back to kWhole.
RangeAsk ParseRange(std::string_view header, uint64_t size) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !http::EqualsFold(header.substr(0, kUnit.size()), kUnit)) return {};
  std::string_view spec = Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return {};
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
  RangeAsk ask;
  if (first.empty()) {  // the last N bytes
    auto n = ParseDigits(last);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeAsk::kUnsatisfiable, {}};
    uint64_t len = std::min(*n, size);
    return {RangeAsk::kOne, {size - len, len}};
  }
  auto a = ParseDigits(first);
  if (!a) return {};
  // The end starts at size - 1, guarded so that an empty file does not wrap. Any start on an empty
  // file is then caught by the a >= size check.
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto b = ParseDigits(last);
    if (!b || *b < *a) return {};
    end = std::min(end, *b);
  }
  if (*a >= size) return {RangeAsk::kUnsatisfiable, {}};
  return {RangeAsk::kOne, {*a, end - *a + 1}};
}

void Serve(http::Context& c, const std::string& dir) {
  const std::string param = c.Param("filepath");
  auto rel = SafeRelative(param);
  if (!rel) return NotFound(c);
  // Beneath the directory with no symlink in any component: a linked
  // directory ("up -> ..") must not lead out of it. O_NONBLOCK: opening a
  // FIFO must not wait for a writer.
  const std::string path(rel->substr(1));
  int fd = OpenBeneath(dir, path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return NotFound(c);
  struct stat st;
  // Directories, FIFOs and devices get the same 404 as a missing file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotFound(c);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const time_t mtime = st.st_mtim.tv_sec;
  char head[kSniffBytes];
  ssize_t got = size > 0 ? ::pread(fd, head, sizeof(head), 0) : 0;
  ::close(fd);
  std::string_view type = SniffImageType(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  if (type.empty()) type = "application/octet-stream";

  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Accept-Ranges", "bytes");
  // A modification time at or before the epoch sends no Last-Modified and skips both date
  // preconditions.
  if (mtime > 0) c.SetHeader("Last-Modified", HTTPDate(mtime));

  // Preconditions, with the modification time in whole seconds.
  if (std::string ius = c.Header("If-Unmodified-Since"); !ius.empty() && mtime > 0) {
    if (auto t = ParseHTTPDate(ius); t && mtime > *t) return c.Status(412);
  }
  // A present If-None-Match suppresses If-Modified-Since. Any value but "*" falls through to a
  // normal response.
  if (std::string inm = c.Header("If-None-Match"); !inm.empty()) {
    // No entity tags are issued, so only "*" can match.
    if (Trim(inm) == "*") return c.Status(304);
  } else if (std::string ims = c.Header("If-Modified-Since"); !ims.empty() && mtime > 0) {
    if (auto t = ParseHTTPDate(ims); t && mtime <= *t) return c.Status(304);
  }

  RangeAsk ask;
  if (std::string range = c.Header("Range"); !range.empty()) {
    bool honour = true;
    if (std::string if_range = c.Header("If-Range"); !if_range.empty()) {
      auto t = ParseHTTPDate(std::string(Trim(if_range)));
      // The Range is honoured only when If-Range is an HTTP date equal to mtime in whole seconds.
      // Any other value serves the whole file.
      honour = t && mtime > 0 && *t == mtime;
    }
    if (honour) ask = ParseRange(range, size);
  }
  switch (ask.kind) {
    case RangeAsk::kUnsatisfiable:
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      c.String(416, "invalid range: failed to overlap");
      return;
    case RangeAsk::kOne: {
      const ByteRange& r = ask.range;
      // The end is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
      c.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                       "/" + std::to_string(size));
      c.File(206, type, http::FileBody{path, r.start, r.length, dir});
      return;
    }
    case RangeAsk::kWhole:
      c.File(200, type, http::FileBody{path, 0, size, dir});
      return;
  }
}

}  // namespace

http::Handler StaticHandler(std::string dir) {
  return [dir = std::move(dir)](http::Context& c) { Serve(c, dir); };
}

void RegisterStatic(http::RouterGroup& group, std::string dir) {
  http::Handler h = StaticHandler(std::move(dir));
  // One handler serves both methods. The catch-all value is what Serve reads as filepath, and it
  // must start with a slash to pass SafeRelative.
  group.GET("/*filepath", h);
  group.HEAD("/*filepath", h);
}

}  // namespace taskwren::uploader
