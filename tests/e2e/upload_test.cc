// Uploads and the static route against the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Identity of the uploading client, used by Upload and by the JSON post in FormErrors.
const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Zt-User-Id", "alice"},
                                                                  {"X-Zt-Device-Id", "phone-1"}};
constexpr const char* kBoundary = "----e2eBoundary7MA4YWxkTrZu0gW";

// An empty filename leaves the filename attribute out, which makes a plain form value; an empty
// type leaves the Content-Type line out.
struct Part {
  std::string name, filename, type, data;
};

std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Always posts to /upload as alice, with a Content-Type naming kBoundary.
Response Upload(const Server& s, const std::vector<Part>& parts) {
  Request req;
  req.method = "POST";
  req.target = "/upload";
  req.headers = kAlice;
  req.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  req.body = Multipart(parts);
  return Send(s.port(), req);
}

// A PNG signature followed by bytes that look like framing: NULs, CRLFs,
// dashes and most of the boundary.
std::string PngBytes() {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  b += "\r\n--";
  // Takes only 20 of the boundary's 30 characters, so the payload resembles a delimiter without
  // ever containing the full one. The whole value is 16 + 4 + 20 + 4 + 4,096 = 4,140 bytes.
  b += std::string(kBoundary).substr(0, 20);
  b += "\r\n\r\n";
  for (int i = 0; i < 4096; ++i) b.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  return b;
}

size_t FileCount(const std::string& dir) {
  // Counts every entry, directories included, not only stored files.
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct Stored {
  std::string filename, uuid;
};
// The entries of an upload answer, checked for shape.
std::vector<Stored> Entries(const std::string& body) {
  std::vector<Stored> out;
  // Each entry must name a version-4 UUID in source and the same name after "/api/static/". The
  // filename capture does not accept a quote inside the name.
  static const RE2 entry(
      R"re(\{"filename":"([^"]*)","source":"static/([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","url":"/api/static/([^"]+)"\})re");
  re2::StringPiece in(body);
  // Anything not wrapped in [ ] yields no entries, which the callers' size checks then report.
  if (body.empty() || body.front() != '[' || body.back() != ']') return out;
  in.remove_prefix(1);
  std::string filename, uuid, url_uuid;
  // Consume advances past each matched entry and a comma between entries is skipped. Whatever
  // stops the loop must be exactly the closing bracket.
  while (RE2::Consume(&in, entry, &filename, &uuid, &url_uuid)) {
    EXPECT_EQ(uuid, url_uuid);
    out.push_back({filename, uuid});
    if (!in.empty() && in[0] == ',') in.remove_prefix(1);
  }
  EXPECT_EQ(std::string(in.data(), in.size()), "]") << body;
  return out;
}

class UploadE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.WaitReady()) << s_.Stderr(); }
  Server s_;
};

