/*
 * Writes values as JSON text into the Writer's buffer, and when a ValueCapture is attached it also
 * builds the same value as a boost::json tree that reads as Parse would read that text. Each value
 * method appends its token to out_ and sets comma_, then, if capture_ is set, stores the matching
 * value in the capture's innermost open container through Impl::Slot. Strings go through
 * AppendQuoted, which escapes controls, quotes, backslashes, '<', '>', '&', U+2028/U+2029 and
 * invalid UTF-8. Numbers take their shortest form, plain or exponent by magnitude. Unwritable
 * values record their first error through Flag and write null; status and Finish report that
 * error, and Take resets the buffer.
 */
#include <absl/time/civil_time.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "libs/json/internal.h"
#include "libs/json/json.h"

namespace taskwren::json {
namespace internal {

// Copies s to out, replacing each byte that Utf8SeqLen does not accept as the start of a sequence
// with U+FFFD (EF BF BD). The bytes kept form a pending run [run, p), appended in one call.
void AppendSanitizedUtf8(std::string& out, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  uint32_t cp;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n = Utf8SeqLen(p, end, &cp);
    if (n > 0) {
      p += n;
      continue;
    }
    // Flush the valid run before the replacement so the byte order is kept.
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out.append("\xEF\xBF\xBD");
    // Only one byte is skipped, so the next byte is checked again and may start a valid sequence.
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
}

namespace {

// sci is to_chars' shortest scientific form: [-]d[.ddd]e(+|-)dd.
void AppendLayout(std::string& out, std::string_view sci, bool exponent_form) {
  if (exponent_form) {
    size_t n = sci.size();
    // e-07 -> e-7 (positive exponents here are always >= 21).
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Plain layout: collect the significant digits without the point, then place the point from the
  // exponent. For example, "1.5e-03" gives digits 15 and point -2, so the output is "0.0015".
  // "1.2345e+02" gives point 3, so "123.45". "1e+20" gives "1" followed by 20 zeros.
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  // A shortest double has at most 17 significant digits, so 32 is enough.
  char digits[32];
  size_t nd = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  // sci[i] is the 'e'. The '+' is skipped because from_chars does not accept a leading plus.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

}  // namespace

// Zero is never in exponent form: "0e+00" becomes "0" and -0.0 becomes "-0". 5e-7 becomes "5e-7"
// and 1e21 stays "1e+21".
void AppendDouble(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  double a = std::fabs(v);
  AppendLayout(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), a != 0 && (a < 1e-6 || a >= 1e21));
}

// Float's shortest form keeps float digits: 0.1f prints "0.1", not the double expansion of that
// float.
void AppendFloat(std::string& out, float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  float a = std::fabs(v);
  AppendLayout(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), a != 0 && (a < 1e-6f || a >= 1e21f));
}

}  // namespace internal

namespace detail {
bool IsNull(const boost::json::value& v) { return v.is_null(); }
}  // namespace detail

namespace {

// 0: written as is; else the character after the backslash ('u' for \u00XX).
constexpr auto kEscape = [] {
  std::array<char, 128> t{};
  // Every control starts as 'u'. The named escapes below overwrite it for their characters, so the
  // order of these assignments matters.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// True when one of the eight bytes at p is not written as is or starts a
// multi-byte sequence: a control, '"', '\\', '<', '>', '&', or >= 0x80.
inline bool NeedsLook(const unsigned char* p) {
  uint64_t v;
  // memcpy loads eight bytes that may be unaligned without breaking aliasing rules.
  std::memcpy(&v, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Nonzero only if some byte of x is zero. XOR with a byte repeated eight times turns each byte
  // equal to it into zero.
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Bytes with the high bit set are masked out here by ~v, but v & kHigh catches them anyway.
  const uint64_t low = (v - 0x20 * kOnes) & ~v & kHigh;  // a byte below 0x20
  return ((v & kHigh) | low | zero_byte(v ^ ('"' * kOnes)) | zero_byte(v ^ ('\\' * kOnes)) |
          zero_byte(v ^ ('<' * kOnes)) | zero_byte(v ^ ('>' * kOnes)) | zero_byte(v ^ ('&' * kOnes))) != 0;
}

}  // namespace

// Unchanged bytes stay in the pending run [run, p), which flush appends in one call before each
// escape and at the end.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  uint32_t cp;
  while (p < end) {
    // Eight plain ASCII bytes at a time: most text needs no escape at all.
    while (end - p >= 8 && !NeedsLook(p)) p += 8;
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      char e = kEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      out.push_back('\\');
      out.push_back(e);
      if (e == 'u') {
        out.append("00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    int n = internal::Utf8SeqLen(p, end, &cp);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      run = ++p;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      p += n;
      run = p;
      continue;
    }
    // Other valid multi-byte sequences stay in the run unchanged.
    p += n;
  }
  flush();
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Two extra bytes for the quotes. Escapes may still grow the string.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

struct ValueCapture::Impl {
  // One arena for the whole value: it is built once, read once and
  // dropped whole.
  boost::json::storage_ptr sp = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  boost::json::value root = boost::json::value(sp);
  std::vector<boost::json::value*> open;  // the containers being filled, innermost last
  std::string key;                        // of the next member
  std::optional<Error> error;

  // Where the next value goes. Only the innermost container grows, so the
  // pointers to the outer ones stay valid.
  boost::json::value& Slot() {
    // With no container open, the value replaces root.
    if (open.empty()) return root;
    boost::json::value& c = *open.back();
    // Appends a null placeholder and returns it, to be overwritten by the caller.
    if (boost::json::array* a = c.if_array()) return a->emplace_back(nullptr);
    // A repeated key keeps its first place and takes the last value, as Parse does.
    return c.get_object().emplace(key, nullptr).first->value();
  }
  // In the arena, so the move into the slot does not copy.
  template <class T>
  void Put(T&& v) {
    Slot() = boost::json::value(std::forward<T>(v), sp);
  }
  void PutString(std::string_view s) { Slot() = boost::json::string(s, sp); }
};

ValueCapture::ValueCapture() : impl_(std::make_unique<Impl>()) {}
ValueCapture::~ValueCapture() = default;

// Holds only the first error, since Raw records one only when none is set.
Status ValueCapture::status() const {
  if (impl_->error) return Fail(*impl_->error);
  return {};
}

boost::json::value ValueCapture::Take() {
  // The value keeps the arena alive; a later value shares it.
  boost::json::value v = std::move(impl_->root);
  impl_->root = boost::json::value(impl_->sp);
  // The open pointers refer into the moved-out value, so they must not survive the move.
  impl_->open.clear();
  impl_->key.clear();
  impl_->error.reset();
  return v;
}

namespace {
// The text as Parse gives it back: each byte of an invalid sequence U+FFFD.
std::string Sanitized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  internal::AppendSanitizedUtf8(out, s);
  return out;
}
}  // namespace

// The new container takes the place of a value, and is pushed on open so the values that follow
// fill it.
void Writer::CaptureOpen(char c) {
  boost::json::value& slot = capture_->impl_->Slot();
  if (c == '{') {
    slot.emplace_object();
  } else {
    slot.emplace_array();
  }
  capture_->impl_->open.push_back(&slot);
}

void Writer::CaptureClose() {
  // A close with nothing open is ignored.
  if (!capture_->impl_->open.empty()) capture_->impl_->open.pop_back();
}

// Reads back the text just written from offset `from`, so the capture holds what Parse would give
// for it. For example, Double(3.0) writes "3" and is captured as int64 3.
void Writer::CaptureNumber(size_t from) {
  const char* first = out_.data() + from;
  const char* last = out_.data() + out_.size();
  // Integers that fit int64 (else uint64) stay integers, the rest is a double.
  if (std::find_if(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == last) {
    int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      capture_->impl_->Put(i);
      return;
    }
    uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      capture_->impl_->Put(u);
      return;
    }
  }
  // Text with '.' or 'e' is read as a double, and so are integers too large for both types: 1e20
  // is written "100000000000000000000", which is over the uint64 range, so it is read as a double.
  double d = 0;
  std::from_chars(first, last, d);
  capture_->impl_->Put(d);
}

Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k);
  out_.push_back(':');
  // Cleared so the value that follows the key is not treated as needing a comma.
  comma_ = false;
  // Sanitized so the key matches what Parse would return for the written text.
  if (capture_ != nullptr) capture_->impl_->key = Sanitized(k);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
  comma_ = true;
  if (capture_ != nullptr) capture_->impl_->PutString(Sanitized(s));
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Sep();
  // 24 bytes hold the 20 characters of INT64_MIN.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  comma_ = true;
  if (capture_ != nullptr) capture_->impl_->Put(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  comma_ = true;
  if (capture_ != nullptr) {
    // Parse reads a value that fits int64 as one.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      capture_->impl_->Put(static_cast<int64_t>(v));
    } else {
      capture_->impl_->Put(v);
    }
  }
  return *this;
}

