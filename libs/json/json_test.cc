/*
 * Tests for the JSON writer and binder, most of them table-driven. The writer tests compare
 * Marshal, Quote or Writer output byte for byte (commas, escaping, shortest numbers, RFC 3339
 * times, omitted empty fields) and check that a ValueCapture equals what Parse makes of the same
 * text. The binder tests Unmarshal bodies into small records declared here and check the fields
 * and the first error message: key folding, null handling, integer ranges, time rules, required
 * fields and UTF-8 repair. The streamed tests bind each body twice from the same Prefilled record,
 * once with Unmarshal and once with UnmarshalStreamed, and require identical results.
 */
#include "libs/json/json.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <functional>
#include <limits>


namespace taskwren::json {
namespace {

using ::testing::HasSubstr;

// Builds a Time from civil fields read in a fixed zone `offset` seconds east of UTC and keeps that
// offset, so the writer prints the same local fields. For example,
// CivilAt(2024,5,1,10,0,0,500ms,28800) holds the instant 02:00:00.5 UTC and renders as
// 2024-05-01T10:00:00.5+08:00.
timeutil::Time CivilAt(int y, int mo, int d, int h, int mi, int s, absl::Duration frac, int offset) {
  // The fraction is added after the civil conversion because CivilSecond carries whole seconds
  // only.
  absl::Time t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::FixedTimeZone(offset)) + frac;
  return timeutil::Time{t, offset};
}

// ---------------------------------------------------------------------------
// Writer

struct Item {
  int64_t id = 0;
  std::string name;
  std::vector<int> tags;
  // The chained calls rely on every Writer method returning the writer itself; members come out in
  // call order.
  void WriteJSON(Writer& w) const { w.BeginObject().Field("id", id).Field("name", name).Field("tags", tags).EndObject(); }
};

struct Page {
  std::string title;
  std::vector<Item> items;
  std::optional<Item> first;
  std::vector<std::vector<int>> grid;
  // Uses plain Field throughout, so an empty vector still writes [] and an empty optional still
  // writes null rather than being skipped.
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Field("title", title);
    w.Field("items", items);
    w.Field("first", first);
    w.Field("grid", grid);
    w.EndObject();
  }
};

TEST(Writer, KeysInWrittenOrderAndNestedRecords) {
  // Items are given with id 2 before id 1 to show that a vector keeps its element order; nothing
  // is sorted except map keys.
  Page p{"t", {{2, "b", {1, 2}}, {1, "a", {}}}, Item{9, "z", {7}}, {{1, 2}, {}, {3}}};
  EXPECT_EQ(Marshal(p),
            R"({"title":"t","items":[{"id":2,"name":"b","tags":[1,2]},{"id":1,"name":"a","tags":[]}],)"
            R"("first":{"id":9,"name":"z","tags":[7]},"grid":[[1,2],[],[3]]})");
  // With the vector emptied and the optional reset, both keys stay in the output as [] and null.
  p.items.clear();
  p.first.reset();
  EXPECT_EQ(Marshal(p), R"({"title":"t","items":[],"first":null,"grid":[[1,2],[],[3]]})");
}

TEST(Writer, ManualStreamPlacesCommas) {
  Writer w;
  // Each Close sets the comma flag and each Open clears it after writing its own separator, so
  // "[1,{},[],"x"" comes out with no manual commas.
  w.BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().String("x");
  // Key places the comma before a member, and the value that follows it must not add another; the
  // expected text shows exactly one comma per member.
  w.BeginObject().Key("a").Null().Key("b").BeginArray().Bool(true).Bool(false).EndArray().EndObject();
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([1,{},[],"x",{"a":null,"b":[true,false]}])");
  // Take starts over.
  w.Int(5);
  EXPECT_EQ(w.str(), "5");
}