TEST_F(UploadE2E, PhotoRoundTripsByteIdentical) {
  const std::string png = PngBytes();
  auto r = Upload(s_, {{"files", "photo.png", "image/png", png}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto entries = Entries(r.body);
  ASSERT_EQ(entries.size(), 1u) << r.body;
  EXPECT_EQ(entries[0].filename, "photo.png");
  // The stored file is named by the UUID alone, with no extension, and holds the uploaded bytes
  // unchanged.
  EXPECT_EQ(ReadFile(s_.fspath() + "/" + entries[0].uuid), png) << "stored under the bare UUID";

  auto got = s_.Get("/static/" + entries[0].uuid);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(png.size()));
  EXPECT_TRUE(got.body == png) << "served bytes differ";
  const std::string last_modified = got.Header("Last-Modified");
  EXPECT_TRUE(RE2::FullMatch(last_modified, R"(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)")) << last_modified;

  Request head;
  head.method = "HEAD";
  head.target = "/static/" + entries[0].uuid;
  auto h = Send(s_.port(), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "image/png");
  EXPECT_EQ(h.Header("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(h.body, "");

  // Range ends are inclusive: bytes 4 to 11 are 8 bytes. The total after the slash is the file
  // size, 4,140.
  auto range = s_.Get("/static/" + entries[0].uuid, {{"Range", "bytes=4-11"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Header("Content-Range"), "bytes 4-11/" + std::to_string(png.size()));
  EXPECT_TRUE(range.body == png.substr(4, 8));

  // A suffix range: the last 5 bytes.
  auto tail = s_.Get("/static/" + entries[0].uuid, {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == png.substr(png.size() - 5));

  // A start past the end cannot be satisfied, so the answer gives only the total size.
  auto beyond = s_.Get("/static/" + entries[0].uuid, {{"Range", "bytes=999999-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(png.size()));

  // Sending back the exact Last-Modified value means the file is unchanged since then, so no body
  // comes back.
  auto not_modified = s_.Get("/static/" + entries[0].uuid, {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
}

TEST_F(UploadE2E, SeveralFilesInOrderAndNamesReducedToTheirLastElement) {
  // The first name has directory parts, the middle part has no filename and is a form value, and
  // the text file is declared text/plain.
  auto r = Upload(s_, {{"files", "a/b/c.jpg", "image/jpeg", "\xff\xd8\xff jpeg"},
                       {"caption", "", "", "not a file"},
                       {"files", "notes.txt", "text/plain", "plain text"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = Entries(r.body);
  // The value part is skipped, and the two files come back in sending order with distinct UUIDs.
  ASSERT_EQ(entries.size(), 2u) << r.body;
  EXPECT_EQ(entries[0].filename, "c.jpg");
  EXPECT_EQ(entries[1].filename, "notes.txt");
  EXPECT_NE(entries[0].uuid, entries[1].uuid);
  EXPECT_EQ(s_.Get("/static/" + entries[0].uuid).Header("Content-Type"), "image/jpeg");
  // A file declared text/plain is still served as an opaque download.
  EXPECT_EQ(s_.Get("/static/" + entries[1].uuid).Header("Content-Type"), "application/octet-stream");
}

TEST_F(UploadE2E, FormErrors) {
  auto json = s_.PostJSON("/upload", R"({"files":[]})", kAlice);
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(json.body, "get form err: request Content-Type isn't multipart/form-data");

  Request no_boundary;
  no_boundary.method = "POST";
  no_boundary.target = "/upload";
  // No identity headers here; the test expects the missing boundary to be what answers.
  no_boundary.headers = {{"Content-Type", "multipart/form-data"}};
  no_boundary.body = Multipart({{"files", "x.png", "", "x"}});
  auto nb = Send(s_.port(), no_boundary);
  EXPECT_EQ(nb.status, 400);
  EXPECT_EQ(nb.body, "get form err: no multipart boundary param in Content-Type");

  // A form with no file parts succeeds with an empty list and creates nothing in the directory.
  auto none = Upload(s_, {{"caption", "", "", "only a value"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(FileCount(s_.fspath()), 0u);
}

TEST_F(UploadE2E, AnUploadedPageIsServedAsAnOpaqueDownload) {
  const std::string html = "<!DOCTYPE html><html><script>fetch('/config')</script></html>";
  auto r = Upload(s_, {{"files", "index.html", "text/html", html}});
  auto entries = Entries(r.body);
  ASSERT_EQ(entries.size(), 1u) << r.body;
  auto got = s_.Get("/static/" + entries[0].uuid);
  EXPECT_EQ(got.status, 200);
  // With octet-stream and nosniff, a browser treats the page as a download rather than rendering
  // it.
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.body, html);
}

TEST_F(UploadE2E, PathsOutsideRegularFilesAre404) {
  // subdir holds a file that may be served, so the 404s below come from the paths, not from an
  // empty directory.
  fs::create_directories(s_.fspath() + "/subdir");
  std::ofstream(s_.fspath() + "/subdir/inner") << "GIF89a";
  // Encoded dot segments, a directory, the bare prefix, a missing name and an encoded backslash
  // must all get the same 404 body.
  for (const char* target : {
           "/static/%2e%2e/taskwren.db",
           "/static/%2e%2e/db/taskwren.db",
           "/static/..%2fdb%2ftaskwren.db",
           "/static/subdir/%2e%2e/%2e%2e/db/taskwren.db",
           "/static/",
           "/static/subdir",
           "/static/subdir/",
           "/static/no-such-file",
           "/static/subdir%5cinner",
       }) {
    auto r = s_.Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found") << target;
  }
  EXPECT_EQ(s_.Get("/static/subdir/inner").status, 200) << "files below the directory are served";
}

TEST_F(UploadE2E, LinksInTheUploadDirectoryLeadNowhere) {
  // Links to the parent, to an absolute directory and to a file outside must lead to 404, and so
  // must a link to subdir inside the directory.
  fs::create_directories(s_.fspath() + "/subdir");
  std::ofstream(s_.fspath() + "/subdir/inner") << "GIF89a-inner";
  std::ofstream(s_.dir() + "/outside") << "outside the upload directory";
  fs::create_symlink("..", s_.fspath() + "/up");
  fs::create_symlink("/etc", s_.fspath() + "/etc");
  fs::create_symlink("../outside", s_.fspath() + "/file-link");
  fs::create_symlink("subdir", s_.fspath() + "/dir-link");
  // The database exists, so a 404 for it cannot come from a missing target.
  ASSERT_TRUE(fs::exists(s_.dbpath() + "taskwren.db"));
  for (const char* target : {
           "/static/up/db/taskwren.db",
           "/static/up/db/taskwren.key",
           "/static/up/outside",
           "/static/etc/passwd",
           "/static/file-link",
           "/static/dir-link/inner",
       }) {
    auto r = s_.Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found") << target;
  }
  auto inner = s_.Get("/static/subdir/inner");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body, "GIF89a-inner");
}

TEST_F(UploadE2E, BodiesOverTheCapAre413AndStoreNothing) {
  // The upload cap: 64 MiB = 67,108,864 bytes. The request below announces one byte more.
  const size_t cap = size_t{64} << 20;
  // What a client does with a large body: announce it and wait.
  Request announced;
  announced.method = "POST";
  announced.target = "/upload";
  announced.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                       {"Content-Length", std::to_string(cap + 1)},
                       {"Expect", "100-continue"}};
  // Only headers are sent under Expect: 100-continue, so the refusal comes from Content-Length
  // alone and nothing reaches disk.
  auto r = Send(s_.port(), announced);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(FileCount(s_.fspath()), 0u);

  // Beyond the server's general 32 MiB default but within the upload cap.
  std::string big(40 << 20, '\0');
  // 40 MiB = 41,943,040 bytes, a multiple of 4, so the 4-byte copies fill the buffer exactly. The
  // fixed seed makes every run send the same bytes.
  std::mt19937 rng(7);
  for (size_t i = 0; i < big.size(); i += 4) {
    uint32_t v = rng();
    std::memcpy(&big[i], &v, 4);
  }
  auto ok = Upload(s_, {{"files", "big.bin", "", big}});
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  auto entries = Entries(ok.body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(fs::file_size(s_.fspath() + "/" + entries[0].uuid), big.size());
  // The stored size and content must match the 40 MiB body exactly.
  EXPECT_TRUE(ReadFile(s_.fspath() + "/" + entries[0].uuid) == big);
}

TEST(UploadStartup, UncreatableUploadDirectoryEndsTheProcess) {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/db");
  // The upload path lies below /proc, where no directory can be made, so startup must fail.
  ExitResult r = RunToExit({"-port", std::to_string(FreePort()), "-dbpath", dir + "/db/", "-fspath",
                            "/proc/taskwren_e2e_no_such_dir/static"});
  // Exit status 1, with the mkdir error in stderr right after the "uploader create file path"
  // prefix.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("uploader create file pathmkdir /proc/taskwren_e2e_no_such_dir"));
  fs::remove_all(dir);
}

TEST(UploadStartup, MissingUploadDirectoryIsMade) {
  std::string dir = MakeTempDir();
  ServerOptions o;
  // Three missing levels below a fresh temporary directory. All of them must exist once the server
  // is ready.
  o.extra_args = {"-fspath", dir + "/deep/er/static"};
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  EXPECT_TRUE(fs::is_directory(dir + "/deep/er/static"));
  s.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace taskwren::e2e
