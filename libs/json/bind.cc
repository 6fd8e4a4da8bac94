/*
 * Parses JSON text with Boost.JSON's basic_parser and binds it to typed destinations in one of two
 * ways. One builds a boost::json::value tree and walks it with the BindLeaf and BindRecord family;
 * the other, Streamer, sends parser events straight into destinations. Each parse first rewrites
 * escapes of unpaired surrogates, then runs through Handler, which joins split keys, strings and
 * numbers, sanitizes invalid UTF-8 and rereads doubles with correct rounding. BindState carries
 * the path of record keys for messages, the first error only, and the current record's time check.
 * RunStreamed reports kFallback when Streamer meets a repeated key or a destination it cannot
 * fill.
 */
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <memory>

#include "libs/json/internal.h"
#include "libs/json/json.h"
#include "libs/text/utf8.h"

namespace taskwren::json {
namespace {

// Deep enough for any real body, shallow enough that the recursive copy,
// destruction and writing of a parsed value stay far from a small stack.
constexpr size_t kMaxDepth = 1000;

// Reads four hex digits at i as a number. It returns -1 when fewer than four chars remain or one
// is not a hex digit; e.g. "00e9" gives 233 and "00g9" gives -1.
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
  // Text with no backslash has no escapes, so the common case returns before any copying.
  size_t i = text.find('\\');
  if (i == std::string_view::npos) return false;
  // copied marks how much input is already in out; each replacement first appends the unchanged
  // run before it.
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
    // u is -1 when the four chars are not all hex digits, which lands below the surrogate range.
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
    // Each replacement swaps six chars for six, so out ends exactly as long as text and one
    // reserve covers it.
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

// Hands what Boost's parser reads to `Out`, with invalid UTF-8 cleaned and
// doubles read from their text with correct rounding. Out takes keys,
// strings (cleaned), numbers, bools, nulls and the containers' bounds; a
// false from it stops the parse.
template <class Out>
class Handler {
 public:
  // basic_parser reads these limits from its handler; they match what boost::json containers can
  // hold.
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  // Forwards the arguments to Out, so basic_parser's constructor can build Handler<TreeOut> from a
  // storage pointer, or Handler<Streamer> from output, ops and text.
  template <class... A>
  explicit Handler(A&&... a) : out(std::forward<A>(a)...) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  // Each answer from out passes through Go, so a false from Out ends the parse.
  bool on_object_begin(boost::json::error_code& ec) { return Go(out.ObjectBegin(), ec); }
  bool on_object_end(size_t n, boost::json::error_code& ec) { return Go(out.ObjectEnd(n), ec); }
  bool on_array_begin(boost::json::error_code& ec) { return Go(out.ArrayBegin(), ec); }
  bool on_array_end(size_t n, boost::json::error_code& ec) { return Go(out.ArrayEnd(n), ec); }
  // Earlier pieces of a key or string gather in part_; Clean joins them with the final piece.
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code& ec) {
    // out.Key runs before part_ is cleared because the view from Clean may point into part_.
    const bool go = out.Key(Clean(s));
    part_.clear();
    return Go(go, ec);
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code& ec) {
    const bool go = out.String(Clean(s));
    part_.clear();
    return Go(go, ec);
  }
  // Pieces of a number's text gather in num_. Only on_double uses them; the integer handlers just
  // drop them.
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    num_.clear();
    return Go(out.Int64(i), ec);
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
    num_.clear();
    return Go(out.Uint64(u), ec);
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
    // The parser's d is reread from the full text with std::from_chars, which rounds correctly; d
    // stays as the fallback.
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
      // d tells overflow from underflow, and the sign comes from the text: "-1e400" gives
      // -HUGE_VAL and "1e-400" gives +0.0.
      bool big = std::isinf(d) || std::fabs(d) > 1;
      x = std::copysign(big ? HUGE_VAL : 0.0, neg ? -1.0 : 1.0);
    } else if (r.ec != std::errc()) {
      x = d;
    }
    num_.clear();
    return Go(out.Double(x), ec);
  }
  bool on_bool(bool b, boost::json::error_code& ec) { return Go(out.Bool(b), ec); }
  bool on_null(boost::json::error_code& ec) { return Go(out.Null(), ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  Out out;

 private:
  // Turns a refusal from Out into error::exception so write_some stops and reports it.
  static bool Go(bool go, boost::json::error_code& ec) {
    if (!go) ec = boost::json::error::exception;
    return go;
  }
  // Returns a key's or string's whole text, replaced by a sanitized copy in scratch_ when it is
  // not valid UTF-8. The view stays valid only until part_ or scratch_ next changes.
  std::string_view Clean(boost::json::string_view last) {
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
    return s;
  }

  // part_ is shared by keys and strings, which never interleave: a key ends before its value
  // starts.
  std::string part_;
  std::string scratch_;
  std::string num_;
};

// Builds the tree like Boost's own parser.
struct TreeOut {
  // sp backs the stack's working memory; ParseWith also passes it to reset, which makes it the
  // result's storage.
  explicit TreeOut(boost::json::storage_ptr sp) : st(std::move(sp)) {}
  static boost::json::string_view View(std::string_view s) { return {s.data(), s.size()}; }
  bool ObjectBegin() { return true; }
  // push_object gathers the last n pushed key/value pairs into one object; push_array does the
  // same with n values.
  bool ObjectEnd(size_t n) {
    st.push_object(n);
    return true;
  }
  bool ArrayBegin() { return true; }
  bool ArrayEnd(size_t n) {
    st.push_array(n);
    return true;
  }
  bool Key(std::string_view s) {
    st.push_key(View(s));
    return true;
  }
  bool String(std::string_view s) {
    st.push_string(View(s));
    return true;
  }
  bool Int64(int64_t i) {
    st.push_int64(i);
    return true;
  }
  bool Uint64(uint64_t u) {
    st.push_uint64(u);
    return true;
  }
  bool Double(double d) {
    st.push_double(d);
    return true;
  }
  bool Bool(bool b) {
    st.push_bool(b);
    return true;
  }
  bool Null() {
    st.push_null();
    return true;
  }
  boost::json::value_stack st;
};

// allow_invalid_utf8 passes malformed UTF-8 to Handler::Clean for sanitizing instead of failing
// the parse.
boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// The error of a parse that stopped at `n` with ec.
Error SyntaxError(const boost::json::error_code& ec, size_t n) {
  // Truncated input gets a message with no offset; other errors name the offset n where parsing
  // stopped.
  if (ec == boost::json::error::incomplete) return Error("json: unexpected end of JSON input", "json");
  return Error("json: invalid JSON at offset " + std::to_string(n) + ": " + ec.message(), "json");
}

Result<boost::json::value> ParseWith(std::string_view text, boost::json::storage_ptr sp) {
  // fixed must outlive the parse because text may be redirected into it.
  std::string fixed;
  if (ReplaceLoneSurrogates(text, fixed)) text = fixed;
  boost::json::basic_parser<Handler<TreeOut>> p(Options(), sp);
  // A value_stack needs reset before its first push.
  p.handler().out.st.reset(sp);
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // With more false, the text is the whole document. If the value ends before the text with no
  // error, the rest is extra data, e.g. "{} 1".
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(SyntaxError(ec, n));
  return p.handler().out.st.release();
}

}  // namespace

