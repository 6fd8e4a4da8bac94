#pragma once
// JSON for the wire: a streaming Writer whose bytes the clients compare
// exactly, and a lenient binder (case-insensitive keys, unknown keys ignored,
// null leaves fields alone) for request bodies.
//
// Only forward declarations of Boost.JSON appear here; code that touches a
// boost::json::value (Parse's result, a field of that type) includes
// <boost/json/value.hpp> itself.
#include <boost/json/fwd.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/timeutil/time.h"

namespace taskwren::json {

class Writer;
class FieldBinder;

// A record renders itself with `void WriteJSON(json::Writer&) const` (exactly
// one JSON value) and binds itself with `void BindJSON(json::FieldBinder&)`.
template <class T>
concept WritesJSON = requires(const T& v, Writer& w) { v.WriteJSON(w); };
template <class T>
concept BindsJSON = requires(T& v, FieldBinder& b) { v.BindJSON(b); };

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsSpan : std::false_type {};
template <class T, size_t N> struct IsSpan<std::span<T, N>> : std::true_type {};
template <class T> struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A> struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct IsHashMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
inline constexpr bool kIsMap = IsStdMap<T>::value || IsHashMap<T>::value;
// Maps whose own order is already bytewise (char_traits<char> compares as
// unsigned char).
template <class T> struct IsBytewiseMap : std::false_type {};
template <class V, class A>
struct IsBytewiseMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsBytewiseMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};
template <class>
inline constexpr bool kUnsupported = false;

bool IsNull(const boost::json::value& v);
}  // namespace detail

// "Empty" for FieldOmitEmpty: false, numeric zero (also -0.0), "", an empty
// vector/span/map, nullopt (an engaged optional is never empty, even holding
// 0), a null boost::json::value, nullptr. Records and timeutil::Time (also
// the zero time) are never empty.
template <class T>
bool IsEmptyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (WritesJSON<U> || std::is_same_v<U, timeutil::Time>) {
    return false;
  } else if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_underlying(v) == 0;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return true;
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (detail::IsOptional<U>::value) {
    return !v.has_value();
  } else if constexpr (detail::IsVector<U>::value || detail::IsSpan<U>::value || detail::kIsMap<U>) {
    return v.empty();
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    return detail::IsNull(v);
  } else {
    return false;
  }
}

// Builds, beside a Writer's text, the value that text parses to (as Parse
// would give it), so the text need not be parsed again to be checked.
class ValueCapture {
 public:
  ValueCapture();
  ~ValueCapture();
  ValueCapture(const ValueCapture&) = delete;
  ValueCapture& operator=(const ValueCapture&) = delete;

  // The first Raw text that did not parse, else ok.
  Status status() const;
  // The value so far; the capture starts over empty.
  boost::json::value Take();

 private:
  friend class Writer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes compact JSON into a string. Commas are placed automatically: call
// Key before each member value inside an object. A value that cannot be
// written (NaN, an infinity, a time outside years 0..9999) is written as
// null and flags the writer; Finish (and TryMarshal) then fail with it.
class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }
  // Also builds what is written into capture, which must outlive the writes.
  Writer(size_t reserve, ValueCapture& capture) : capture_(&capture) { out_.reserve(reserve); }

  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }
  Writer& Key(std::string_view k);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Float(float v);  // shortest digits of the 32-bit value: 0.1f -> 0.1
  Writer& Bool(bool v);
  Writer& Null();
  // RFC 3339, up to nine fraction digits, "Z" for offset 0.
  Writer& Time(const timeutil::Time& t);
  // A pre-rendered JSON value, copied as is (empty text writes null).
  Writer& Raw(std::string_view json);
  // Objects keep their stored key order, or sorted bytewise (the way a
  // decoded map renders) when sort_keys is set. Strings use our escaping.
  Writer& JsonValue(const boost::json::value& v, bool sort_keys = false);

  template <class T>
  Writer& Value(const T& v);
  template <class T>
  Writer& Field(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  // Skips key and value when IsEmptyValue(v).
  template <class T>
  Writer& FieldOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmptyValue(v)) Field(key, v);
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  Status status() const;
  std::string& str() { return out_; }
  // The text so far; the writer starts over empty.
  std::string Take();
  // Take, or the first error.
  Result<std::string> Finish();

 private:
  void Sep() {
    if (comma_) out_.push_back(',');
  }
  Writer& Open(char c) {
    Sep();
    out_.push_back(c);
    comma_ = false;
    if (capture_ != nullptr) CaptureOpen(c);
    return *this;
  }
  Writer& Close(char c) {
    out_.push_back(c);
    comma_ = true;
    if (capture_ != nullptr) CaptureClose();
    return *this;
  }
  void CaptureOpen(char c);
  void CaptureClose();
  // The number just written from `from` on, as Parse reads it.
  void CaptureNumber(size_t from);
  void Flag(std::string message);
  template <class It>
  Writer& SortedMembers(It first, It last, size_t n);

  std::string out_;
  bool comma_ = false;
  std::optional<Error> error_;
  ValueCapture* capture_ = nullptr;
};

