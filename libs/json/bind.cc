#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>

#include "libs/json/internal.h"
#include "libs/json/json.h"
#include "libs/text/utf8.h"

namespace taskwren::json {
namespace {

// Deep enough for any real body, shallow enough that the recursive copy,
// destruction and writing of a parsed value stay far from a small stack.
constexpr size_t kMaxDepth = 1000;

int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The parser refuses \uXXXX escapes of unpaired surrogates; clients' text is
// read with each one as U+FFFD instead. Backslashes only occur inside
// strings in valid JSON, so escape pairs can be skipped without tracking
// quotes. Returns false (out untouched) when there is nothing to change.
bool ReplaceLoneSurrogates(std::string_view text, std::string& out) {
  size_t i = text.find('\\');
  if (i == std::string_view::npos) return false;
  size_t copied = 0;
  bool changed = false;
  while (i < text.size()) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int u = Hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {  // also a bad escape: the parser reports it
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int lo = Hex4(text, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!changed) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out.append("\\ufffd");
    i += 6;
    copied = i;
    changed = true;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

// Builds the DOM like Boost's own parser, but cleans invalid UTF-8 and reads
// doubles from their text with correct rounding.
class Handler {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  explicit Handler(boost::json::storage_ptr sp) : st(std::move(sp)) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t n, boost::json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code&) {
    st.push_key(Clean(s));
    part_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code&) {
    st.push_string(Clean(s));
    part_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::json::error_code&) {
    num_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::json::error_code&) {
    num_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!num_.empty()) {
      num_.append(text);
      text = num_;
    }
    double x = d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity (refused when bound or written),
      // underflow as zero.
      bool neg = !text.empty() && text[0] == '-';
      bool big = std::isinf(d) || std::fabs(d) > 1;
      x = std::copysign(big ? HUGE_VAL : 0.0, neg ? -1.0 : 1.0);
    } else if (r.ec != std::errc()) {
      x = d;
    }
    num_.clear();
    st.push_double(x);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  boost::json::value_stack st;

 private:
  boost::json::string_view Clean(boost::json::string_view last) {
    std::string_view s(last.data(), last.size());
    if (!part_.empty()) {
      part_.append(s);
      s = part_;
    }
    if (!text::IsValidUtf8(s)) {
      scratch_.clear();
      internal::AppendSanitizedUtf8(scratch_, s);
      s = scratch_;
    }
    return boost::json::string_view(s.data(), s.size());
  }

  std::string part_;
  std::string scratch_;
  std::string num_;
};

Result<boost::json::value> ParseWith(std::string_view text, boost::json::storage_ptr sp) {
  std::string fixed;
  if (ReplaceLoneSurrogates(text, fixed)) text = fixed;
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<Handler> p(opt, sp);
  p.handler().st.reset(sp);
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (ec == boost::json::error::incomplete) return Fail("json: unexpected end of JSON input", "json");
    return Fail("json: invalid JSON at offset " + std::to_string(n) + ": " + ec.message(), "json");
  }
  return p.handler().st.release();
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) { return ParseWith(text, {}); }

namespace detail {

class BindState {
 public:
  struct Node {
    const Node* parent;
    std::string_view key;
  };
  const Node* path = nullptr;
  std::optional<Error> error;
  TimeCheck accept_time = nullptr;  // of the record being bound

  void Note(std::string message) {
    if (!error) error.emplace(std::move(message), "json");
  }
  std::string Path() const {
    std::vector<std::string_view> keys;
    for (const Node* n = path; n != nullptr; n = n->parent) keys.push_back(n->key);
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (!out.empty()) out.push_back('.');
      out.append(*it);
    }
    return out;
  }
  std::string Where() const { return path == nullptr ? "value" : "field \"" + Path() + "\""; }
};

namespace {

std::string Describe(const boost::json::value& v, bool with_number) {
  std::string out;
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::int64:
      out = "number";
      if (with_number) out += " " + std::to_string(v.get_int64());
      return out;
    case boost::json::kind::uint64:
      out = "number";
      if (with_number) out += " " + std::to_string(v.get_uint64());
      return out;
    case boost::json::kind::double_:
      out = "number";
      if (with_number) {
        out.push_back(' ');
        if (std::isfinite(v.get_double())) {
          internal::AppendDouble(out, v.get_double());
        } else {
          out += "out of range";
        }
      }
      return out;
  }
  return out;
}

void Mismatch(const boost::json::value& v, BindState& st, std::string_view type, bool numeric_target = false) {
  if (st.error) return;
  st.Note("json: cannot bind " + Describe(v, numeric_target) + " into " + st.Where() + " of type " +
          std::string(type));
}

// The number as a double, or nullopt when v is not a finite number.
std::optional<double> NumberOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) return v.get_double();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// ASCII case-insensitive equality; in the input, U+212A KELVIN SIGN also
// matches k and U+017F LONG S matches s (simple case folding).
bool FoldEqual(std::string_view in, std::string_view key) {
  if (in.size() < key.size()) return false;
  size_t i = 0, j = 0;
  while (i < in.size() && j < key.size()) {
    auto a = static_cast<unsigned char>(in[i]);
    auto b = static_cast<unsigned char>(key[j]);
    if (a < 0x80) {
      if (Lower(a) != Lower(b)) return false;
      ++i;
      ++j;
    } else if (Lower(b) == 'k' && in.compare(i, 3, "\xE2\x84\xAA") == 0) {
      i += 3;
      ++j;
    } else if (Lower(b) == 's' && in.compare(i, 2, "\xC5\xBF") == 0) {
      i += 2;
      ++j;
    } else {
      if (a != b) return false;
      ++i;
      ++j;
    }
  }
  return i == in.size() && j == key.size();
}

}  // namespace