// A default storage_ptr means the value uses no arena and outlives the call freely.
Result<boost::json::value> Parse(std::string_view text) { return ParseWith(text, {}); }

namespace detail {

// Shared by one bind run. path is a chain of Nodes held on the stacks of the callers binding the
// enclosing members, and error keeps only the first message.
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
  // Follows parents from inner to outer, then joins in reverse; nodes "task" then "due" give
  // "task.due".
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

// Names v's kind for messages. with_number adds the value, e.g. "number 300"; a non-finite double
// reads "number out of range".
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
  // Only the first error is kept, so later mismatches return before building a message. A string
  // bound to member "done" of type bool gives: json: cannot bind string into field "done" of type
  // bool.
  if (st.error) return;
  st.Note("json: cannot bind " + Describe(v, numeric_target) + " into " + st.Where() + " of type " +
          std::string(type));
}

// The number as a double, or nullopt when v is not a finite number.
std::optional<double> NumberOf(const boost::json::value& v) {
  // Integers convert to double and may round; uint64 18446744073709551615 becomes 2^64. Infinities
  // left by overflow give nullopt and are refused.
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
  // Each key char consumes at least one input byte, so shorter input can never match.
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
      // Any other non-ASCII byte must match exactly, so only ASCII letters fold.
      if (a != b) return false;
      ++i;
      ++j;
    }
  }
  // Both sides must be used up; "IDs" does not match "id".
  return i == in.size() && j == key.size();
}

}  // namespace

