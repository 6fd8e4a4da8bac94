/*
 * Tests the multipart parser through its public entry points: FormDataBoundary and ParseMediaType
 * on header values, ParseMultipart on hand-built bodies, the Files and Value lookups on a parsed
 * form, and ParseMultipartForm inside a Router handler. FilePart builds one CRLF-framed part, and
 * Parts flattens a parsed form into Seen records so that a whole table of expected parts is
 * compared with one EXPECT_EQ. Failure cases check the error message and the kMultipartError kind,
 * and limit breaches also check kMultipartTooLarge.
 */
#include "libs/http/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/http/router.h"

namespace taskwren::http {
namespace {

using ::testing::HasSubstr;

// What a parsed part looked like, for table comparisons.
struct Seen {
  // Only these fields are compared in the tables; headers are left out, so two parts that differ
  // only in extra header lines compare equal.
  std::string name, filename, content_type, data;
  bool operator==(const Seen&) const = default;
};
// Printer gtest uses to show a mismatching Seen; the fields are joined by '|' so empty ones stay
// visible, e.g. a value part prints as {note|||hello}.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.name << "|" << s.filename << "|" << s.content_type << "|" << s.data << "}";
}
// The data is copied into a std::string, so the Seen list no longer depends on the body text the
// part views point into.
std::vector<Seen> Parts(const MultipartForm& f) {
  std::vector<Seen> out;
  for (const auto& p : f.parts) out.push_back({p.name, p.filename, p.content_type, std::string(p.data)});
  return out;
}

// Builds one part, opened by "--b" and ended by the CRLF that must come before the next delimiter,
// so parts can be concatenated and then closed with "--b--". An empty filename leaves out the
// filename parameter (a value part) and an empty type leaves out the Content-Type line; e.g.
// FilePart("b", "a", "", "", "v") yields "--b\r\nContent-Disposition: form-data;
// name=\"a\"\r\n\r\nv\r\n".
std::string FilePart(std::string_view b, std::string_view name, std::string_view filename, std::string_view type,
                     std::string_view data) {
  std::string s = "--" + std::string(b) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (!filename.empty()) s += "; filename=\"" + std::string(filename) + "\"";
  s += "\r\n";
  if (!type.empty()) s += "Content-Type: " + std::string(type) + "\r\n";
  s += "\r\n" + std::string(data) + "\r\n";
  return s;
}

TEST(FormDataBoundary, FromContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // "" when it must fail
    std::string error;
  };
  // Type and parameter names match case-insensitively, and a quoted boundary may hold spaces and
  // separators. Any unparsable value, a duplicate boundary or an unterminated quote included, is
  // reported as not multipart rather than as a missing boundary, and an empty quoted boundary
  // counts as none.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123", ""},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc", ""},
      {R"(multipart/form-data; boundary="a b:c/d=e")", "a b:c/d=e", ""},
      {"multipart/form-data;boundary=x;charset=utf-8", "x", ""},
      {"multipart/form-data", "", std::string(kErrNoBoundary)},
      {"multipart/form-data; boundary=\"\"", "", std::string(kErrNoBoundary)},
      {"multipart/form-data; charset=utf-8", "", std::string(kErrNoBoundary)},
      {"application/json", "", std::string(kErrNotMultipart)},
      {"", "", std::string(kErrNotMultipart)},
      {"multipart/mixed; boundary=x", "", std::string(kErrNotMultipart)},
      {"multipart/form-data; boundary=x; boundary=y", "", std::string(kErrNotMultipart)},
      {"multipart/form-data; boundary=\"unterminated", "", std::string(kErrNotMultipart)},
  };
  for (const auto& c : cases) {
    auto b = FormDataBoundary(c.content_type);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << c.content_type << ": " << b.error().message();
      EXPECT_EQ(*b, c.boundary) << c.content_type;
    } else {
      ASSERT_FALSE(b) << c.content_type;
      EXPECT_EQ(b.error().message(), c.error) << c.content_type;
      EXPECT_TRUE(b.error().Is(kMultipartError));
    }
  }
}