void BindLeaf(const boost::json::value& v, bool& dst, BindState& st) {
  if (v.is_bool()) {
    dst = v.get_bool();
  } else if (!v.is_null()) {
    Mismatch(v, st, "bool");
  }
}

void BindLeaf(const boost::json::value& v, double& dst, BindState& st) {
  if (v.is_null()) return;
  if (auto d = NumberOf(v)) {
    dst = *d;
  } else {
    Mismatch(v, st, "float", true);
  }
}

void BindLeaf(const boost::json::value& v, float& dst, BindState& st) {
  if (v.is_null()) return;
  // Values from here on round to infinity as a float.
  constexpr double kLimit = 0x1.ffffffp127;
  auto d = NumberOf(v);
  if (d && std::fabs(*d) < kLimit) {
    dst = static_cast<float>(*d);
  } else {
    Mismatch(v, st, "float32", true);
  }
}

void BindLeaf(const boost::json::value& v, std::string& dst, BindState& st) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    std::string_view sv(s.data(), s.size());
    if (text::IsValidUtf8(sv)) {
      dst.assign(sv);
    } else {
      dst.clear();
      internal::AppendSanitizedUtf8(dst, sv);
    }
  } else if (!v.is_null()) {
    Mismatch(v, st, "string");
  }
}

void BindLeaf(const boost::json::value& v, timeutil::Time& dst, BindState& st) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    std::string_view sv(s.data(), s.size());
    if (auto t = timeutil::ParseRFC3339(sv); t && st.accept_time != nullptr && !st.accept_time(*t)) {
      if (!st.error) st.Note("json: time " + Quote(sv) + " is out of range in " + st.Where());
    } else if (t) {
      dst = *t;
    } else if (!st.error) {
      st.Note("json: cannot parse " + Quote(sv) + " as an RFC 3339 time in " + st.Where());
    }
  } else if (!v.is_null()) {
    Mismatch(v, st, "time");
  }
}

void BindLeaf(const boost::json::value& v, boost::json::value& dst, BindState&) { dst = v; }

bool BindSigned(const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out, BindState& st) {
  if (v.is_null()) return false;
  if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(hi)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  Mismatch(v, st, "integer", true);
  return false;
}

bool BindUnsigned(const boost::json::value& v, uint64_t hi, uint64_t& out, BindState& st) {
  if (v.is_null()) return false;
  if (v.is_uint64() && v.get_uint64() <= hi) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= hi) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  Mismatch(v, st, "unsigned integer", true);
  return false;
}

Shape ExpectArray(const boost::json::value& v, size_t& n, BindState& st) {
  if (v.is_null()) return Shape::kNull;
  if (const auto* a = v.if_array()) {
    n = a->size();
    return Shape::kMatch;
  }
  Mismatch(v, st, "array");
  return Shape::kMismatch;
}

Shape ExpectObject(const boost::json::value& v, size_t& n, BindState& st) {
  if (v.is_null()) return Shape::kNull;
  if (const auto* o = v.if_object()) {
    n = o->size();
    return Shape::kMatch;
  }
  Mismatch(v, st, "object");
  return Shape::kMismatch;
}

const boost::json::value& ArrayAt(const boost::json::value& arr, size_t i) { return arr.get_array()[i]; }

std::string MemberKey(const boost::json::value& obj, size_t i) {
  auto k = (obj.get_object().begin() + static_cast<ptrdiff_t>(i))->key();
  std::string_view sv(k.data(), k.size());
  if (text::IsValidUtf8(sv)) return std::string(sv);
  std::string out;
  internal::AppendSanitizedUtf8(out, sv);
  return out;
}

const boost::json::value& MemberValue(const boost::json::value& obj, size_t i) {
  return (obj.get_object().begin() + static_cast<ptrdiff_t>(i))->value();
}

void BindRecord(const boost::json::value& v, FieldBinder& fields, BindState& st) {
  using Entry = FieldBinder::Entry;
  std::span<const Entry> es = fields.entries();
  const size_t n = es.size();
  const TimeCheck outer_accept = st.accept_time;
  st.accept_time = fields.accept_time_;
  size_t hint = 0;  // bodies usually list keys in declaration order
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Entry* hit = nullptr;
    for (size_t k = 0, idx = hint; k < n; ++k, ++idx) {
      if (idx == n) idx = 0;
      if (es[idx].key == key) {
        hit = &es[idx];
        hint = idx + 1;
        break;
      }
    }
    if (hit == nullptr) {
      for (const Entry& e : es) {
        if (FoldEqual(key, e.key)) {
          hit = &e;
          break;
        }
      }
    }
    if (hit == nullptr) continue;
    BindState::Node node{st.path, hit->key};
    st.path = &node;
    hit->bind(kv.value(), hit->dst, st);
    st.path = node.parent;
  }
  st.accept_time = outer_accept;
  for (const Entry& e : es) {
    if (e.zero == nullptr || !e.zero(e.dst)) continue;
    BindState::Node node{st.path, e.key};
    st.path = &node;
    st.Note("json: required field \"" + st.Path() + "\" is missing or empty");
    st.path = node.parent;
  }
}

Status RunBind(const boost::json::value& v, void* out, BindFn fn) {
  BindState st;
  fn(v, out, st);
  if (st.error) return Fail(std::move(*st.error));
  return {};
}

Status RunUnmarshal(std::string_view text, void* out, BindFn fn) {
  // The parsed tree lives only for this bind: arena storage, freed at once.
  unsigned char buf[4096];
  boost::json::monotonic_resource mr(buf, sizeof(buf));
  auto v = ParseWith(text, &mr);
  if (!v) return Fail(std::move(v.error()));
  return RunBind(*v, out, fn);
}

}  // namespace detail
}  // namespace taskwren::json