// In every BindLeaf, null leaves dst unchanged with no error, and a wrong kind notes a mismatch
// and also leaves dst unchanged.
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
  // The bound is exclusive, so a number at or above it, or a non-finite one, is refused instead of
  // stored as infinity; 1e39 is refused, 3.5 is stored.
  if (d && std::fabs(*d) < kLimit) {
    dst = static_cast<float>(*d);
  } else {
    Mismatch(v, st, "float32", true);
  }
}

void BindText(std::string_view sv, std::string& dst) {
  if (text::IsValidUtf8(sv)) {
    dst.assign(sv);
  } else {
    dst.clear();
    internal::AppendSanitizedUtf8(dst, sv);
  }
}

void BindLeaf(const boost::json::value& v, std::string& dst, BindState& st) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    BindText(std::string_view(s.data(), s.size()), dst);
  } else if (!v.is_null()) {
    Mismatch(v, st, "string");
  }
}

void BindTimeText(std::string_view sv, timeutil::Time& dst, BindState& st) {
  // A parsed time that the record's accept_time refuses is out of range. Any other parsed time is
  // stored, and unparsable text is an error. dst is written only on success.
  if (auto t = timeutil::ParseRFC3339(sv); t && st.accept_time != nullptr && !st.accept_time(*t)) {
    if (!st.error) st.Note("json: time " + Quote(sv) + " is out of range in " + st.Where());
  } else if (t) {
    dst = *t;
  } else if (!st.error) {
    st.Note("json: cannot parse " + Quote(sv) + " as an RFC 3339 time in " + st.Where());
  }
}

void BindLeaf(const boost::json::value& v, timeutil::Time& dst, BindState& st) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    BindTimeText(std::string_view(s.data(), s.size()), dst, st);
  } else if (!v.is_null()) {
    Mismatch(v, st, "time");
  }
}

// Copies the whole value, null included, and never fails.
void BindLeaf(const boost::json::value& v, boost::json::value& dst, BindState&) { dst = v; }

// Returns true only when out was set. Null returns false with no error. A double such as 1.0 is
// refused though integral, and so is 200 when hi is 127.
bool BindSigned(const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out, BindState& st) {
  if (v.is_null()) return false;
  if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
    out = v.get_int64();
    return true;
  }
  // Integers above the int64 range arrive as uint64 and are taken only when hi allows them.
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
  // A negative int64 such as -1 is refused.
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= hi) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  Mismatch(v, st, "unsigned integer", true);
  return false;
}

// kMatch sets n to the element count; otherwise n is untouched. The accessors below assume a
// kMatch and an index below n.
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
  // The i-th member is reached by offset from begin; a key that is not valid UTF-8 comes back
  // sanitized.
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

namespace {
// The required fields left at their zero value.
template <class Entry>
void NoteMissing(std::span<const Entry> es, BindState& st) {
  for (const Entry& e : es) {
    // Entries without a zero test are not required. For a required one left at zero, a Node is
    // pushed just long enough to name it; path "task" and key "title" give required field
    // "task.title".
    if (e.zero == nullptr || !e.zero(e.dst)) continue;
    BindState::Node node{st.path, e.key};
    st.path = &node;
    st.Note("json: required field \"" + st.Path() + "\" is missing or empty");
    st.path = node.parent;
  }
}
}  // namespace