TEST(ParseMediaType, DispositionParameters) {
  struct Case {
    std::string value;
    std::string name, filename;
  };
  // Covers quoted and bare values, and backslashes kept unless they escape a quote. A bare value
  // may hold a space. A UTF-8 filename* overrides a plain filename given before it, while an
  // ISO-8859-1 one is left undecoded and the plain value stays. A trailing ';' after the last
  // parameter is accepted.
  const Case cases[] = {
      {R"(form-data; name="files"; filename="photo.png")", "files", "photo.png"},
      {"form-data; name=files; filename=photo.png", "files", "photo.png"},
      {R"(form-data; name="files"; filename="a/b/c.jpg")", "files", "a/b/c.jpg"},
      // Only a special character is escaped; a raw Windows path survives.
      {R"(form-data; name="f"; filename="C:\dir\x.png")", "f", R"(C:\dir\x.png)"},
      {R"(form-data; name="f"; filename="say \"hi\".txt")", "f", R"(say "hi".txt)"},
      {"form-data; name=f; filename=my photo.png", "f", "my photo.png"},
      {R"(form-data; name="f"; filename="fallback.txt"; filename*=UTF-8''%E2%82%AC%20rates.txt)", "f",
       "\xE2\x82\xAC rates.txt"},
      {R"(form-data; name="f"; filename*=iso-8859-1''x.txt; filename="kept.txt")", "f", "kept.txt"},
      {R"(form-data; name="f"; filename="";)", "f", ""},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.value);
    ASSERT_TRUE(mt) << c.value << ": " << mt.error().message();
    EXPECT_EQ(mt->type, "form-data");
    // operator[] on the params map inserts an empty string for a missing key, so an absent
    // parameter compares as "".
    EXPECT_EQ(mt->params["name"], c.name) << c.value;
    EXPECT_EQ(mt->params["filename"], c.filename) << c.value;
  }
  // Rejected: an empty value, a type with a space, a type/subtype with either side empty, a
  // parameter without a name, a parameter without '=', and parameters not separated by ';'.
  for (std::string_view bad : {"", "form data", "a/", "/b", "form-data; =x", "form-data; name", "form-data name=x"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

TEST(ParseMultipart, Bodies) {
  const std::string b = "XyZ";
  struct Case {
    std::string label;
    std::string body;
    std::vector<Seen> parts;
    std::string error;  // substring of the failure; "" for success
  };
  // The explicit length 21 is needed because the bytes hold NULs, which would end a C string. The
  // data also holds a CRLF followed by "--XyZ-not", which looks like the start of a delimiter but
  // must stay in the data rather than end the part.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\r\n--XyZ-not", 21);
  const Case cases[] = {
      {"one file and one value",
       FilePart(b, "files", "photo.png", "image/png", png) + FilePart(b, "note", "", "", "hello") + "--XyZ--\r\n",
       {{"files", "photo.png", "image/png", png}, {"note", "", "", "hello"}},
       ""},
      {"filename keeps its directories",
       FilePart(b, "files", "a/b/c.jpg", "image/jpeg", "jpg") + "--XyZ--",
       {{"files", "a/b/c.jpg", "image/jpeg", "jpg"}},
       ""},
      {"preamble and epilogue ignored",
       "this is a preamble\r\n--XyZ-nope\r\n" + FilePart(b, "a", "", "", "1") + "--XyZ--\r\nepilogue --XyZ\r\n",
       {{"a", "", "", "1"}},
       ""},
      {"bare LF line ends",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nline1\nline2\n--XyZ--\n",
       {{"a", "", "", "line1\nline2"}},
       ""},
      {"empty data, and a delimiter right after the blank line",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n--XyZ--",
       {{"a", "", "", ""}, {"b", "", "", ""}},
       ""},
      {"padding after the delimiter",
       "--XyZ  \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--",
       {{"a", "", "", "v"}},
       ""},
      {"folded header and a part without disposition",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--XyZ\r\nX-Other: 1\r\n\r\nw\r\n--XyZ--",
       {{"a", "", "", "v"}, {"", "", "", "w"}},
       ""},
      {"disposition other than form-data names nothing",
       "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--",
       {{"", "", "", "v"}},
       ""},
      {"no parts at all", "--XyZ--\r\n", {}, ""},
      {"no delimiter", "just text", {}, "no boundary delimiter"},
      {"empty body", "", {}, "no boundary delimiter"},
      {"other boundary", FilePart("Other", "a", "", "", "v") + "--Other--", {}, "no boundary delimiter"},
      {"truncated in the data", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nab", {},
       "unexpected end of body"},
      {"truncated without closing delimiter", FilePart(b, "a", "", "", "v"), {}, "unexpected end of body"},
      {"truncated in the headers", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", {},
       "unexpected end of body"},
      {"delimiter without line end at the end", FilePart(b, "a", "", "", "v") + "--XyZ", {},
       "unexpected end of body"},
      {"malformed header line", "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--", {}, "malformed MIME header"},
  };
  // Every body is parsed with the default limits against boundary "XyZ"; a failing case must carry
  // kMultipartError whatever its message says.
  for (const auto& c : cases) {
    auto f = ParseMultipart(c.body, b);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.label << ": " << f.error().message();
      EXPECT_EQ(Parts(*f), c.parts) << c.label;
    } else {
      ASSERT_FALSE(f) << c.label;
      EXPECT_THAT(f.error().message(), HasSubstr(c.error)) << c.label;
      EXPECT_TRUE(f.error().Is(kMultipartError)) << c.label;
    }
  }
}

// The data range must lie inside the body string, which shows the part was not copied and that the
// form is unusable once body is destroyed.
TEST(ParseMultipart, PartDataIsAViewIntoTheBody) {
  std::string body = FilePart("b", "files", "x", "", "payload") + "--b--";
  auto f = ParseMultipart(body, "b");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->parts.size(), 1u);
  EXPECT_GE(f->parts[0].data.data(), body.data());
  EXPECT_LE(f->parts[0].data.data() + f->parts[0].data.size(), body.data() + body.size());
}