// Value dispatch: records (WriteJSON), bool, integers, enums (as their
// integer), float (32-bit shortest), double, strings, timeutil::Time,
// optional (null when empty), vector/span (array, [] when empty), map and
// unordered_map with string keys (object, keys sorted bytewise),
// boost::json::value, nullptr. char is refused: write a string or an int.
// Note: std::vector<uint8_t> is an array of numbers, not base64.
template <class T>
Writer& Writer::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (WritesJSON<U>) {
    v.WriteJSON(*this);
    return *this;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char8_t> || std::is_same_v<U, wchar_t> ||
                       std::is_same_v<U, char16_t> || std::is_same_v<U, char32_t>) {
    static_assert(detail::kUnsupported<U>, "write a char as a string or as an integer explicitly");
    return *this;
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      return Int(static_cast<int64_t>(v));
    } else {
      return Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_enum_v<U>) {
    return Value(std::to_underlying(v));
  } else if constexpr (std::is_same_v<U, float>) {
    return Float(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Null();
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
    return v == nullptr ? Null() : String(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return String(v);
  } else if constexpr (std::is_same_v<U, timeutil::Time>) {
    return Time(v);
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    return JsonValue(v);
  } else if constexpr (detail::IsOptional<U>::value) {
    return v.has_value() ? Value(*v) : Null();
  } else if constexpr (detail::IsVector<U>::value || detail::IsSpan<U>::value) {
    BeginArray();
    for (const auto& e : v) Value(e);
    return EndArray();
  } else if constexpr (detail::IsBytewiseMap<U>::value) {
    BeginObject();
    for (const auto& [k, e] : v) Field(k, e);
    return EndObject();
  } else if constexpr (detail::kIsMap<U>) {
    static_assert(std::is_convertible_v<const typename U::key_type&, std::string_view>,
                  "map keys must be strings");
    return SortedMembers(v.begin(), v.end(), v.size());
  } else {
    static_assert(detail::kUnsupported<U>, "no JSON form for this type: give it WriteJSON");
    return *this;
  }
}

template <class It>
Writer& Writer::SortedMembers(It first, It last, size_t n) {
  std::vector<It> items;
  items.reserve(n);
  for (It it = first; it != last; ++it) items.push_back(it);
  std::sort(items.begin(), items.end(),
            [](const It& a, const It& b) { return std::string_view(a->first) < std::string_view(b->first); });
  BeginObject();
  for (const It& it : items) Field(it->first, it->second);
  return EndObject();
}

// A JSON string literal with the wire escapes.
std::string Quote(std::string_view s);
// Appends the same to out.
void AppendQuoted(std::string& out, std::string_view s);

// The value as JSON; a value that cannot be written becomes null (see Writer).
template <class T>
std::string Marshal(const T& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}
// As Marshal, but fails on NaN, infinities and out-of-range times.
template <class T>
Result<std::string> TryMarshal(const T& v) {
  Writer w;
  w.Value(v);
  return w.Finish();
}

// ---------------------------------------------------------------------------
// Binding.

// Parses one JSON text (nothing but white space after it). Invalid UTF-8 in
// strings and keys is accepted and replaced by U+FFFD per bad byte, as are
// lone UTF-16 surrogate escapes. Nesting depth up to 1000; no comments, no
// trailing commas. Exact duplicate keys collapse to one member (the last
// value at the first position). Numbers: integers that fit int64 (else
// uint64) stay integers, everything else is a correctly rounded double
// (overflow: +-inf, refused when bound or written; underflow: 0).
Result<boost::json::value> Parse(std::string_view text);

// A rule a bound time must pass (see FieldBinder::AcceptTimes).
using TimeCheck = bool (*)(const timeutil::Time&);

namespace detail {
class BindState;  // the first error and the field path, for messages
class Streamer;
using BindFn = void (*)(const boost::json::value&, void*, BindState&);
using ZeroFn = bool (*)(const void*);

void BindLeaf(const boost::json::value& v, bool& dst, BindState& st);
void BindLeaf(const boost::json::value& v, double& dst, BindState& st);
void BindLeaf(const boost::json::value& v, float& dst, BindState& st);
void BindLeaf(const boost::json::value& v, std::string& dst, BindState& st);
void BindLeaf(const boost::json::value& v, timeutil::Time& dst, BindState& st);
void BindLeaf(const boost::json::value& v, boost::json::value& dst, BindState& st);
// True when out was set (an integer in [lo, hi]).
bool BindSigned(const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out, BindState& st);
bool BindUnsigned(const boost::json::value& v, uint64_t hi, uint64_t& out, BindState& st);

enum class Shape { kNull, kMatch, kMismatch };
// Checks for an array / object (noting a mismatch as the bind error) and
// gives its size.
Shape ExpectArray(const boost::json::value& v, size_t& n, BindState& st);
Shape ExpectObject(const boost::json::value& v, size_t& n, BindState& st);
const boost::json::value& ArrayAt(const boost::json::value& arr, size_t i);
std::string MemberKey(const boost::json::value& obj, size_t i);
const boost::json::value& MemberValue(const boost::json::value& obj, size_t i);
void BindRecord(const boost::json::value& obj, FieldBinder& fields, BindState& st);

Status RunBind(const boost::json::value& v, void* out, BindFn fn);
Status RunUnmarshal(std::string_view text, void* out, BindFn fn);

// What binding as the text is parsed knows of a destination type. Kinds it
// cannot fill piece by piece (maps, boost::json::value, vector<bool>) take
// scalars directly and send a container of theirs to the tree binder.
enum class StreamKind { kLeaf, kRecord, kVector, kOptional, kOther };
struct StreamOps {
  StreamKind kind;
  BindFn scalar;                                                   // any scalar value
  void (*text)(std::string_view s, void* dst, BindState& st);      // a string; null: as a value
  void (*fields)(void* dst, FieldBinder& b);                       // kRecord
  void (*clear)(void* dst);                                        // kVector
  void* (*append)(void* dst);                                      // kVector: a new element
  void* (*engage)(void* dst);                                      // kOptional: the value inside
  const StreamOps& (*inner)();                                     // kVector, kOptional
  // kVector, before an append: `consumed` bytes of text held the elements
  // so far, `remaining` follow (see GrowFromText).
  void (*grow)(void* dst, size_t consumed, size_t remaining) = nullptr;
};
// Before a vector would grow by doubling: room for as many elements as the
// rest of the text holds at the size of those read so far, so that a long
// list is moved once instead of at every doubling. Never more room than
// four bytes per byte of text still to come.
template <class V>
void GrowFromText(V& v, size_t consumed, size_t remaining) {
  const size_t n = v.size();
  if (n < 16 || n != v.capacity() || consumed == 0) return;
  const size_t per = std::max<size_t>(1, consumed / n);
  const size_t more = std::min(remaining / per, 4 * remaining / sizeof(typename V::value_type));
  if (more <= n) return;  // doubling gives as much
  v.reserve(n + more + more / 16);
}
void BindText(std::string_view s, std::string& dst);
void BindTimeText(std::string_view s, timeutil::Time& dst, BindState& st);
template <class T>
const StreamOps& OpsOf();
// Binds while parsing. kFallback (binding stopped) when the text holds what
// only the tree binder binds exactly: a container for a kOther destination,
// or a key repeated in an object that is bound; kSyntax with the parse error.
enum class StreamEnd { kBound, kSyntax, kFallback };
Status RunStreamed(std::string_view text, void* out, const StreamOps& ops, StreamEnd& end);

template <class T>
void Bind(const boost::json::value& v, T& dst, BindState& st);
template <class T>
void BindErased(const boost::json::value& v, void* dst, BindState& st) {
  Bind(v, *static_cast<T*>(dst), st);
}
template <class T>
bool IsZeroErased(const void* p);
}  // namespace detail

// Collects a record's fields during its BindJSON; the record's object is
// then bound in input key order. A key goes to the field declared with
// exactly that key, else to the first field whose key matches ignoring ASCII
// case (U+212A KELVIN SIGN and U+017F LONG S fold to k and s). Unknown keys
// are ignored; keys that match the same field bind in input order, so the
// last one wins. A key repeated with exactly the same spelling collapses
// while parsing: its last value binds once, at the first one's position (so
// {"n":1,"n":null} leaves n as it was). Declared keys must be distinct and
// outlive the bind (string literals).
class FieldBinder {
 public:
  FieldBinder() = default;
  FieldBinder(const FieldBinder&) = delete;
  FieldBinder& operator=(const FieldBinder&) = delete;

  template <class T>
  void Field(std::string_view key, T& dst) {
    Add({key, &dst, &detail::BindErased<T>, nullptr, &detail::OpsOf<T>});
  }
  // Also fails the bind when, after binding, dst holds its zero value
  // (missing, null or empty): 0, false, "", empty vector/map, nullopt, the
  // zero time, null JSON, or a type's own `bool IsZero() const`.
  template <class T>
  void Required(std::string_view key, T& dst) {
    Add({key, &dst, &detail::BindErased<T>, &detail::IsZeroErased<T>, &detail::OpsOf<T>});
  }
  // Leaving a field out is the writer's business: it binds like any other,
  // so one field list serves both directions (see WriteFields).
  template <class T>
  void FieldOmitEmpty(std::string_view key, T& dst) {
    Field(key, dst);
  }
  // The times this record takes: a time (also inside an optional or a
  // vector) that parses but fails `accept` is refused as out of range,
  // leaving the field as it was. Records nested in this one keep their own.
  void AcceptTimes(TimeCheck accept) { accept_time_ = accept; }

 private:
  friend void detail::BindRecord(const boost::json::value&, FieldBinder&, detail::BindState&);
  friend class detail::Streamer;
  struct Entry {
    std::string_view key;
    void* dst;
    detail::BindFn bind;
    detail::ZeroFn zero;  // set for Required fields
    const detail::StreamOps& (*stream)();
  };
  void Add(const Entry& e) {
    if (n_ < kInline) {
      inline_[n_++] = e;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_, inline_ + kInline);
    spill_.push_back(e);
    ++n_;
  }
  // The field a key binds to (see above), or null; `hint` is where the
  // exact search starts and moves past a hit.
  const Entry* Find(std::string_view key, size_t& hint) const;
  void Reset() {
    n_ = 0;
    spill_.clear();
    accept_time_ = nullptr;
  }
  std::span<const Entry> entries() const {
    return spill_.empty() ? std::span<const Entry>(inline_, n_) : std::span<const Entry>(spill_);
  }

  static constexpr size_t kInline = 32;
  Entry inline_[kInline];
  size_t n_ = 0;
  std::vector<Entry> spill_;
  TimeCheck accept_time_ = nullptr;
};

// A record's fields listed once, as a callable `fields(record, visitor)`
// that calls visitor.Field(key, member) or visitor.FieldOmitEmpty(key,
// member) in wire order. The writer and the binder are both visitors:
//   void R::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kFields); }
//   void R::BindJSON(json::FieldBinder& b) { kFields(*this, b); }
template <class R, class F>
void WriteFields(Writer& w, const R& r, const F& fields) {
  w.BeginObject();
  fields(r, w);
  w.EndObject();
}

namespace detail {
template <class T>
void Bind(const boost::json::value& v, T& dst, BindState& st) {
  if constexpr (BindsJSON<T>) {
    size_t n;
    if (ExpectObject(v, n, st) != Shape::kMatch) return;  // null leaves the record
    FieldBinder fields;
    dst.BindJSON(fields);
    BindRecord(v, fields, st);
  } else if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, timeutil::Time> || std::is_same_v<T, boost::json::value>) {
    if constexpr (std::is_same_v<T, long double>) {
      double d = static_cast<double>(dst);
      BindLeaf(v, d, st);
      dst = d;
    } else {
      BindLeaf(v, dst, st);
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x;
    if (BindSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x, st)) dst = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x;
    if (BindUnsigned(v, std::numeric_limits<T>::max(), x, st)) dst = static_cast<T>(x);
  } else if constexpr (std::is_enum_v<T>) {
    auto x = std::to_underlying(dst);
    Bind(v, x, st);
    dst = static_cast<T>(x);
  } else if constexpr (IsOptional<T>::value) {
    if (IsNull(v)) {
      dst.reset();
      return;
    }
    if (!dst.has_value()) dst.emplace();
    Bind(v, *dst, st);
  } else if constexpr (IsVector<T>::value) {
    size_t n;
    Shape s = ExpectArray(v, n, st);
    if (s == Shape::kMismatch) return;
    dst.clear();
    if (s == Shape::kNull) return;
    if constexpr (std::is_same_v<typename T::value_type, bool>) {
      for (size_t i = 0; i < n; ++i) {
        bool b = false;
        Bind(ArrayAt(v, i), b, st);
        dst.push_back(b);
      }
    } else {
      dst.resize(n);
      for (size_t i = 0; i < n; ++i) Bind(ArrayAt(v, i), dst[i], st);
    }
  } else if constexpr (kIsMap<T>) {
    static_assert(std::is_same_v<typename T::key_type, std::string>, "map keys must be std::string");
    size_t n;
    Shape s = ExpectObject(v, n, st);
    if (s == Shape::kMismatch) return;
    if (s == Shape::kNull) {
      dst.clear();
      return;
    }
    // Entries merge into the map; each value binds from its zero value.
    for (size_t i = 0; i < n; ++i) {
      typename T::mapped_type e{};
      Bind(MemberValue(v, i), e, st);
      dst.insert_or_assign(MemberKey(v, i), std::move(e));
    }
  } else {
    static_assert(kUnsupported<T>, "no JSON binding for this type: give it BindJSON");
  }
}

template <class T>
bool IsZeroErased(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_underlying(v) == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || kIsMap<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return IsNull(v);
  } else {
    static_assert(kUnsupported<T>, "Required needs a zero value: give the type bool IsZero() const");
    return false;
  }
}
}  // namespace detail