// v must be an object. Unknown keys are skipped; each found member binds with its declared key on
// the path.
void BindRecord(const boost::json::value& v, FieldBinder& fields, BindState& st) {
  using Entry = FieldBinder::Entry;
  std::span<const Entry> es = fields.entries();
  // This record's time check governs its members and is restored before NoteMissing.
  const TimeCheck outer_accept = st.accept_time;
  st.accept_time = fields.accept_time_;
  // Find moves hint past each exact hit, so keys in declaration order match on the first compare.
  size_t hint = 0;  // bodies usually list keys in declaration order
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Entry* hit = fields.Find(key, hint);
    if (hit == nullptr) continue;
    BindState::Node node{st.path, hit->key};
    st.path = &node;
    hit->bind(kv.value(), hit->dst, st);
    st.path = node.parent;
  }
  st.accept_time = outer_accept;
  NoteMissing(es, st);
}

Status RunBind(const boost::json::value& v, void* out, BindFn fn) {
  BindState st;
  // Binding continues past the first error, but only that error is returned.
  fn(v, out, st);
  if (st.error) return Fail(std::move(*st.error));
  return {};
}

Status RunUnmarshal(std::string_view text, void* out, BindFn fn) {
  // The parsed tree lives only for this bind: arena storage, freed at once.
  unsigned char buf[4096];
  // buf serves the first 4096 bytes and mr takes more from its upstream after that. v is declared
  // after mr, so it is destroyed first.
  boost::json::monotonic_resource mr(buf, sizeof(buf));
  auto v = ParseWith(text, &mr);
  if (!v) return Fail(std::move(v.error()));
  return RunBind(*v, out, fn);
}


// Binds as the parser reads: each value goes straight to its destination,
// found from a stack of the containers open around it. No tree is built.
class Streamer {
 public:
  // root_ is the top value's target and pos_ starts at the text's beginning. The parser's
  // max_depth keeps frames within the reservation.
  Streamer(void* out, const StreamOps& ops, std::string_view text)
      : root_{out, &ops}, begin_(text.data()), end_(text.data() + text.size()), pos_(begin_) {
    // Frames hold the path nodes their members point at: never moved.
    frames_.reserve(kMaxDepth + 2);
  }

  bool ObjectBegin() { return Open(true); }
  bool ArrayBegin() { return Open(false); }
  bool ObjectEnd(size_t) { return Close(); }
  bool ArrayEnd(size_t) { return Close(); }

  // An unknown key clears pending_, so its value is skipped. A repeated exact spelling, or a
  // repeated folded one, stops for fallback. One exact and one folded spelling both bind, in
  // order.
  bool Key(std::string_view key) {
    Seen(key);
    Frame& f = frames_.back();
    if (f.kind == Frame::kSkip) return true;
    // A record: find the field and note repeated spellings, which the tree
    // would have collapsed into one member.
    Scratch& sc = *scratch_[f.record];
    const FieldBinder::Entry* hit = sc.fields.Find(key, sc.hint);
    if (hit == nullptr) {
      pending_ = {};
      return true;
    }
    const auto idx = static_cast<size_t>(hit - sc.fields.entries().data());
    if (hit->key == key) {
      if (sc.exact[idx]) return Stop();
      sc.exact[idx] = true;
    } else {
      if (std::ranges::find(sc.folded, key) != sc.folded.end()) return Stop();
      sc.folded.emplace_back(key);
    }
    // The member node carries the declared key, so messages use that spelling.
    f.node = {f.path_in, hit->key};
    pending_ = {hit->dst, &OpsOfEntry(*hit)};
    return true;
  }

  bool String(std::string_view s) {
    Seen(s);
    Target t = Next();
    if (t.dst == nullptr) return true;
    while (t.ops->kind == StreamKind::kOptional) t = {t.ops->engage(t.dst), &t.ops->inner()};
    WithPath([&] {
      if (t.ops->text != nullptr) {
        t.ops->text(s, t.dst, st_);
      } else {
        t.ops->scalar(boost::json::value(boost::json::string_view(s.data(), s.size())), t.dst, st_);
      }
    });
    return true;
  }
  bool Int64(int64_t i) { return Scalar(boost::json::value(i)); }
  bool Uint64(uint64_t u) { return Scalar(boost::json::value(u)); }
  bool Double(double d) { return Scalar(boost::json::value(d)); }
  bool Bool(bool b) { return Scalar(boost::json::value(b)); }
  bool Null() { return Scalar(boost::json::value(nullptr)); }

