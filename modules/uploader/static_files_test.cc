/*
 * Tests the static file handler and the image sniffer against a throwaway directory tree. Each
 * fixture builds files, links and a FIFO under a fresh temporary root, registers the handler on a
 * router group and drives it with in-memory requests through Router::Serve. Responses are checked
 * by status, by headers and by the file description the handler returns (path relative to the
 * directory, offset, length) rather than by a body. Every file gets the same fixed modification
 * time, so the Last-Modified and conditional checks compare against one known date text.
 */
#include "modules/uploader/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modules/uploader/sniff.h"

namespace taskwren::uploader {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Each image signature maps to its type. Anything else maps to the empty string, which the handler
// turns into application/octet-stream: text markup, a document, a non-image RIFF container, a
// cut-short signature and empty input.
TEST(SniffImageType, Signatures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"sv, "image/jpeg"},
      {"GIF89a\x01\0"sv, "image/gif"},
      {"GIF87a"sv, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "sv, "image/webp"},
      {"BM\x36\0\0\0"sv, "image/bmp"},
      {"\0\0\x01\0\x01\0"sv, "image/x-icon"},
      {"\0\0\x02\0\x01\0"sv, "image/x-icon"},
      {"<!DOCTYPE html><script>alert(1)</script>"sv, ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"sv, ""},
      {"%PDF-1.7"sv, ""},
      {"RIFF\x24\0\0\0WAVEfmt "sv, ""},
      {"\x89PNG\r\n"sv, ""},  // cut short
      {""sv, ""},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(SniffImageType(head), want) << head;
}

// 2024-03-01 12:00:00 UTC.
constexpr time_t kMtime = 1709294400;
// Must be the HTTP date text of kMtime, because the Last-Modified and conditional cases compare
// against it verbatim.
constexpr const char* kMtimeText = "Fri, 01 Mar 2024 12:00:00 GMT";
// Stored names are UUIDs: long enough to live outside a string's inline buffer.
const std::string kImg = "0b9f8e2a-4c1d-4e5f-9a6b-7c8d9e0f1a2b";

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/static_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/static";
    fs::create_directories(dir_ + "/sub");
    // Eight signature bytes plus twenty more give the 28-byte file that every range case below is
    // computed against.
    png_ = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789abcdefghij";
    Write(dir_ + "/" + kImg, png_);
    Write(dir_ + "/page", "<html><script>alert(document.cookie)</script></html>");
    Write(dir_ + "/empty", "");
    Write(dir_ + "/sub/nested", "GIF89a-nested");
    // The secret, database and key files sit beside the served directory, where the refused-path
    // cases must never reach.
    Write(root_ + "/secret", "outside the upload directory");
    // link points at a file outside the directory. up, etc and alias are directory links to the
    // parent, to a system directory and to a sibling inside. Each must answer 404, because a
    // symbolic link in any element is refused.
    fs::create_symlink(root_ + "/secret", dir_ + "/link");
    Write(root_ + "/taskwren.db", "SQLite format 3");
    Write(root_ + "/taskwren.key", "key");
    fs::create_symlink("..", dir_ + "/up");
    fs::create_symlink("/etc", dir_ + "/etc");
    fs::create_symlink("sub", dir_ + "/alias");
    ::mkfifo((dir_ + "/fifo").c_str(), 0644);
    // Registered last, so the handler serves the finished tree.
    RegisterStatic(router_.Group("/static"), dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const std::string& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, before the times
    // are set. Writing after the times are set would move the modification time again.
    std::ofstream(path, std::ios::binary) << content;
    // Both access and modification time are set to kMtime with zero nanoseconds, so Last-Modified
    // comes out exactly as kMtimeText.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // Runs the request through the whole router, so path decoding and method matching take part as
  // for any routed request.
  http::Response Get(std::string target, std::vector<http::HeaderField> headers = {}, std::string method = "GET") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    return router_.Serve(std::move(req));
  }

  std::string root_, dir_, png_;
  http::Router router_;
};

TEST_F(StaticTest, ServesAFileWithItsSniffedImageType) {
  auto r = Get("/static/" + kImg);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Last-Modified"), kMtimeText);
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(r.file.has_value());
  EXPECT_EQ(r.file->path, kImg);
  EXPECT_EQ(r.file->beneath, dir_) << "the server opens it beneath the directory again";
  EXPECT_EQ(r.file->offset, 0u);
  EXPECT_EQ(r.file->length, png_.size());

  // HEAD answers the same headers and the same file length as GET.
  auto head = Get("/static/" + kImg, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "image/png");
  ASSERT_TRUE(head.file.has_value());
  EXPECT_EQ(head.file->length, png_.size());

  auto nested = Get("/static/sub/nested");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(nested.Header("Content-Type"), "image/gif");
  ASSERT_TRUE(nested.file.has_value());
  EXPECT_EQ(nested.file->path, "sub/nested");
}

TEST_F(StaticTest, AnythingButAnImageIsAnOpaqueDownload) {
  // Both the script page and the empty file fail sniffing. The empty one also shows that zero
  // bytes still give 200 with length 0 rather than an error.
  for (const char* name : {"/static/page", "/static/empty"}) {
    auto r = Get(name);
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream") << name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << name;
  }
  EXPECT_EQ(Get("/static/empty").file->length, 0u);
}

TEST_F(StaticTest, RefusedPaths) {
  // Each target covers one rule: plain and encoded dot segments, an encoded slash that decodes
  // into a dot-dot segment, an empty segment, trailing slashes and bare directories, an encoded
  // backslash, an encoded NUL, a missing name, a file link, a FIFO, and directory links.
  for (const char* target : {
           "/static/%2e%2e/secret",
           "/static/../secret",
           "/static/sub/%2E%2E/%2e%2e/secret",
           "/static/%2e%2e%2fsecret",
           "/static/./nested/../page",
           "/static//page",
           "/static/sub/",
           "/static/sub",
           "/static/",
           "/static/page/",
           "/static/sub%5cnested",
           "/static/page%00",
           "/static/missing",
           "/static/link",
           "/static/fifo",
           // Linked directories lead nowhere: not to the files beside the
           // directory, not to the system's.
           "/static/up/taskwren.db",
           "/static/up/taskwren.key",
           "/static/up/static/page",
           "/static/etc/passwd",
           "/static/alias/nested",
       }) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    // A refusal carries no file, so nothing is opened or sent for it.
    EXPECT_FALSE(r.file.has_value()) << target;
  }
}

TEST_F(StaticTest, Ranges) {
  const uint64_t n = png_.size();  // 28
  struct Case {
    std::string range;
    int status;
    uint64_t offset, length;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, 0, 4, "bytes 0-3/28"},
      {"bytes=8-", 206, 8, 20, "bytes 8-27/28"},
      {"bytes=-4", 206, 24, 4, "bytes 24-27/28"},
      {"bytes=-1000", 206, 0, n, "bytes 0-27/28"},
      {"bytes=20-1000", 206, 20, 8, "bytes 20-27/28"},
      {"BYTES= 27-27", 206, 27, 1, "bytes 27-27/28"},
      {"bytes=28-", 416, 0, 0, "bytes */28"},
      {"bytes=-0", 416, 0, 0, "bytes */28"},
      {"bytes=0-1,4-5", 200, 0, n, ""},
      {"items=0-1", 200, 0, n, ""},
      {"bytes=a-b", 200, 0, n, ""},
      {"bytes=5-2", 200, 0, n, ""},
      {"bytes=5", 200, 0, n, ""},
  };
  for (const auto& c : cases) {
    auto r = Get("/static/" + kImg, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    // A 416 answer carries no file, so there are no offset or length to check.
    if (c.status == 416) {
      EXPECT_FALSE(r.file.has_value()) << c.range;
      continue;
    }
    ASSERT_TRUE(r.file.has_value()) << c.range;
    EXPECT_EQ(r.file->offset, c.offset) << c.range;
    EXPECT_EQ(r.file->length, c.length) << c.range;
    EXPECT_EQ(r.Header("Content-Type"), "image/png") << c.range;
  }
  // For an empty file even bytes=0- starts at its end, so the range is unsatisfiable.
  EXPECT_EQ(Get("/static/empty", {{"Range", "bytes=0-"}}).status, 416);
}

TEST_F(StaticTest, Conditionals) {
  struct Case {
    std::string label;
    std::vector<http::HeaderField> headers;
    int status;
  };
  // Every date is compared with the file's single modification time. A date at or after it answers
  // 304, one second earlier answers 200, the three HTTP date forms parse alike, and an unparsable
  // date is ignored. If-None-Match takes precedence: * matches the existing file and gives 304,
  // while a non-matching tag disables the date check. An earlier If-Unmodified-Since gives 412.
  // If-Range honours the range only for the exact date.
  const Case cases[] = {
      {"not modified since its own time", {{"If-Modified-Since", kMtimeText}}, 304},
      {"not modified since later", {{"If-Modified-Since", "Sat, 02 Mar 2024 00:00:00 GMT"}}, 304},
      {"modified since earlier", {{"If-Modified-Since", "Fri, 01 Mar 2024 11:59:59 GMT"}}, 200},
      {"obsolete RFC 850 date", {{"If-Modified-Since", "Friday, 01-Mar-24 12:00:00 GMT"}}, 304},
      {"obsolete asctime date", {{"If-Modified-Since", "Fri Mar  1 12:00:00 2024"}}, 304},
      {"unparsable date ignored", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-None-Match * matches what exists", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match overrides If-Modified-Since",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeText}},
       200},
      {"unmodified since later", {{"If-Unmodified-Since", "Sat, 02 Mar 2024 00:00:00 GMT"}}, 200},
      {"modified after the precondition", {{"If-Unmodified-Since", "Thu, 29 Feb 2024 00:00:00 GMT"}}, 412},
      {"If-Range with the file's date", {{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}, 206},
      {"If-Range with another date", {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 29 Feb 2024 00:00:00 GMT"}}, 200},
      {"If-Range with an entity tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Get("/static/" + kImg, c.headers);
    EXPECT_EQ(r.status, c.status) << c.label;
    // 304 and 412 answer with neither a file nor a body.
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(r.file.has_value()) << c.label;
      EXPECT_EQ(r.body, "") << c.label;
    }
  }
  // HEAD follows the same conditional rules as GET.
  EXPECT_EQ(Get("/static/" + kImg, {{"If-Modified-Since", kMtimeText}}, "HEAD").status, 304);
}

TEST_F(StaticTest, OnlyGetAndHead) {
  // Only GET and HEAD are registered, so other methods fall through to the router's 404. The file
  // must still exist after the DELETE attempt.
  EXPECT_EQ(Get("/static/" + kImg, {}, "POST").status, 404);
  EXPECT_EQ(Get("/static/" + kImg, {}, "DELETE").status, 404);
  EXPECT_TRUE(fs::exists(dir_ + "/" + kImg));
}

}  // namespace
}  // namespace taskwren::uploader