namespace {
std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}
}  // namespace

Writer& Writer::Double(double v) {
  // NaN and the infinities have no JSON form. They record, for example, "json: unsupported value:
  // +Inf" and write null so the text stays valid.
  if (!std::isfinite(v)) {
    Flag("json: unsupported value: " + NonFiniteText(v));
    return Null();
  }
  Sep();
  // Marks where this number starts, so CaptureNumber reads only its text.
  const size_t from = out_.size();
  internal::AppendDouble(out_, v);
  comma_ = true;
  if (capture_ != nullptr) CaptureNumber(from);
  return *this;
}

Writer& Writer::Float(float v) {
  if (!std::isfinite(v)) {
    Flag("json: unsupported value: " + NonFiniteText(v));
    return Null();
  }
  Sep();
  const size_t from = out_.size();
  internal::AppendFloat(out_, v);
  comma_ = true;
  if (capture_ != nullptr) CaptureNumber(from);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Sep();
  out_.append(v ? "true" : "false");
  comma_ = true;
  if (capture_ != nullptr) capture_->impl_->Put(v);
  return *this;
}

Writer& Writer::Null() {
  Sep();
  out_.append("null");
  comma_ = true;
  if (capture_ != nullptr) capture_->impl_->Put(nullptr);
  return *this;
}