  BindState st_;
  // Set by Stop; RunStreamed then reports kFallback and ignores st_.
  bool fallback = false;

 private:
  struct Target {
    void* dst = nullptr;  // null: the value is not bound
    const StreamOps* ops = nullptr;
  };
  struct Frame {
    enum Kind { kRecord, kVector, kSkip } kind;
    Target target = {};
    const BindState::Node* path_before = nullptr;  // restored at the close
    const BindState::Node* path_in = nullptr;      // inside the container
    BindState::Node node{};              // of a record's current member
    size_t record = 0;                   // a record's scratch
    TimeCheck outer_accept = nullptr;
    size_t depth = 0;                    // a skipped container's nesting
    const char* opened = nullptr;        // a vector's text position at its start
  };
  // A record's fields and the keys seen in its object; kept for reuse by
  // nesting level.
  struct Scratch {
    FieldBinder fields;
    size_t hint = 0;
    std::vector<bool> exact;
    std::vector<std::string> folded;
  };

  static const StreamOps& OpsOfEntry(const FieldBinder::Entry& e) { return e.stream(); }

  // The false becomes error::exception through Go and halts write_some; fallback marks the halt as
  // no syntax error.
  bool Stop() {
    fallback = true;
    return false;
  }

  // Where the value that starts now goes; moves past it.
  Target Next() {
    // The first value takes root_, which is emptied so it is used once.
    if (frames_.empty()) {
      Target t = root_;
      root_ = {};
      return t;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kRecord: {
        Target t = pending_;
        pending_ = {};
        return t;
      }
      case Frame::kVector:
        // Before each element, grow gets the bytes read since the array opened and the bytes left,
        // as far as Seen has tracked them.
        if (f.target.ops->grow != nullptr)
          f.target.ops->grow(f.target.dst, static_cast<size_t>(pos_ - f.opened), static_cast<size_t>(end_ - pos_));
        return {f.target.ops->append(f.target.dst), &f.target.ops->inner()};
      case Frame::kSkip:
        return {};
    }
    return {};
  }

  // Runs a bind of the value with the path of the record member it fills.
  template <class F>
  void WithPath(F bind) {
    const BindState::Node* before = st_.path;
    // Vector elements keep the path Open set for the vector; record members get their member node.
    if (!frames_.empty() && frames_.back().kind == Frame::kRecord) st_.path = &frames_.back().node;
    bind();
    st_.path = before;
  }

  bool Scalar(const boost::json::value& v) {
    Target t = Next();
    if (t.dst == nullptr) return true;
    WithPath([&] { t.ops->scalar(v, t.dst, st_); });
    return true;
  }

  bool Open(bool object) {
    // Inside a skipped container, nested ones only raise depth; Close matches them without frames.
    if (!frames_.empty() && frames_.back().kind == Frame::kSkip) {
      ++frames_.back().depth;
      return true;
    }
    Target t = Next();
    const BindState::Node* before = st_.path;
    // in is the path inside the new container: the member node under a record, else the current
    // path.
    const BindState::Node* in =
        !frames_.empty() && frames_.back().kind == Frame::kRecord ? &frames_.back().node : st_.path;
    if (t.dst == nullptr) return Push({.kind = Frame::kSkip, .path_before = before, .path_in = before});
    // Not null: an optional takes a value, as the tree binder does.
    while (t.ops->kind == StreamKind::kOptional) t = {t.ops->engage(t.dst), &t.ops->inner()};
    // A kOther destination stops the stream for fallback.
    if (t.ops->kind == StreamKind::kOther) return Stop();
    if (object && t.ops->kind == StreamKind::kRecord) {
      // Scratch is kept per nesting level and reused by later records at that level; records_
      // counts the open ones.
      const size_t level = records_++;
      if (scratch_.size() < records_) scratch_.push_back(std::make_unique<Scratch>());
      Scratch& sc = *scratch_[level];
      sc.fields.Reset();
      t.ops->fields(t.dst, sc.fields);
      sc.hint = 0;
      sc.exact.assign(sc.fields.entries().size(), false);
      sc.folded.clear();
      Frame f{.kind = Frame::kRecord, .target = t, .path_before = before, .path_in = in, .record = level};
      f.outer_accept = st_.accept_time;
      st_.accept_time = sc.fields.accept_time_;
      st_.path = in;
      return Push(f);
    }
    if (!object && t.ops->kind == StreamKind::kVector) {
      // Clearing first makes the array's elements replace earlier contents.
      t.ops->clear(t.dst);
      st_.path = in;
      return Push({.kind = Frame::kVector, .target = t, .path_before = before, .path_in = in, .opened = pos_});
    }
    // Any other destination refuses the container as the tree binder does
    // (its message names the container's kind); the container is skipped.
    st_.path = in;
    // An empty value of the container's kind lets the destination's scalar op report the mismatch;
    // the container is then skipped.
    t.ops->scalar(object ? boost::json::value(boost::json::object_kind) : boost::json::value(boost::json::array_kind),
                  t.dst, st_);
    st_.path = before;
    return Push({.kind = Frame::kSkip, .path_before = before, .path_in = before});
  }