TEST(ParseMultipart, Limits) {
  std::string many;
  for (int i = 0; i < 20; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    many += FilePart("b", "files", name, "", "x");
  }
  many += "--b--";

  // Twenty parts pass with max_parts 20 and fail with 19, so the limit is inclusive: a count equal
  // to max_parts is allowed.
  auto all = ParseMultipart(many, "b", {.max_parts = 20});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Files("files").size(), 20u);
  EXPECT_EQ(all->Files("files")[19]->filename, "f19");

  auto capped = ParseMultipart(many, "b", {.max_parts = 19});
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(kMultipartTooLarge));
  EXPECT_THAT(capped.error().message(), HasSubstr("too many parts"));

  // Exactly 1000 data bytes pass with max_part_bytes 1000 and fail at 999, so this limit is
  // inclusive too.
  std::string big = FilePart("b", "files", "f", "", std::string(1000, 'z')) + "--b--";
  EXPECT_TRUE(ParseMultipart(big, "b", {.max_part_bytes = 1000}));
  auto too_big = ParseMultipart(big, "b", {.max_part_bytes = 999});
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Is(kMultipartTooLarge));

  // The header block is "X-Long: " plus 5000 bytes, 5008 before its line end, so it fits under
  // 6000 and breaks 4000.
  std::string long_header = "--b\r\nX-Long: ";
  long_header.append(5000, 'h').append("\r\n\r\nv\r\n--b--");
  EXPECT_TRUE(ParseMultipart(long_header, "b", {.max_header_bytes = 6000}));
  auto header_cap = ParseMultipart(long_header, "b", {.max_header_bytes = 4000});
  ASSERT_FALSE(header_cap);
  EXPECT_TRUE(header_cap.error().Is(kMultipartTooLarge));
  // A header block that never ends is refused at the cap, not read to the end.
  std::string endless_header = "--b\r\nX: ";
  endless_header.append(100000, 'h');
  auto endless = ParseMultipart(endless_header, "b", {.max_header_bytes = 100});
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().Is(kMultipartTooLarge));

  // An empty boundary and one holding CRLF are both refused, even though the body is well formed
  // for boundary "b".
  EXPECT_FALSE(ParseMultipart(many, ""));
  EXPECT_FALSE(ParseMultipart(many, "bad\r\nboundary"));
}

TEST(MultipartForm, FilesAndValuesOfAField) {
  // For field "files" the body holds two file parts around a value part, plus a file part of
  // another field. Files must keep body order and skip both the value and the other field, while
  // Value returns the value part's data.
  std::string body = FilePart("b", "files", "one.png", "", "1") + FilePart("b", "files", "", "", "plain value") +
                     FilePart("b", "other", "x.png", "", "2") + FilePart("b", "files", "two.png", "", "3") + "--b--";
  auto f = ParseMultipart(body, "b");
  ASSERT_TRUE(f);
  auto files = f->Files("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->data, "1");
  EXPECT_EQ(files[1]->data, "3");
  EXPECT_EQ(f->Value("files"), "plain value");
  EXPECT_EQ(f->Value("missing"), std::nullopt);
  EXPECT_TRUE(f->Files("missing").empty());
  // Header matches the name case-insensitively and returns the value as sent, quotes included.
  EXPECT_EQ(f->parts[0].Header("content-disposition"), R"(form-data; name="files"; filename="one.png")");
}

TEST(ParseMultipartForm, FromTheRequest) {
  Router r;
  std::string result;
  // Serve runs the handler before it returns, so result can be read right after each call; on
  // failure it holds the error message instead of "count:data".
  r.POST("/up", [&](Context& c) {
    auto f = ParseMultipartForm(c);
    result = f ? std::to_string(f->parts.size()) + ":" + std::string(f->parts[0].data) : f.error().message();
  });
  std::string body = FilePart("zz", "files", "a.txt", "", "abc") + "--zz--";
  r.Serve({.method = "POST", .target = "/up", .headers = {{"Content-Type", "multipart/form-data; boundary=zz"}},
           .body = body});
  EXPECT_EQ(result, "1:abc");
  r.Serve({.method = "POST", .target = "/up", .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  EXPECT_EQ(result, kErrNotMultipart);
}

}  // namespace
}  // namespace taskwren::http