namespace detail {
// Vectors whose elements can be bound in place (not vector<bool>).
template <class T>
inline constexpr bool kIsFillableVector = false;
template <class E, class A>
inline constexpr bool kIsFillableVector<std::vector<E, A>> = !std::is_same_v<E, bool>;

template <class T>
const StreamOps& OpsOf() {
  if constexpr (BindsJSON<T>) {
    static constexpr StreamOps ops{StreamKind::kRecord, &BindErased<T>, nullptr,
                                   [](void* d, FieldBinder& b) { static_cast<T*>(d)->BindJSON(b); },
                                   nullptr, nullptr, nullptr, nullptr};
    return ops;
  } else if constexpr (IsOptional<T>::value) {
    using V = typename T::value_type;
    static constexpr StreamOps ops{
        StreamKind::kOptional, &BindErased<T>, nullptr, nullptr, nullptr, nullptr,
        [](void* d) -> void* {
          auto& o = *static_cast<T*>(d);
          if (!o.has_value()) o.emplace();
          return &*o;
        },
        &OpsOf<V>};
    return ops;
  } else if constexpr (kIsFillableVector<T>) {
    static constexpr StreamOps ops{StreamKind::kVector, &BindErased<T>, nullptr, nullptr,
                                   [](void* d) { static_cast<T*>(d)->clear(); },
                                   [](void* d) -> void* { return &static_cast<T*>(d)->emplace_back(); }, nullptr,
                                   &OpsOf<typename T::value_type>,
                                   [](void* d, size_t consumed, size_t remaining) {
                                     GrowFromText(*static_cast<T*>(d), consumed, remaining);
                                   }};
    return ops;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static constexpr StreamOps ops{StreamKind::kLeaf, &BindErased<T>,
                                   [](std::string_view s, void* d, BindState&) { BindText(s, *static_cast<T*>(d)); },
                                   nullptr, nullptr, nullptr, nullptr, nullptr};
    return ops;
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    static constexpr StreamOps ops{
        StreamKind::kLeaf, &BindErased<T>,
        [](std::string_view s, void* d, BindState& st) { BindTimeText(s, *static_cast<T*>(d), st); }, nullptr,
        nullptr, nullptr, nullptr, nullptr};
    return ops;
  } else {
    static constexpr bool kContainer = IsVector<T>::value || kIsMap<T> || std::is_same_v<T, boost::json::value>;
    static constexpr StreamOps ops{kContainer ? StreamKind::kOther : StreamKind::kLeaf,
                                   &BindErased<T>,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return ops;
  }
}
}  // namespace detail

// Binds an already parsed value. Top-level null is a no-op for records and
// plain values (it resets an optional and clears a vector or map). The
// error (kind "json") is the first mismatch; binding goes on past it.
template <class T>
Status BindValue(const boost::json::value& v, T& out) {
  return detail::RunBind(v, &out, &detail::BindErased<T>);
}

// Parse + BindValue. Empty text and syntax errors fail.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  return detail::RunUnmarshal(text, &out, &detail::BindErased<T>);
}

// Unmarshal that binds as it parses, without a tree of the whole text: for
// large bodies. Same result and error as Unmarshal for every text (out is
// left as it was on a syntax error); a text only the tree binds exactly
// (see detail::RunStreamed) is bound by Unmarshal.
template <class T>
Status UnmarshalStreamed(std::string_view text, T& out) {
  static_assert(std::is_copy_constructible_v<T>, "a failed parse puts the record back");
  T before = out;
  detail::StreamEnd end = detail::StreamEnd::kBound;
  Status st = detail::RunStreamed(text, &out, detail::OpsOf<T>(), end);
  if (end == detail::StreamEnd::kBound) return st;
  out = std::move(before);
  if (end == detail::StreamEnd::kSyntax) return st;
  return Unmarshal(text, out);
}

}  // namespace taskwren::json