  bool Push(const Frame& f) {
    frames_.push_back(f);
    return true;
  }

  bool Close() {
    Frame& f = frames_.back();
    // A skip frame pops only once its depth is back to 0.
    if (f.kind == Frame::kSkip && f.depth > 0) {
      --f.depth;
      return true;
    }
    // Closing a record restores the outer time check, reports missing required fields under the
    // record's path, and frees its scratch level.
    if (f.kind == Frame::kRecord) {
      Scratch& sc = *scratch_[f.record];
      st_.accept_time = f.outer_accept;
      st_.path = f.path_in;
      NoteMissing(sc.fields.entries(), st_);
      --records_;
    }
    st_.path = f.path_before;
    frames_.pop_back();
    return true;
  }

  // How far the text has been read, as the keys and strings that lie in
  // it show (an escaped one is a copy and says nothing).
  void Seen(std::string_view s) {
    // Pointers compare as integers because escaped text lies outside the buffer. A 3-char key at
    // offset 10 sets pos_ to offset 13.
    const auto at = reinterpret_cast<uintptr_t>(s.data());
    const auto begin = reinterpret_cast<uintptr_t>(begin_), end = reinterpret_cast<uintptr_t>(end_);
    if (at >= begin && at <= end && s.size() <= end - at) pos_ = begin_ + (at - begin) + s.size();
  }

  Target root_;
  Target pending_;
  const char* begin_;
  const char* end_;
  const char* pos_;
  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<Scratch>> scratch_;
  size_t records_ = 0;
};

Status RunStreamed(std::string_view text, void* out, const StreamOps& ops, StreamEnd& end) {
  std::string fixed;
  // The rewrite comes before the Streamer is built, so begin_ and end_ bound the text actually
  // parsed.
  if (ReplaceLoneSurrogates(text, fixed)) text = fixed;
  boost::json::basic_parser<Handler<Streamer>> p(Options(), out, ops, text);
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Fallback is checked first because Stop's refusal also set ec.
  if (p.handler().out.fallback) {
    end = StreamEnd::kFallback;
    return {};
  }
  // A syntax error wins over any bind error already noted.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    end = StreamEnd::kSyntax;
    return Fail(SyntaxError(ec, n));
  }
  end = StreamEnd::kBound;
  BindState& st = p.handler().out.st_;
  if (st.error) return Fail(std::move(*st.error));
  return {};
}


}  // namespace detail

// Exact keys are tried first in a ring from hint; with entries id, title, done and hint 1 the
// order is title, done, id. If none is equal, the first FoldEqual match is returned and hint is
// left unchanged.
const FieldBinder::Entry* FieldBinder::Find(std::string_view key, size_t& hint) const {
  std::span<const Entry> es = entries();
  const size_t n = es.size();
  for (size_t k = 0, idx = hint; k < n; ++k, ++idx) {
    if (idx == n) idx = 0;
    if (es[idx].key == key) {
      hint = idx + 1;
      return &es[idx];
    }
  }
  for (const Entry& e : es)
    if (detail::FoldEqual(key, e.key)) return &e;
  return nullptr;
}

}  // namespace taskwren::json