TEST(Writer, MapKeysSortedBytewise) {
  // Bytewise order puts "" first, uppercase "B" before lowercase "a", the prefix "a" before "aa",
  // and the two-byte é after every ASCII key because its lead byte is above 0x7F.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"aa", 5}, {"", 6}};
  const std::string want = "{\"\":6,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xC3\xA9\":4}";
  EXPECT_EQ(Marshal(m), want);
  // An unordered_map has no useful order of its own, so it goes through SortedMembers; the test
  // requires the same bytes as the std::map.
  std::unordered_map<std::string, int> u(m.begin(), m.end());
  EXPECT_EQ(Marshal(u), want);
  // A map keyed with std::less<> is also bytewise, so it is written in its own iteration order
  // without the extra sort.
  std::map<std::string, std::vector<int>, std::less<>> nested{{"y", {}}, {"x", {1}}};
  EXPECT_EQ(Marshal(nested), R"({"x":[1],"y":[]})");
  EXPECT_EQ(Marshal(std::map<std::string, int>{}), "{}");
  // Keys are escaped like strings.
  EXPECT_EQ(Marshal(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(Writer, Escapes) {
  struct Case {
    std::string in;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\b\f", R"(\b\f)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x1f\x0b", R"(\u0001\u001f\u000b)"},
      {"<a href=\"x\">&amp;</a>", R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
      {"\x7f/'", "\x7f/'"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // é中😀
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                              // a real U+FFFD
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                      // U+10FFFF
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
      {"a\x80" "b", R"(a\ufffdb)"},                                         // lone continuation byte
      {"\xE2\x82" "x", R"(\ufffd\ufffdx)"},                                 // truncated 3-byte sequence
      {"x\xE2\x82", R"(x\ufffd\ufffd)"},                                    // truncated at the end
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                                      // overlong 2-byte
      {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},                            // overlong 3-byte
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},                            // encoded surrogate
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},                  // above U+10FFFF
      {"\xFF\xC3\xA9", "\\ufffd\xC3\xA9"},                                  // bad byte, then valid
      {"\xC3", R"(\ufffd)"},
  };
  // PrintToString shows the raw input bytes in the failure message, because many of the inputs are
  // not printable.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"") << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(Writer, Numbers) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain decimal is used for 1e-6 <= |v| < 1e21, so 1e20 and 9.999999999999999e20 are padded with
  // zeros, 1e21 switches to exponent form, and 1e-7 falls just below the cut-off. Negative zero
  // keeps its sign.
  const Case doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {4.0, "4"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {66.66666666666667, "66.66666666666667"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {0.00001234, "0.00001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-10, "-1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-2e30, "-2e+30"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // Each double goes through Value, which dispatches to Double.
  for (const auto& c : doubles) EXPECT_EQ(Marshal(c.v), c.want) << c.want;

  struct FloatCase {
    float v;
    const char* want;
  };
  // Float writes the shortest digits that read back as the same 32-bit value. So 0.1f prints
  // "0.1", not the longer digits of its widened double.
  const FloatCase floats[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {-0.0f, "-0"},
      {16777216.0f, "16777216"},
      {1e-6f, "0.000001"},  // the cut-off is taken in float, where 1e-6f is not below 1e-6f
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : floats) EXPECT_EQ(Marshal(c.v), c.want) << c.want;

  // The integer extremes check that signed values are widened to int64 and unsigned ones to uint64
  // without loss; int8_t and uint16_t go through the same two paths.
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Marshal(int8_t{-5}), "-5");
  EXPECT_EQ(Marshal(uint16_t{65535}), "65535");
  EXPECT_EQ(Marshal(0), "0");
  // Inside an array the double rules still hold: 1 prints without a fraction and 1e-7 in exponent
  // form.
  EXPECT_EQ(Marshal(std::vector<double>{1, -0.5, 1e-7}), "[1,-0.5,1e-7]");
}

TEST(Writer, NonFiniteNumbersFail) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Marshal swallows the flag and writes null for each non-finite number, so the text stays valid
  // JSON.
  EXPECT_EQ(Marshal(std::vector<double>{1, nan, inf}), "[1,null,null]");
  // TryMarshal reports only the first unwritable value; -inf comes before NaN here, so the message
  // names -Inf.
  auto r = TryMarshal(std::vector<double>{1, -inf, nan});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: -Inf");  // the first one
  EXPECT_EQ(r.error().kind(), "json");
  EXPECT_FALSE(TryMarshal(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_EQ(TryMarshal(2.5).value_or("?"), "2.5");
  Writer w;
  // A raw Double call flags the writer as well; ok() turns false and status() then carries the
  // error instead of success.
  w.Double(nan);
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.status().has_value());
}

TEST(Writer, Times) {
  struct Case {
    timeutil::Time t;
    const char* want;
  };
  // The fraction is printed without trailing zeros (500ms as .5, 120µs as .00012), offsets keep
  // their sign even below an hour (-00:30), and the default Time prints as year 1. The last case
  // checks the year range against the local year printed, not the UTC year.
  const Case cases[] = {
      {CivilAt(2024, 5, 1, 10, 0, 0, absl::ZeroDuration(), 0), "2024-05-01T10:00:00Z"},
      {CivilAt(2024, 5, 1, 10, 0, 0, absl::Milliseconds(500), 8 * 3600), "2024-05-01T10:00:00.5+08:00"},
      {CivilAt(2024, 5, 1, 10, 0, 0, absl::Nanoseconds(123456789), 8 * 3600), "2024-05-01T10:00:00.123456789+08:00"},
      {CivilAt(2024, 5, 1, 10, 0, 0, absl::Microseconds(120), 0), "2024-05-01T10:00:00.00012Z"},
      {CivilAt(1999, 12, 31, 23, 59, 59, absl::ZeroDuration(), -(5 * 3600 + 1800)), "1999-12-31T23:59:59-05:30"},
      {CivilAt(2024, 1, 1, 0, 0, 0, absl::ZeroDuration(), -1800), "2024-01-01T00:00:00-00:30"},
      {timeutil::Time{}, "0001-01-01T00:00:00Z"},
      {CivilAt(0, 1, 1, 0, 0, 0, absl::ZeroDuration(), 0), "0000-01-01T00:00:00Z"},
      {CivilAt(9999, 12, 31, 23, 59, 59, absl::Nanoseconds(999999999), 0), "9999-12-31T23:59:59.999999999Z"},
      // Already year 10000 in UTC; the year that counts is the printed one.
      {CivilAt(9999, 12, 31, 23, 0, 0, absl::ZeroDuration(), -5 * 3600), "9999-12-31T23:00:00-05:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.t), std::string("\"") + c.want + "\"") << c.want;

  // Years beyond four digits have no RFC 3339 form.
  for (const timeutil::Time& far : {CivilAt(10000, 1, 1, 0, 0, 0, absl::ZeroDuration(), 0),
                                    CivilAt(-1, 12, 31, 23, 30, 0, absl::ZeroDuration(), -3600),  // year 0 in UTC
                                    CivilAt(-1, 12, 31, 23, 0, 0, absl::ZeroDuration(), 0)}) {
    EXPECT_EQ(Marshal(far), "null");
    auto r = TryMarshal(far);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "json: time year outside of range [0,9999]");
  }
}

TEST(Writer, EmptyContainersAndNulls) {
  EXPECT_EQ(Marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(Marshal(std::optional<int>{}), "null");
  // An engaged optional writes its value even when that value is zero; only nullopt writes null.
  EXPECT_EQ(Marshal(std::optional<int>{0}), "0");
  EXPECT_EQ(Marshal(std::optional<std::vector<int>>{}), "null");
  // An optional holding an empty vector writes [] rather than null, so the two states stay apart
  // on the wire.
  EXPECT_EQ(Marshal(std::optional<std::vector<int>>{std::vector<int>{}}), "[]");
  EXPECT_EQ(Marshal(nullptr), "null");
  // A null const char* writes null instead of being read as a string.
  EXPECT_EQ(Marshal(static_cast<const char*>(nullptr)), "null");
  EXPECT_EQ(Marshal("lit"), R"("lit")");
  EXPECT_EQ(Marshal(std::string_view("sv")), R"("sv")");
  const int arr[] = {3, 4};
  EXPECT_EQ(Marshal(std::span<const int>(arr)), "[3,4]");
  // vector<bool> writes an array of JSON booleans through the same vector branch as other element
  // types.
  EXPECT_EQ(Marshal(std::vector<bool>{true, false}), "[true,false]");
}

struct Sparse {
  int64_t n = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> opt;
  timeutil::Time at;
  Item rec;
  boost::json::value any;
  // Every member goes through FieldOmitEmpty, so which keys appear depends only on IsEmptyValue
  // for each type.
  void WriteJSON(Writer& w) const {
    w.BeginObject()
        .FieldOmitEmpty("n", n)
        .FieldOmitEmpty("d", d)
        .FieldOmitEmpty("b", b)
        .FieldOmitEmpty("s", s)
        .FieldOmitEmpty("v", v)
        .FieldOmitEmpty("m", m)
        .FieldOmitEmpty("opt", opt)
        .FieldOmitEmpty("at", at)
        .FieldOmitEmpty("rec", rec)
        .FieldOmitEmpty("any", any)
        .EndObject();
  }
};

TEST(Writer, OmitEmpty) {
  Sparse empty;
  // Times and records are never empty.
  EXPECT_EQ(Marshal(empty), R"({"at":"0001-01-01T00:00:00Z","rec":{"id":0,"name":"","tags":[]}})");
  // -0.0 compares equal to 0, so the negative-zero double is omitted too.
  empty.d = -0.0;
  EXPECT_EQ(Marshal(empty), R"({"at":"0001-01-01T00:00:00Z","rec":{"id":0,"name":"","tags":[]}})");

  Sparse full;
  full.n = -1;
  full.d = 0.5;
  full.b = true;
  full.s = "x";
  full.v = {0};
  full.m = {{"k", 0}};
  // These values are all just past empty: -1, a one-element vector holding 0, a map whose only
  // value is 0. Each must appear.
  full.opt = 0;  // engaged: kept even though it holds zero
  full.at = CivilAt(2024, 5, 1, 0, 0, 0, absl::ZeroDuration(), 0);
  // An empty JSON object is not null, so the boost value is written as {}.
  full.any = boost::json::object{};
  EXPECT_EQ(Marshal(full),
            R"({"n":-1,"d":0.5,"b":true,"s":"x","v":[0],"m":{"k":0},"opt":0,"at":"2024-05-01T00:00:00Z",)"
            R"("rec":{"id":0,"name":"","tags":[]},"any":{}})");
}

TEST(Writer, JsonValueOrderAndEscaping) {
  // Parse keeps the input key order. 2.0 reads as a double and is rewritten as "2". The largest
  // uint64 stays an exact unsigned integer.
  auto v = Parse(R"({"b":1,"a":[true,null,1.5,"<\u2028",-7,18446744073709551615],"c":{"z":1,"y":2.0}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Marshal(*v),
            R"({"b":1,"a":[true,null,1.5,"\u003c\u2028",-7,18446744073709551615],"c":{"z":1,"y":2}})");
  Writer w;
  // With sort_keys set, nested objects are sorted too: "c" comes out as {"y":2,"z":1}. Array order
  // is unchanged.
  w.JsonValue(*v, /*sort_keys=*/true);
  EXPECT_EQ(w.Take(), R"({"a":[true,null,1.5,"\u003c\u2028",-7,18446744073709551615],"b":1,"c":{"y":2,"z":1}})");
}

TEST(Writer, Raw) {
  Writer w;
  // Raw text is copied without checking, empty Raw text writes null, and the automatic commas
  // still fall between members.
  w.BeginObject().Key("a").Raw(R"({"pre":[1]})").Key("b").Raw("").Key("c").Int(1).EndObject();
  EXPECT_EQ(w.Take(), R"({"a":{"pre":[1]},"b":null,"c":1})");
}

// The captured value must be what Parse makes of the text, whatever was written.
TEST(Writer, CaptureEqualsTheParsedText) {
  // A local record so that a float member reaches Value through WriteJSON inside maps and vectors.
  struct Rec {
    std::string s;
    float f;
    void WriteJSON(Writer& w) const { w.BeginObject().Field("s", s).Field("f", f).EndObject(); }
  };
  struct Case {
    std::string name;
    std::function<void(Writer&)> write;
  };
  // An instant with a 5 ns fraction and a +08:00 offset, so the captured string must carry all
  // nine fraction digits and the offset.
  const timeutil::Time t{absl::FromUnixSeconds(1767225600) + absl::Nanoseconds(5), 8 * 3600};
  // Each case writes through a different Writer path, and the capture must match Parse's reading
  // of the text, not the value passed in. For example, Double(100.0) prints "100", which Parse
  // reads as an integer; Uint(5) must become int64; a repeated key must collapse to its last value
  // at the first key's position.
  const std::vector<Case> cases = {
      {"scalars", [](Writer& w) { w.BeginArray().Bool(true).Bool(false).Null().Int(-7).Int(0).EndArray(); }},
      {"uint fitting int64", [](Writer& w) { w.BeginArray().Uint(5).Uint(18446744073709551615u).EndArray(); }},
      {"doubles", [](Writer& w) {
         w.BeginArray().Double(1.5).Double(100.0).Double(-0.0).Double(1e21).Double(1e-7).Double(0.1).EndArray();
       }},
      {"floats", [](Writer& w) { w.BeginArray().Float(0.1f).Float(3.0f).Float(1e30f).EndArray(); }},
      {"non-finite is null", [](Writer& w) { w.BeginArray().Double(std::nan("")).Float(INFINITY).EndArray(); }},
      {"strings", [](Writer& w) {
         w.BeginArray().String("").String("a\"b\\c\n").String("\u2028<>&").String("开会").EndArray();
       }},
      {"invalid bytes", [](Writer& w) {
         w.BeginObject().Key("k\xff").String("a\xe4\xb8").Key("\xed\xa0\x80").String("\xc0\xaf").EndObject();
       }},
      {"times", [&](Writer& w) { w.BeginArray().Time(t).Time(timeutil::Time{}).EndArray(); }},
      {"raw", [](Writer& w) { w.BeginObject().Key("a").Raw(R"({"pre":[1,2.5]})").Key("b").Raw("").EndObject(); }},
      {"nested and empty", [](Writer& w) {
         w.BeginObject().Key("a").BeginArray().BeginObject().EndObject().BeginArray().EndArray().EndArray();
         w.Key("b").BeginObject().Key("c").BeginArray().Int(1).BeginArray().Int(2).EndArray().Int(3).EndArray();
         w.EndObject().Key("d").Int(4).EndObject();
       }},
      {"repeated key", [](Writer& w) {
         w.BeginObject().Key("a").Int(1).Key("b").Int(2).Key("a").BeginArray().Int(3).EndArray().EndObject();
       }},
      {"records, maps and json values", [](Writer& w) {
         std::map<std::string, int> m{{"z", 1}, {"a", 2}};
         std::unordered_map<std::string, std::vector<Rec>> u{{"k", {Rec{"x", 0.2f}}}, {"j", {}}};
         boost::json::value v = boost::json::object{{"q", 1}, {"p", boost::json::array{1.25, "s", nullptr}}};
         w.BeginArray().Value(m).Value(u).Value(v).JsonValue(v, true).Value(std::optional<int>()).EndArray();
       }},
      {"top-level scalar", [](Writer& w) { w.String("only"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, because Take empties it and status keeps the first Raw failure.
    ValueCapture capture;
    // Reserve 0 is passed only to reach the constructor that takes a capture.
    Writer w(0, capture);
    c.write(w);
    const std::string text = w.Take();
    // The written text is reparsed so the capture can be compared against Parse itself.
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    const boost::json::value got = capture.Take();
    EXPECT_EQ(got, *parsed) << text << " captured as " << boost::json::serialize(got);
    // A true status means no Raw text failed to parse during the case.
    EXPECT_TRUE(capture.status());
  }
}

TEST(Writer, CaptureReportsRawTextThatDoesNotParse) {
  ValueCapture capture;
  Writer w(0, capture);
  // The malformed Raw text is still copied into the output; only the capture records the failure.
  w.BeginObject().Key("a").Raw("{oops").EndObject();
  EXPECT_EQ(w.Take(), R"({"a":{oops})");
  EXPECT_FALSE(capture.status());
}

// ---------------------------------------------------------------------------
// Binder

struct Cased {
  // Two fields whose keys differ only in case, so exact and case-folded matches can be told apart.
  // kind and status hold the letters k and s, which the KELVIN SIGN and LONG S fold to.
  int64_t Num = 0;
  int64_t num = 0;
  std::string kind;
  std::string status;
  void BindJSON(FieldBinder& b) {
    b.Field("Num", Num);
    b.Field("num", num);
    b.Field("kind", kind);
    b.Field("status", status);
  }
};

TEST(Binder, KeyMatching) {
  struct Case {
    std::string body;
    int64_t Num, num;
    std::string kind, status;
  };
  // Traces of the matching rule: "NUM" has no exact match and goes to Num, the first field
  // declared. In {"nUm":4,"num":5}, nUm folds to Num and num matches num exactly. Near-miss keys
  // such as "kinds", "k ind" and "" bind nothing and raise no error.
  const Case cases[] = {
      {R"({"num":1})", 0, 1, "", ""},
      {R"({"Num":2})", 2, 0, "", ""},
      {R"({"NUM":3})", 3, 0, "", ""},  // no exact match: the first declared wins
      {R"({"nUm":4,"num":5})", 4, 5, "", ""},
      {R"({"num":1,"NUM":2})", 2, 1, "", ""},
      {R"({"KIND":"a","Status":"b"})", 0, 0, "a", "b"},
      {"{\"\\u212Aind\":\"k\"}", 0, 0, "k", ""},   // KELVIN SIGN folds to k
      {"{\"\\u017Ftatus\":\"s\"}", 0, 0, "", "s"},  // LONG S folds to s
      {R"({"kinds":"x","kin":"y","k ind":"z","":"w"})", 0, 0, "", ""},
      {R"({"unknown":{"deep":[1,{"x":null}]},"other":"q","num":7})", 0, 7, "", ""},
  };
  for (const auto& c : cases) {
    Cased got;
    // Every body here is valid, so any failure would be a key-matching error.
    ASSERT_TRUE(Unmarshal(c.body, got).has_value()) << c.body;
    EXPECT_EQ(got.Num, c.Num) << c.body;
    EXPECT_EQ(got.num, c.num) << c.body;
    EXPECT_EQ(got.kind, c.kind) << c.body;
    EXPECT_EQ(got.status, c.status) << c.body;
  }
}

struct One {
  int64_t num = 0;
  void BindJSON(FieldBinder& b) { b.Field("num", num); }
};

TEST(Binder, RepeatedKeysLastWins) {
  // An exact repeat collapses while parsing. "num" and "NUM" are different keys that both reach
  // the only field, so they bind in input order and the later value wins either way.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"num":1,"num":2})", 2},
      {R"({"num":1,"NUM":2})", 2},
      {R"({"NUM":1,"num":2})", 2},
  };
  for (const auto& [body, want] : cases) {
    One got;
    ASSERT_TRUE(Unmarshal(body, got).has_value()) << body;
    EXPECT_EQ(got.num, want) << body;
  }
}

struct Inner {
  int64_t n = 0;
  std::string s;
  void BindJSON(FieldBinder& b) {
    b.Field("n", n);
    b.Field("s", s);
  }
};

// One field of each bindable kind, so the null and wrong-type tables can reach every branch of
// Bind.
struct All {
  int64_t i = 0;
  uint32_t u = 0;
  std::string s;
  bool b = false;
  double d = 0;
  float f = 0;
  timeutil::Time t;
  std::optional<int64_t> opt;
  std::vector<int64_t> v;
  std::map<std::string, int64_t> m;
  Inner in;
  std::optional<Inner> oin;
  std::vector<Inner> vr;
  boost::json::value any;
  void BindJSON(FieldBinder& fb) {
    fb.Field("i", i);
    fb.Field("u", u);
    fb.Field("s", s);
    fb.Field("b", b);
    fb.Field("d", d);
    fb.Field("f", f);
    fb.Field("t", t);
    fb.Field("opt", opt);
    fb.Field("v", v);
    fb.Field("m", m);
    fb.Field("in", in);
    fb.Field("oin", oin);
    fb.Field("vr", vr);
    fb.Field("any", any);
  }
};

// Every field holds a non-zero value, so a bind that leaves a field alone can be told apart from
// one that clears it.
All Filled() {
  All a;
  a.i = 1;
  a.u = 2;
  a.s = "s";
  a.b = true;
  a.d = 1.5;
  a.f = 2.5f;
  a.t = CivilAt(2024, 5, 1, 0, 0, 0, absl::ZeroDuration(), 0);
  a.opt = 3;
  a.v = {4};
  a.m = {{"k", 5}};
  a.in = {6, "in"};
  a.oin = Inner{7, "oin"};
  a.vr = {{8, "vr"}};
  a.any = 9;
  return a;
}

// Null for every field: scalars, strings, times and records keep their values, while optionals
// reset, vectors and maps clear, and a boost value becomes null.
TEST(Binder, NullSemantics) {
  All a = Filled();
  const char* body =
      R"({"i":null,"u":null,"s":null,"b":null,"d":null,"f":null,"t":null,"opt":null,"v":null,"m":null,)"
      R"("in":null,"oin":null,"vr":null,"any":null})";
  // Null is never a type error, so the bind succeeds even though no field received a value.
  ASSERT_TRUE(Unmarshal(body, a).has_value());
  // Plain values, times and records stay.
  EXPECT_EQ(a.i, 1);
  EXPECT_EQ(a.u, 2u);
  EXPECT_EQ(a.s, "s");
  EXPECT_TRUE(a.b);
  EXPECT_EQ(a.d, 1.5);
  EXPECT_EQ(a.f, 2.5f);
  EXPECT_EQ(a.t, CivilAt(2024, 5, 1, 0, 0, 0, absl::ZeroDuration(), 0));
  EXPECT_EQ(a.in.n, 6);
  EXPECT_EQ(a.in.s, "in");
  // Optionals reset, containers clear, a JSON value becomes null.
  EXPECT_FALSE(a.opt.has_value());
  EXPECT_FALSE(a.oin.has_value());
  EXPECT_TRUE(a.v.empty());
  EXPECT_TRUE(a.m.empty());
  EXPECT_TRUE(a.vr.empty());
  EXPECT_TRUE(a.any.is_null());
}

TEST(Binder, WrongTypes) {
  // Messages name the JSON kind found, the field path, and the target type. A bad vector element
  // or map value reports the container's own key with the element's type (e.g. "v" of type
  // integer). A record inside a vector extends the path without an index ("vr.s").
  const std::pair<const char*, const char*> cases[] = {
      {R"({"i":"1"})", R"(json: cannot bind string into field "i" of type integer)"},
      {R"({"i":true})", R"(json: cannot bind bool into field "i" of type integer)"},
      {R"({"i":[1]})", R"(json: cannot bind array into field "i" of type integer)"},
      {R"({"u":{}})", R"(json: cannot bind object into field "u" of type unsigned integer)"},
      {R"({"s":1})", R"(json: cannot bind number into field "s" of type string)"},
      {R"({"s":false})", R"(json: cannot bind bool into field "s" of type string)"},
      {R"({"b":"true"})", R"(json: cannot bind string into field "b" of type bool)"},
      {R"({"b":1})", R"(json: cannot bind number into field "b" of type bool)"},
      {R"({"d":"1.5"})", R"(json: cannot bind string into field "d" of type float)"},
      {R"({"f":[]})", R"(json: cannot bind array into field "f" of type float32)"},
      {R"({"t":5})", R"(json: cannot bind number into field "t" of type time)"},
      {R"({"opt":"x"})", R"(json: cannot bind string into field "opt" of type integer)"},
      {R"({"v":{}})", R"(json: cannot bind object into field "v" of type array)"},
      {R"({"v":"1,2"})", R"(json: cannot bind string into field "v" of type array)"},
      {R"({"v":[1,"x"]})", R"(json: cannot bind string into field "v" of type integer)"},
      {R"({"m":[]})", R"(json: cannot bind array into field "m" of type object)"},
      {R"({"m":{"a":"x"}})", R"(json: cannot bind string into field "m" of type integer)"},
      {R"({"in":[]})", R"(json: cannot bind array into field "in" of type object)"},
      {R"({"in":{"n":"x"}})", R"(json: cannot bind string into field "in.n" of type integer)"},
      {R"({"vr":[{"n":1},{"s":2}]})", R"(json: cannot bind number into field "vr.s" of type string)"},
  };
  for (const auto& [body, want] : cases) {
    All a;
    // A fresh All per case, so the first mismatch in the body is the one reported.
    auto st = Unmarshal(body, a);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().message(), want) << body;
    EXPECT_EQ(st.error().kind(), "json");
    // These errors carry only a message and the kind "json", with no detail attached.
    EXPECT_FALSE(st.error().detail().has_value()) << "no codes to render";
  }
}

TEST(Binder, ErrorKeepsFirstAndBindsTheRest) {
  All a;
  // Binding goes on after the first error: "s" is still set. The later bad "b" is not reported,
  // because only the first error is kept.
  auto st = Unmarshal(R"({"i":"x","s":"kept","b":"y"})", a);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(json: cannot bind string into field "i" of type integer)");
  EXPECT_EQ(a.s, "kept");
}

struct Ints {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  void BindJSON(FieldBinder& b) {
    b.Field("i8", i8);
    b.Field("u8", u8);
    b.Field("i32", i32);
    b.Field("i64", i64);
    b.Field("u64", u64);
  }
};

TEST(Binder, IntegersOnlyInRange) {
  // Refused bodies include integral-looking doubles (1.0, 1e3), which Parse keeps as doubles.
  // 9223372036854775808 arrives as uint64 and exceeds the int64 bound. 18446744073709551616
  // overflows uint64 and becomes a double.
  const char* refused[] = {
      R"({"i64":1.5})",  R"({"i64":1e3})",  R"({"i64":1.0})", R"({"i64":-1.0})",
      R"({"i64":9223372036854775808})",     R"({"i64":-9223372036854775809})",
      R"({"i8":128})",   R"({"i8":-129})",  R"({"u8":256})", R"({"u8":-1})",
      R"({"u64":-1})",   R"({"u64":18446744073709551616})",    R"({"i32":2147483648})",
  };
  for (const char* body : refused) {
    Ints got;
    // Every field starts at 42, so a refused value can be seen to leave its field untouched.
    got.i8 = got.u8 = got.i32 = got.i64 = got.u64 = 42;
    auto st = Unmarshal(body, got);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_THAT(st.error().message(), HasSubstr("json: cannot bind number ")) << body;
    EXPECT_EQ(got.i8, 42) << body;  // a refused value leaves the field alone
    EXPECT_EQ(got.i64, 42) << body;
    EXPECT_EQ(got.u64, 42u) << body;
  }
  Ints got;
  auto st = Unmarshal(R"({"i64":1.5})", got);
  // The message quotes the number as read (1.5, -1) along with the field and its type.
  EXPECT_EQ(st.error().message(), R"(json: cannot bind number 1.5 into field "i64" of type integer)");
  st = Unmarshal(R"({"u8":-1})", got);
  EXPECT_EQ(st.error().message(), R"(json: cannot bind number -1 into field "u8" of type unsigned integer)");

  // The exact bounds of each width are accepted: -128 and 255 for the 8-bit fields, the int32
  // minimum, and both ends of int64 and uint64.
  ASSERT_TRUE(Unmarshal(R"({"i8":-128,"u8":255,"i32":-2147483648,"i64":-9223372036854775808,)"
                        R"("u64":18446744073709551615})",
                        got)
                  .has_value());
  EXPECT_EQ(got.i8, -128);
  EXPECT_EQ(got.u8, 255);
  EXPECT_EQ(got.i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(got.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(got.u64, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(Unmarshal(R"({"i64":9223372036854775807,"u64":0})", got).has_value());
  EXPECT_EQ(got.i64, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(got.u64, 0u);
}

TEST(Binder, FloatingPoint) {
  struct Case {
    const char* body;
    double d;
    float f;
  };
  // Integers bind into doubles. The largest uint64 rounds to the nearest double. 0.1 bound into a
  // float equals 0.1f, so the float is rounded from the text, not truncated.
  const Case cases[] = {
      {R"({"d":1,"f":2})", 1.0, 2.0f},
      {R"({"d":-2.5e-3,"f":0.1})", -2.5e-3, 0.1f},
      {R"({"d":18446744073709551615})", 18446744073709551615.0, 0},
      {R"({"d":66.66666666666667})", 66.66666666666667, 0},
      // Boost.JSON 1.81's own reading of this text is one unit off.
      {R"({"d":8.401877171547096e-15})", 8.401877171547096e-15, 0},
      {R"({"d":1e-400})", 0.0, 0},  // underflow reads as zero
  };
  for (const auto& c : cases) {
    All a;
    ASSERT_TRUE(Unmarshal(c.body, a).has_value()) << c.body;
    EXPECT_EQ(a.d, c.d) << c.body;
    EXPECT_EQ(a.f, c.f) << c.body;
  }
  // ±1e400 overflow to infinity and are refused. 1e39 fits a double but is beyond the float range,
  // so the float field refuses it.
  for (const char* body : {R"({"d":1e400})", R"({"d":-1e400})", R"({"f":1e39})"}) {
    All a;
    auto st = Unmarshal(body, a);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_THAT(st.error().message(), HasSubstr("json: cannot bind number ")) << body;
  }
}

TEST(Binder, Times) {
  struct Case {
    const char* body;
    std::optional<timeutil::Time> want;  // nullopt: refused
  };
  // A distinct starting time shows that null and every refused text leave the field as it was.
  const timeutil::Time before = CivilAt(2000, 1, 1, 0, 0, 0, absl::ZeroDuration(), 0);
  // Refused texts include an invalid month, a day past the end of February, a date with no time, a
  // space in place of T, and the empty string. All sets no AcceptTimes rule, so the extreme
  // four-digit instants bind.
  const Case cases[] = {
      {R"({"t":"2024-05-01T10:00:00Z"})", CivilAt(2024, 5, 1, 10, 0, 0, absl::ZeroDuration(), 0)},
      {R"({"t":"2024-05-01T10:00:00.5+08:00"})", CivilAt(2024, 5, 1, 10, 0, 0, absl::Milliseconds(500), 28800)},
      {R"({"t":null})", before},
      {R"({"t":"2024-13-01T00:00:00Z"})", std::nullopt},
      {R"({"t":"2024-02-30T00:00:00Z"})", std::nullopt},
      {R"({"t":"2024-05-01"})", std::nullopt},
      {R"({"t":"2024-05-01 10:00:00Z"})", std::nullopt},
      {R"({"t":""})", std::nullopt},
      // Without a rule of the record's any parsed instant binds, the ends
      // of the four-digit years included.
      {R"({"t":"9999-12-31T23:00:00Z"})", *timeutil::ParseRFC3339("9999-12-31T23:00:00Z")},
      {R"({"t":"0001-01-01T00:00:00Z"})", timeutil::Time{}},
      {R"({"t":"0001-01-01T08:00:00+08:00"})", timeutil::Time{timeutil::Time::ZeroInstant(), 8 * 3600}},
  };
  for (const auto& c : cases) {
    All a;
    a.t = before;
    auto st = Unmarshal(c.body, a);
    if (!c.want) {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(a.t, before);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.body;
    EXPECT_EQ(a.t, *c.want) << c.body;
    // The offset is checked on its own so that the offset the text carried is verified, not only
    // the instant.
    EXPECT_EQ(a.t.offset_seconds, c.want->offset_seconds) << c.body;
  }
  All a;
  // A parse failure quotes the text and names the field.
  EXPECT_EQ(Unmarshal(R"({"t":"2024-05-01"})", a).error().message(),
            R"(json: cannot parse "2024-05-01" as an RFC 3339 time in field "t")");
}

// Takes the times of 2000 and later.
bool From2000(const timeutil::Time& t) {
  // Compares instants, so the offset does not matter: 07:59:59+08:00 is 23:59:59 UTC on the day
  // before and is refused.
  return t.instant >= absl::FromCivil(absl::CivilSecond(2000, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

struct Undated {
  timeutil::Time t;
  void BindJSON(FieldBinder& b) { b.Field("t", t); }
};

// The rule set here applies to t, the optional ot and each element of vt, but not to the nested
// Undated, which keeps its own (none).
struct Dated {
  timeutil::Time t;
  std::optional<timeutil::Time> ot;
  std::vector<timeutil::Time> vt;
  Undated in;
  void BindJSON(FieldBinder& b) {
    b.AcceptTimes(From2000);
    b.Field("t", t);
    b.Field("ot", ot);
    b.Field("vt", vt);
    b.Field("in", in);
  }
};

TEST(Binder, RecordsRefuseTheTimesTheirRuleRejects) {
  const timeutil::Time before = CivilAt(2010, 1, 1, 0, 0, 0, absl::ZeroDuration(), 0);
  struct Case {
    const char* body;
    const char* error;  // nullptr: binds
  };
  // Cases where two errors occur show that the first error in input order is the one reported,
  // whichever check produced it.
  const Case cases[] = {
      {R"({"t":"2000-01-01T00:00:00Z"})", nullptr},
      {R"({"t":"2000-01-01T07:59:59+08:00"})", R"(json: time "2000-01-01T07:59:59+08:00" is out of range in field "t")"},
      {R"({"ot":"1999-12-31T23:59:59Z"})", R"(json: time "1999-12-31T23:59:59Z" is out of range in field "ot")"},
      {R"({"vt":["2024-01-01T00:00:00Z","1999-01-01T00:00:00Z"]})",
       R"(json: time "1999-01-01T00:00:00Z" is out of range in field "vt")"},
      // A nested record keeps its own rule (here none).
      {R"({"in":{"t":"1999-01-01T00:00:00Z"}})", nullptr},
      // The first error wins, in input order.
      {R"({"t":"1999-01-01T00:00:00Z","ot":"x"})", R"(json: time "1999-01-01T00:00:00Z" is out of range in field "t")"},
      {R"({"ot":"x","t":"1999-01-01T00:00:00Z"})", R"(json: cannot parse "x" as an RFC 3339 time in field "ot")"},
  };
  for (const auto& c : cases) {
    Dated d;
    // t starts at a time that passes the rule, so a refused time can be seen to leave it
    // unchanged.
    d.t = before;
    auto st = Unmarshal(c.body, d);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message(), c.error) << c.body;
    EXPECT_EQ(d.t, before) << c.body;
  }
  Dated d;
  // The 1999 time binds inside the nested record because Undated set no rule.
  ASSERT_TRUE(Unmarshal(R"({"in":{"t":"1999-01-01T00:00:00Z"}})", d).has_value());
  EXPECT_EQ(d.in.t, CivilAt(1999, 1, 1, 0, 0, 0, absl::ZeroDuration(), 0));
}

TEST(Binder, InvalidUtf8AndLoneSurrogatesBecomeReplacementChars) {
  struct Case {
    std::string body;
    std::string want;
  };
  // R holds the three UTF-8 bytes of U+FFFD, which each bad byte or lone surrogate becomes.
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"{\"s\":\"a\x80" "b\xE2\x82\"}", "a" + R + "b" + R + R},
      {"{\"s\":\"\xED\xA0\x80\"}", R + R + R},
      {R"({"s":"\ud800"})", R},
      {R"({"s":"\ud800\u0041"})", R + "A"},
      {R"({"s":"\udc00\ud83d\ude00"})", R + "\xF0\x9F\x98\x80"},
      {R"({"s":"\ud800\ud800\udc00"})", R + "\xF0\x90\x80\x80"},
      {R"({"s":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
      {R"({"s":"\u00e9\t"})", "\xC3\xA9\t"},
  };
  for (const auto& c : cases) {
    All a;
    ASSERT_TRUE(Unmarshal(c.body, a).has_value()) << testing::PrintToString(c.body);
    EXPECT_EQ(a.s, c.want) << testing::PrintToString(c.body);
  }
  // Keys and values kept as JSON are cleaned too.
  All a;
  // Invalid bytes in a map key and inside a boost value are also replaced, so both reach the
  // record as valid UTF-8.
  ASSERT_TRUE(Unmarshal("{\"m\":{\"k\xFF\":1},\"any\":{\"x\":\"\xC0\"}}", a).has_value());
  EXPECT_EQ(a.m.count("k" + R), 1u);
  EXPECT_EQ(std::string(a.any.at("x").as_string().c_str()), R);
  // After cleaning, the replacement character is valid text and is written as raw bytes, not
  // escaped.
  EXPECT_EQ(Marshal(a.any), "{\"x\":\"" + R + "\"}");  // now valid, so written as is
}

// Mixes a vector, an optional and a map of records, and a vector of vectors, to show how each
// container treats what it already holds.
struct Order {
  std::string id;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::map<std::string, Inner> by;
  std::vector<std::vector<int64_t>> grid;
  void BindJSON(FieldBinder& b) {
    b.Field("id", id);
    b.Field("items", items);
    b.Field("extra", extra);
    b.Field("by", by);
    b.Field("grid", grid);
  }
};

TEST(Binder, NestedRecordsAndContainers) {
  Order o;
  // Prefilled containers: three old items that the array must replace, and a stale "new" entry
  // whose values must not survive into the new binding.
  o.items = {{1, "old"}, {2, "old"}, {3, "old"}};
  o.by = {{"old", {1, "o"}}, {"new", {9, "stale"}}};
  // "ID" and "S" bind through case folding to id and s.
  ASSERT_TRUE(Unmarshal(R"({"ID":"x","items":[{"n":5},{"S":"t"}],"extra":{"n":6},)"
                        R"("by":{"new":{"s":"fresh"}},"grid":[[1,2],[],[3]]})",
                        o)
                  .has_value());
  EXPECT_EQ(o.id, "x");
  // Arrays replace what was there; each element binds from scratch.
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].n, 5);
  EXPECT_EQ(o.items[0].s, "");
  EXPECT_EQ(o.items[1].n, 0);
  EXPECT_EQ(o.items[1].s, "t");
  ASSERT_TRUE(o.extra.has_value());
  EXPECT_EQ(o.extra->n, 6);
  // Objects merge into a map; a present key's value binds from scratch.
  ASSERT_EQ(o.by.size(), 2u);
  // "old" is absent from the input and survives the merge. "new" is bound from a zero Inner, so
  // its old n of 9 is gone.
  EXPECT_EQ(o.by["old"].s, "o");
  EXPECT_EQ(o.by["new"].n, 0);
  EXPECT_EQ(o.by["new"].s, "fresh");
  EXPECT_EQ(o.grid, (std::vector<std::vector<int64_t>>{{1, 2}, {}, {3}}));
  // An existing optional record is bound into, not replaced.
  ASSERT_TRUE(Unmarshal(R"({"extra":{"s":"more"}})", o).has_value());
  EXPECT_EQ(o.extra->n, 6);
  EXPECT_EQ(o.extra->s, "more");
}

// Three required fields of different kinds (string, vector, time) and one plain field, so each
// zero test can be reached separately.
struct Req {
  std::string name;
  int64_t count = 0;
  std::vector<int64_t> ids;
  timeutil::Time at;
  void BindJSON(FieldBinder& b) {
    b.Required("name", name);
    b.Field("count", count);
    b.Required("ids", ids);
    b.Required("at", at);
  }
};

struct ReqOuter {
  Req req;
  void BindJSON(FieldBinder& b) { b.Field("req", req); }
};

TEST(Binder, Required) {
  // The Required check runs after binding: "" and null both leave name at zero, an empty array
  // leaves ids empty, and the year-1 time counts as zero. A zero count passes because count is a
  // plain field.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","ids":[1],"at":"2024-05-01T00:00:00Z"})", nullptr},
      {R"({"NAME":"a","ids":[1],"at":"2024-05-01T00:00:00Z","count":0})", nullptr},
      {R"({"ids":[1],"at":"2024-05-01T00:00:00Z"})", R"(json: required field "name" is missing or empty)"},
      {R"({"name":"","ids":[1],"at":"2024-05-01T00:00:00Z"})", R"(json: required field "name" is missing or empty)"},
      {R"({"name":null,"ids":[1],"at":"2024-05-01T00:00:00Z"})", R"(json: required field "name" is missing or empty)"},
      {R"({"name":"a","ids":[],"at":"2024-05-01T00:00:00Z"})", R"(json: required field "ids" is missing or empty)"},
      {R"({"name":"a","ids":[1]})", R"(json: required field "at" is missing or empty)"},
      {R"({"name":"a","ids":[1],"at":"0001-01-01T00:00:00Z"})", R"(json: required field "at" is missing or empty)"},
  };
  for (const auto& [body, want] : cases) {
    Req r;
    auto st = Unmarshal(body, r);
    if (want == nullptr) {
      EXPECT_TRUE(st.has_value()) << body << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().message(), want) << body;
  }
  ReqOuter o;
  // A missing required field in a nested record reports the full path "req.ids".
  auto st = Unmarshal(R"({"req":{"name":"a","at":"2024-05-01T00:00:00Z"}})", o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(json: required field "req.ids" is missing or empty)");
}

// More fields than FieldBinder keeps inline.
struct Wide {
  // Forty fields, more than the 32 kept inline, so later entries reach the spill vector.
  int64_t vals[40] = {};
  void BindJSON(FieldBinder& b) {
    // The keys live in a static vector because FieldBinder keeps only string_views; keys built on
    // the fly would be freed before the bind reads them.
    static const std::vector<std::string> keys = [] {
      std::vector<std::string> k;
      for (int i = 0; i < 40; ++i) k.push_back(std::string("f").append(std::to_string(i)));
      return k;
    }();
    // The Required field comes last, so its zero check has to work on an entry that lives in the
    // spill vector.
    for (int i = 0; i < 39; ++i) b.Field(keys[i], vals[i]);
    b.Required(keys[39], vals[39]);
  }
};

TEST(Binder, ManyFields) {
  Wide w;
  // "F32" binds through case folding to an entry past the inline array, so Find searches every
  // entry, spilled ones included.
  ASSERT_TRUE(Unmarshal(R"({"f0":1,"f31":2,"F32":3,"f38":4,"f39":5})", w).has_value());
  EXPECT_EQ(w.vals[0], 1);
  EXPECT_EQ(w.vals[31], 2);
  EXPECT_EQ(w.vals[32], 3);
  EXPECT_EQ(w.vals[38], 4);
  EXPECT_EQ(w.vals[39], 5);
  Wide w2;
  // A missing required field past the inline array is still reported, and the other field in the
  // body still binds.
  auto st = Unmarshal(R"({"f35":1})", w2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(json: required field "f39" is missing or empty)");
  EXPECT_EQ(w2.vals[35], 1);
}

TEST(Binder, TopLevel) {
  Inner in{5, "x"};
  // A top-level null leaves a record alone. A top-level array is refused with "value" in place of
  // a field path.
  ASSERT_TRUE(Unmarshal("null", in).has_value());
  EXPECT_EQ(in.n, 5);
  auto st = Unmarshal("[]", in);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot bind array into value of type object");

  std::vector<int64_t> v{9};
  // White space around the text is allowed, and the array replaces the old contents.
  ASSERT_TRUE(Unmarshal(" [1, 2] ", v).has_value());
  EXPECT_EQ(v, (std::vector<int64_t>{1, 2}));
  // An object cannot bind into a vector.
  EXPECT_FALSE(Unmarshal("{}", v).has_value());
  // A top-level null clears the vector.
  ASSERT_TRUE(Unmarshal("null", v).has_value());
  EXPECT_TRUE(v.empty());

  int64_t n = 0;
  ASSERT_TRUE(Unmarshal("17", n).has_value());
  EXPECT_EQ(n, 17);
  std::string s;
  ASSERT_TRUE(Unmarshal(R"("hi")", s).has_value());
  EXPECT_EQ(s, "hi");
  boost::json::value any;
  ASSERT_TRUE(Unmarshal(R"({"k":[1,"2"]})", any).has_value());
  EXPECT_EQ(Marshal(any), R"({"k":[1,"2"]})");

  // Binding an already parsed or built value.
  boost::json::value built = {{"N", 3}, {"s", "y"}};
  Inner from;
  ASSERT_TRUE(BindValue(built, from).has_value());
  EXPECT_EQ(from.n, 3);
  EXPECT_EQ(from.s, "y");
}

TEST(Binder, SyntaxRefused) {
  // Truncated input reports "unexpected end of JSON input"; every other case (trailing commas,
  // comments, single quotes, leading zeros, NaN, bad escapes, or text after the value) reports
  // "invalid JSON".
  const std::pair<const char*, const char*> cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {"{\"n\":1", "json: unexpected end of JSON input"},
      {"{\"n\":1,}", "json: invalid JSON"},
      {"[1,]", "json: invalid JSON"},
      {"{} {}", "json: invalid JSON"},
      {"{}x", "json: invalid JSON"},
      {"// note\n{}", "json: invalid JSON"},
      {"{/* c */}", "json: invalid JSON"},
      {"{'n':1}", "json: invalid JSON"},
      {"{\"n\":01}", "json: invalid JSON"},
      {"{\"n\":NaN}", "json: invalid JSON"},
      {"\"\\x\"", "json: invalid JSON"},
  };
  for (const auto& [body, want] : cases) {
    Inner in;
    auto st = Unmarshal(body, in);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_THAT(st.error().message(), HasSubstr(want)) << body;
    EXPECT_EQ(st.error().kind(), "json");
    // Parse refuses the same texts, so the errors come from parsing and not from binding.
    EXPECT_FALSE(Parse(body).has_value()) << body;
  }
}

TEST(Binder, NestingDepth) {
  // An array nested to the given depth, e.g. nested(2) is "[[]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  boost::json::value v;
  EXPECT_TRUE(Unmarshal(nested(1000), v).has_value());
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  // 1000 levels is the deepest Parse accepts; one more fails.
  EXPECT_FALSE(Parse(nested(1001)).has_value());
}

// Long plain runs are skipped eight bytes at a time: a byte that needs
// escaping (or starts a multi-byte sequence) is found at every position of
// such a run, whatever surrounds it.
TEST(Writer, EscapesAnywhereInLongPlainRuns) {
  // Each input holds one byte or sequence that is either escaped or copied as is, paired with its
  // expected output.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"", "\\\""},           {"\\", "\\\\"},         {"<", "\\u003c"},       {">", "\\u003e"},
      {"&", "\\u0026"},         {"\n", "\\n"},          {"\x01", "\\u0001"},    {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},         {" ", " "},             {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // The special bytes sit at every offset 0..17 inside a 19-byte run of plain letters, so they
    // fall at every place within an eight-byte block and across block edges.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a'), after(19 - at, 'b');
      // The first byte is printed as a number so that unprintable inputs can be identified in the
      // trace.
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c.in[0])) << " at "
                                      << at);
      EXPECT_EQ(Quote(before + c.in + after), "\"" + before + c.out + after + "\"");
    }
  }
}

// ---------------------------------------------------------------------------
// Binding while parsing

struct Leaf {
  // A small record with an optional time, so that the time rule and optional engagement are
  // exercised inside vectors.
  int64_t n = 0;
  std::string s;
  std::optional<timeutil::Time> at;
  bool operator==(const Leaf&) const = default;
  void BindJSON(FieldBinder& b) {
    b.Field("n", n);
    b.Field("s", s);
    b.Field("at", at);
  }
};
// Required id, so a missing key must be detected in the streamed path as well.
struct Needs {
  std::string id;
  int64_t k = 0;
  bool operator==(const Needs&) const = default;
  void BindJSON(FieldBinder& b) {
    b.Required("id", id);
    b.Field("k", k);
  }
};
// Fields cover every streamed kind: vectors of optional records, optional and plain records, leaf
// strings, times and numbers, nested vectors, and the container kinds the streamer cannot fill
// piece by piece (a map, vector<bool>, a boost value).
struct Wire {
  std::vector<std::optional<Leaf>> list;
  std::optional<Leaf> one;
  Leaf plain;
  std::vector<std::string> ids;
  std::vector<std::vector<int64_t>> grid;
  timeutil::Time t;
  bool b = false;
  double d = 0;
  uint8_t small = 0;
  std::map<std::string, int64_t> m;
  std::vector<bool> flags;
  std::optional<Needs> needs;
  // any is compared by its Marshal text; every other member uses its own ==.
  bool operator==(const Wire& o) const {
    return list == o.list && one == o.one && plain == o.plain && ids == o.ids && grid == o.grid && t == o.t &&
           b == o.b && d == o.d && small == o.small && m == o.m && flags == o.flags && needs == o.needs &&
           Marshal(any) == Marshal(o.any);
  }
  boost::json::value any;
  void BindJSON(FieldBinder& fb) {
    // The time rule is set, so refused times must give the same error in both binders.
    fb.AcceptTimes(From2000);
    fb.Field("list", list);
    fb.Field("one", one);
    fb.Field("plain", plain);
    fb.Field("ids", ids);
    fb.Field("grid", grid);
    fb.Field("t", t);
    fb.Field("b", b);
    fb.Field("d", d);
    fb.Field("small", small);
    fb.Field("m", m);
    fb.Field("flags", flags);
    fb.Field("needs", needs);
    fb.Field("any", any);
  }
};

// Every field except needs is non-zero, so null, clearing and refusal all change what the
// comparison sees.
Wire Prefilled() {
  Wire w;
  w.list = {Leaf{1, "old", std::nullopt}};
  w.one = Leaf{2, "one", std::nullopt};
  w.plain = {3, "plain", std::nullopt};
  w.ids = {"x"};
  w.grid = {{1}};
  w.t = CivilAt(2020, 1, 1, 0, 0, 0, absl::ZeroDuration(), 0);
  w.b = true;
  w.d = 0.5;
  w.small = 7;
  w.m = {{"k", 1}};
  w.flags = {true};
  w.any = 4;
  return w;
}

// Every text binds (or fails) as the tree binder does it: the same record,
// the same first error, and on a syntax error the record untouched.
TEST(StreamedBinder, BindsEveryTextAsTheTreeDoes) {
  // Over 10,000 bytes of plain text with escapes in the middle, for long strings in both the
  // record path and the vector path.
  const std::string long_text = std::string(5000, 'a') + "\\n\\u00e9" + std::string(5000, 'b');
  // Bodies cover non-object top levels, null on each kind, wrong types, out-of-range numbers,
  // nested and required errors, duplicate keys, invalid UTF-8, folding characters, syntax errors,
  // nesting past the limit at 1200 levels, and 900 levels under an unknown key.
  const std::string bodies[] = {
      R"({})",
      R"(null)",
      R"([])",
      R"("text")",
      R"({"list":[{"n":5,"s":"a","at":"2024-01-01T00:00:00+08:00"},null,{"S":"b"}],"one":null})",
      R"({"list":null,"one":{"n":9},"plain":{"s":"p"},"ids":["a","b"],"grid":[[1,2],[],[3]]})",
      R"({"LIST":[{}],"Plain":{"N":4,"n":5},"iDs":[]})",
      R"({"unknown":{"deep":[1,{"x":null}],"more":"q"},"list":[{"n":1}],"tail":[[[]]]})",
      R"({"t":"2024-05-01T00:00:00Z","b":false,"d":1e400,"small":255})",
      R"({"t":"1999-01-01T00:00:00Z"})",
      R"({"t":"not a time","b":"yes"})",
      R"({"small":256})",
      R"({"small":1.5,"plain":{"n":2.5}})",
      R"({"list":[{"n":"x"}],"plain":{"s":1}})",
      R"({"list":{"n":1},"one":[1],"plain":"s","ids":[1,"a",null],"grid":[1,[2]]})",
      R"({"plain":{"s":{"a":1}},"list":[["x"]],"b":[true]})",
      R"({"needs":{"k":1}})",
      R"({"needs":{"id":"i"}})",
      R"({"needs":null,"one":{"at":"1999-01-01T00:00:00Z"}})",
      R"({"m":null,"flags":null,"any":null})",
      R"({"m":7,"flags":"x","any":1})",
      R"({"m":{"a":1,"b":2},"flags":[true,false],"any":{"x":[1]}})",
      R"({"m":{"a":1,"a":2}})",
      R"({"plain":{"n":1,"n":null}})",
      R"({"plain":{"n":"x","n":1}})",
      R"({"plain":{"N":1,"N":null,"n":2}})",
      R"({"list":[{"n":1}],"list":[{"n":2}]})",
      "{\"plain\":{\"s\":\"" + long_text + "\"},\"ids\":[\"" + long_text + "\"]}",
      "{\"plain\":{\"s\":\"a\x80\xFF\"},\"k\xFF\":1,\"\\ud800\":2,\"ids\":[\"\\ud800x\"]}",
      "{\"plain\":{\"\\u212A\":1,\"\\u017F\":\"s\"}}",
      R"({"list":[{"n":1}],"plain":{"n":2},"b":tru})",
      R"({"list":[{"n":1}],"plain":{"n":2})",
      R"({"list":[{"n":1}]} x)",
      R"({"list":[{"n":1}],})",
      "",
      std::string(1200, '[') + std::string(1200, ']'),
      "{\"unknown\":" + std::string(900, '[') + std::string(900, ']') + ",\"b\":false}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body.substr(0, 120)));
    // Both binders start from the same prefilled record, so leftovers as well as new values are
    // compared.
    Wire tree = Prefilled(), streamed = Prefilled();
    const Status want = Unmarshal(body, tree);
    const Status got = UnmarshalStreamed(body, streamed);
    // On a mismatch, prints the message of whichever side failed.
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().message() : want.error().message());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
    // The records must match on failure too: a syntax error leaves both untouched, and a bind
    // error leaves both bound the same way.
    EXPECT_TRUE(streamed == tree);
  }
}

// A long list is given room once from the size of its first elements,
// not doubled again and again; elements that shrink later get no more
// room than the text left could fill four times over.
TEST(StreamedBinder, SizesLongListsFromTheText) {
  struct Case {
    const char* name;
    // Each big element is about 100 bytes of text ({"n":i,"s": followed by 80 x's); each tiny one
    // is "{}".
    int big, tiny;      // elements of about 100 bytes, then "{}" ones
    double max_room;    // capacity over size at most
  };
  // "even" must end within 1.2 times its size. Once 16 elements are read, room for the rest is
  // estimated at about 100 bytes each, plus one sixteenth. "short" stays under 16 elements and is
  // never estimated. "shrinking" may fall back to doubling once the estimate runs out.
  const Case cases[] = {
      {"even", 5000, 0, 1.2},
      {"short", 10, 0, 2.0},  // too short to estimate: grows as usual
      {"shrinking", 20, 50000, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"list":[)";
    for (int i = 0; i < c.big + c.tiny; ++i) {
      if (i > 0) body += ",";
      body += i < c.big ? R"({"n":)" + std::to_string(i) + R"(,"s":")" + std::string(80, 'x') + R"("})" : "{}";
    }
    body += "]}";
    Wire streamed, tree;
    ASSERT_TRUE(UnmarshalStreamed(body, streamed).has_value());
    ASSERT_TRUE(Unmarshal(body, tree).has_value());
    ASSERT_TRUE(streamed == tree);
    const auto n = static_cast<double>(streamed.list.size());
    ASSERT_EQ(streamed.list.size(), static_cast<size_t>(c.big + c.tiny));
    // The max with 16 leaves room for the short case, which grows by the vector's own doubling.
    EXPECT_LE(static_cast<double>(streamed.list.capacity()), std::max(16.0, n * c.max_room));
  }
  // Tiny elements so far and a long text left: the room is capped by the
  // text's bytes, not by the element count they would suggest.
  std::vector<Leaf> v(16);
  v.shrink_to_fit();
  ASSERT_EQ(v.capacity(), 16u);
  // Trace: n = 16 and per = 32/16 = 2, so the count bound is 100000/2 = 50000 elements. The byte
  // bound of 400000/sizeof(Leaf) is smaller whenever sizeof(Leaf) exceeds 8, and then wins.
  detail::GrowFromText(v, 32, 100000);
  EXPECT_GT(v.capacity(), 32u);
  // The added room, more plus more/16, times the element size, must stay within the
  // four-bytes-per-byte cap plus its sixteenth.
  EXPECT_LE((v.capacity() - 16) * sizeof(Leaf), 4 * 100000 + 4 * 100000 / 16);
  // Not at capacity, or nothing read yet: left alone.
  std::vector<Leaf> spare;
  // Size 20 below capacity 40 fails the n == capacity check, so GrowFromText returns without
  // reserving.
  spare.reserve(40);
  spare.resize(20);
  detail::GrowFromText(spare, 2000, 100000);
  EXPECT_EQ(spare.capacity(), 40u);
}

// Bodies of the usual shapes bind without the tree; what only the tree
// binds exactly sends the text to it.
TEST(StreamedBinder, FallsBackOnlyWhereTheTreeDiffers) {
  struct Case {
    const char* body;
    detail::StreamEnd end;
  };
  // A repeat only matters in an object that is bound: a duplicate under an unknown key stays
  // kBound, while an exact repeat inside plain falls back. Scalars and null for the map, the boost
  // value and vector<bool> stay streamed even when mistyped, but a container for them falls back.
  const Case cases[] = {
      {R"({"list":[{"n":1,"s":"a"},null],"plain":{"N":1,"n":2},"unknown":{"m":{"a":1,"a":2}}})",
       detail::StreamEnd::kBound},
      {R"({"m":null,"flags":"x","any":3,"small":1.5})", detail::StreamEnd::kBound},
      {R"({"list":[{"n":1}],"b":tru})", detail::StreamEnd::kSyntax},
      {R"({"plain":{"n":1,"n":2}})", detail::StreamEnd::kFallback},
      {R"({"plain":{"N":1,"N":2}})", detail::StreamEnd::kFallback},
      {R"({"m":{"a":1}})", detail::StreamEnd::kFallback},
      {R"({"one":{"n":1},"any":[1]})", detail::StreamEnd::kFallback},
  };
  for (const Case& c : cases) {
    Wire w;
    // end starts at kBound, so any other value must have been set by RunStreamed.
    detail::StreamEnd end = detail::StreamEnd::kBound;
    (void)detail::RunStreamed(c.body, &w, detail::OpsOf<Wire>(), end);
    // The enum values are cast to int so that the failure message can print them.
    EXPECT_EQ(static_cast<int>(end), static_cast<int>(c.end)) << c.body;
  }
}

}  // namespace
}  // namespace taskwren::json