Writer& Writer::Time(const timeutil::Time& t) {
  // Only instants near the ends of years 0..9999 need the exact civil year.
  static const absl::Time kSafeFrom = absl::FromCivil(absl::CivilSecond(0, 1, 2, 0, 0, 0), absl::UTCTimeZone());
  static const absl::Time kSafeTo = absl::FromCivil(absl::CivilSecond(9999, 12, 30, 0, 0, 0), absl::UTCTimeZone());
  bool in_range = t.instant >= kSafeFrom && t.instant < kSafeTo;
  if (!in_range) {
    int64_t year = absl::FixedTimeZone(t.offset_seconds).At(t.instant).cs.year();
    in_range = year >= 0 && year <= 9999;
  }
  if (!in_range) {
    Flag("json: time year outside of range [0,9999]");
    return Null();
  }
  Sep();
  // Room for the formatted text plus two quotes. The text is written without going through
  // AppendQuoted.
  char buf[timeutil::kRFC3339NanoMaxLen + 2];
  buf[0] = '"';
  size_t n = timeutil::FormatRFC3339NanoTo(t, buf + 1);
  buf[n + 1] = '"';
  out_.append(buf, n + 2);
  comma_ = true;
  // The capture gets the text without its quotes.
  if (capture_ != nullptr) capture_->impl_->PutString(std::string_view(buf + 1, n));
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  // An empty input writes null.
  if (json.empty()) return Null();
  Sep();
  // Appended as given, with no check by the Writer itself.
  out_.append(json);
  comma_ = true;
  if (capture_ != nullptr) {
    auto parsed = Parse(json);
    if (parsed) {
      capture_->impl_->Slot() = *parsed;  // copied into the arena
    } else {
      capture_->impl_->Put(nullptr);
      // A text that fails to parse puts null in the capture and records its error on the capture,
      // not on the Writer. Only the first error is kept.
      if (!capture_->impl_->error) capture_->impl_->error = parsed.error();
    }
  }
  return *this;
}

// Replays the value through the Writer's own methods, so non-finite doubles, separators and
// capture behave as in direct calls.
Writer& Writer::JsonValue(const boost::json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Null();
    case boost::json::kind::bool_:
      return Bool(v.get_bool());
    case boost::json::kind::int64:
      return Int(v.get_int64());
    case boost::json::kind::uint64:
      return Uint(v.get_uint64());
    case boost::json::kind::double_:
      return Double(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return String(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) JsonValue(e, sort_keys);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      BeginObject();
      if (!sort_keys) {
        for (const auto& kv : obj) {
          Key(std::string_view(kv.key().data(), kv.key().size()));
          JsonValue(kv.value(), sort_keys);
        }
        return EndObject();
      }
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      // Byte-wise key order. std::sort is not stable, so keys that are equal come out in an
      // unspecified order.
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      for (const auto* kv : items) {
        Key(std::string_view(kv->key().data(), kv->key().size()));
        JsonValue(kv->value(), sort_keys);
      }
      return EndObject();
    }
  }
  return *this;
}

void Writer::Flag(std::string message) {
  // The first error wins and later messages are dropped.
  if (!error_) error_.emplace(std::move(message), "json");
}

Status Writer::status() const {
  if (error_) return Fail(*error_);
  return {};
}

std::string Writer::Take() {
  std::string s = std::move(out_);
  // A moved-from string is valid but unspecified, so it is cleared explicitly.
  out_.clear();
  comma_ = false;
  error_.reset();
  return s;
}

Result<std::string> Writer::Finish() {
  if (error_) {
    // Copied before Take resets error_. On an error the text written so far is discarded.
    Error e = *error_;
    Take();
    return Fail(std::move(e));
  }
  return Take();
}

}  // namespace taskwren::json
