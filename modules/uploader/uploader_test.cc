/*
 * Tests the uploader at three levels: the pure name helpers, the storage functions against a fresh
 * temporary directory, and the POST route. The route is exercised first through in-memory router
 * requests and then through a real loopback server to check the body cap. TempDir gives each test
 * its own mkdtemp root and removes it afterwards, with helpers to read a stored file and count
 * directory entries. Stored names are matched against a version-4 UUID pattern, and each UUID is
 * captured from both source and url to check that they agree.
 */
#include "modules/uploader/uploader.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <thread>

#include "libs/http/server.h"

namespace taskwren::uploader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Version-4 form: the third group starts with 4, and the fourth starts with one of 8, 9, a or b.
constexpr const char* kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uploader_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A directory that was never made counts as zero entries, so failure cases can assert that
  // nothing was stored even when the directory does not exist.
  size_t FileCount(const std::string& dir) const {
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  std::string root_;
};

TEST(BaseName, LastElement) {
  // Backslashes are ordinary characters, so the Windows-style name stays whole. An empty name
  // gives "." and a name of only slashes gives "/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.png", "photo.png"}, {"a/b/c.jpg", "c.jpg"}, {"a/b/", "b"}, {"/x", "x"},
      {"", "."},                  {"///", "/"},          {"C:\\dir\\x.png", "C:\\dir\\x.png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(StaticURL, LastElementOfTheCleanedPath) {
  // Dot-dot elements are resolved after rooting, so the result is always the prefix plus the last
  // cleaned element. Empty, "/" and "." all give the bare prefix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"static/abc", "/api/static/abc"},
      {"", "/api/static/"},
      {"/", "/api/static/"},
      {".", "/api/static/"},
      {"static/abc/", "/api/static/abc"},
      {"static/../x/y", "/api/static/y"},
      {"../../etc", "/api/static/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StaticURL(in), want) << in;
}

using EnsureUploadDirTest = TempDir;

TEST_F(EnsureUploadDirTest, EmptyMissingAndExisting) {
  auto empty = EnsureUploadDir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "upload file path is empty");

  std::string nested = root_ + "/a/b/c";
  ASSERT_TRUE(EnsureUploadDir(nested));
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // mode is 0755 with the process mask removed.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(EnsureUploadDir(nested)) << "an existing directory is fine";

  // Whatever already exists counts as success, even a plain file.
  std::ofstream(root_ + "/file") << "x";
  EXPECT_TRUE(EnsureUploadDir(root_ + "/file"));

  // /proc refuses new directories. Because parents are made first, the error names the first
  // missing ancestor rather than the full path.
  auto cannot = EnsureUploadDir("/proc/taskwren_no_such_dir/static");
  ASSERT_FALSE(cannot);
  EXPECT_THAT(cannot.error().message(), StartsWith("mkdir /proc/taskwren_no_such_dir"));
}

using SaveFileTest = TempDir;

TEST_F(SaveFileTest, StoresUnderAFreshUUID) {
  std::string dir = root_ + "/missing/static";
  // Built with an explicit length of 15 so the embedded NUL and the bytes after it are kept. The
  // stored file must match byte for byte.
  std::string content("\x89PNG\r\n\x1a\n\0binary", 15);
  // The target directory is two levels missing, so SaveBytes has to create both.
  auto a = SaveBytes(dir, "photos/photo.png", content);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->FileName, "photo.png");
  std::string uuid;
  ASSERT_TRUE(RE2::FullMatch(a->Source, std::string("static/(") + kUUID + ")", &uuid)) << a->Source;
  EXPECT_EQ(a->URL, "/api/static/" + uuid);
  EXPECT_EQ(Read(dir + "/" + uuid), content);

  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + uuid).c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Files are created with mode 0666 before the umask is applied.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // 200000 bytes is more than one 64 KiB read, so the copy loop runs several times. The trailing
  // slash on the directory must not be doubled in the path.
  std::istringstream stream(std::string(200000, 'q'));
  auto b = SaveFile(dir + "/", "", &stream);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->FileName, ".");
  EXPECT_NE(b->Source, a->Source);
  // substr(7) strips the "static/" prefix and leaves the UUID, which is the name on disk.
  EXPECT_EQ(Read(dir + "/" + b->Source.substr(7)), std::string(200000, 'q'));
  EXPECT_EQ(FileCount(dir), 2u);
}

TEST_F(SaveFileTest, Failures) {
  auto none = SaveFile(root_, "x", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "upload file content is empty");

  auto no_dir = SaveBytes("", "x", "data");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "upload file path is empty");

  std::ofstream(root_ + "/plain") << "x";
  auto not_dir = SaveBytes(root_ + "/plain", "x", "data");
  ASSERT_FALSE(not_dir);
  // A plain file where the directory should be passes EnsureUploadDir but fails at open with
  // ENOTDIR.
  EXPECT_THAT(not_dir.error().message(), HasSubstr("Not a directory"));
}

// Gives some bytes, then fails the way a broken upload stream does.
class BrokenBuf : public std::streambuf {
 protected:
  // The first call serves 1000 zero bytes. The next call throws, and the istream catches the
  // exception and records it as badbit, which SaveFile reports as a failed copy.
  int_type underflow() override {
    if (calls_++ == 0) {
      setg(data_, data_, data_ + sizeof(data_));
      return traits_type::to_int_type(data_[0]);
    }
    throw std::runtime_error("connection reset");
  }

 private:
  char data_[1000] = {};
  int calls_ = 0;
};

TEST_F(SaveFileTest, FailedCopyRemovesTheFile) {
  BrokenBuf buf;
  std::istream in(&buf);
  auto r = SaveFile(root_, "x.png", &in);
  ASSERT_FALSE(r);
  EXPECT_EQ(FileCount(root_), 0u) << "the half-written file is removed";
}

// --- the route

std::string Multipart(const std::string& boundary,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // A part gets a filename only when one is given. A part without one is a plain form value rather
  // than a file.
  std::string body;
  for (const auto& [name, filename, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

class UploadRouteTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    dir_ = root_ + "/static";
    // Registration creates dir_, which the first route test checks before posting.
    RegisterHttp(router_.Group("/upload"), dir_);
  }
  http::Response Post(std::string body, std::string content_type = "multipart/form-data; boundary=BB") {
    http::Request req;
    req.method = "POST";
    req.target = "/upload";
    req.headers = {{"Content-Type", std::move(content_type)}};
    req.body = std::move(body);
    return router_.Serve(std::move(req));
  }
  http::Router router_;
  std::string dir_;
};

TEST_F(UploadRouteTest, StoresEveryFilesPartInOrder) {
  EXPECT_TRUE(fs::is_directory(dir_)) << "made at registration";
  // A plain value and another field's file are placed between the two files parts. This checks
  // that only "files" parts are stored, and in request order.
  auto r = Post(Multipart("BB", {{"files", "photo.png", "one"},
                                 {"note", "", "a plain value"},
                                 {"other", "skip.png", "not this field"},
                                 {"files", "a/b/c.jpg", "two"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const std::string u = std::string("(") + kUUID + ")";
  // Four capture groups, two per stored part: the UUID in source and the UUID in url, which must
  // be equal.
  const std::string pattern = R"(\[\{"filename":"photo\.png","source":"static/)" + u + R"(","url":"/api/static/)" + u +
                              R"("\},\{"filename":"c\.jpg","source":"static/)" + u + R"(","url":"/api/static/)" + u +
                              R"("\}\])";
  std::string u1, u2, u1b, u2b;
  ASSERT_TRUE(RE2::FullMatch(r.body, pattern, &u1, &u1b, &u2, &u2b)) << r.body;
  EXPECT_EQ(u1, u1b);
  EXPECT_EQ(u2, u2b);
  EXPECT_EQ(Read(dir_ + "/" + u1), "one");
  EXPECT_EQ(Read(dir_ + "/" + u2), "two");
  EXPECT_EQ(FileCount(dir_), 2u);
}

TEST_F(UploadRouteTest, Failures) {
  struct Case {
    std::string label, content_type, body;
    int status;
    std::string answer;  // prefix of the body
  };
  // Forms with no file part still answer 200 with an empty list, and a files value without a
  // filename is not a file part. Parse errors answer 400 with text starting "get form err". The
  // truncated body is cut at 90 bytes, so its closing boundary never arrives.
  const Case cases[] = {
      {"no files part", "multipart/form-data; boundary=BB", Multipart("BB", {{"note", "", "x"}}), 200, "[]"},
      {"empty form", "multipart/form-data; boundary=BB", "--BB--", 200, "[]"},
      {"a files value without a file name", "multipart/form-data; boundary=BB", Multipart("BB", {{"files", "", "x"}}),
       200, "[]"},
      {"not multipart", "application/json", "{}", 400,
       "get form err: request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", Multipart("BB", {{"files", "a.png", "x"}}), 400,
       "get form err: no multipart boundary param in Content-Type"},
      {"truncated", "multipart/form-data; boundary=BB", Multipart("BB", {{"files", "a.png", "xyz"}}).substr(0, 90),
       400, "get form err: multipart: "},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_THAT(r.body, StartsWith(c.answer)) << c.label;
    if (c.status == 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.label;
    }
  }
  // No case may leave a stored file behind.
  EXPECT_EQ(FileCount(dir_), 0u);
}

TEST_F(UploadRouteTest, StoreFailureAnswersUploadFileErr) {
  // Replacing the directory with a plain file after registration makes the open inside Store fail,
  // so the handler answers 400 with the open error.
  fs::remove_all(dir_);
  std::ofstream(dir_) << "a file where the directory was";
  auto r = Post(Multipart("BB", {{"files", "a.png", "x"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, StartsWith("upload file err: open " + dir_ + "/"));
}

// Start-up logs the error as its fatal line and ends the process (the
// end-to-end start-up test sees that); here the error and that nothing was
// registered.
TEST(UploadRegistration, UncreatableDirectoryFailsTheRegistration) {
  http::Router r;
  Status st = RegisterHttp(r.Group("/upload"), "/proc/taskwren_no_such_dir/static");
  ASSERT_FALSE(st.has_value());
  // The prefix is followed directly by the cause's message, and the expected text is pinned to
  // that exact form.
  EXPECT_THAT(st.error().message(), StartsWith("uploader create file pathmkdir /proc/taskwren_no_such_dir"));
  http::Request req;
  req.method = "POST";
  req.target = "/upload";
  // A failed registration adds no POST route, so the router answers 404.
  EXPECT_EQ(r.Serve(std::move(req)).status, 404);
}

// --- the body cap, which the server enforces before the handler runs

std::string Exchange(uint16_t port, const std::string& request) {
  // Sends a whole raw request over loopback and reads until the server closes the connection. A
  // failed connect gives an empty answer, which then fails the status-prefix check.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "";
  }
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL keeps a close from the server's side from raising SIGPIPE. A short or failed
    // send stops sending, but the response is still read and may already be the 413.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

using UploadLimitTest = TempDir;

TEST_F(UploadLimitTest, OverTheCapAnswers413AndStoresNothing) {
  const std::string dir = root_ + "/static";
  http::Router router;
  // A 4096-byte cap falls between the 3000- and 5000-byte payloads.
  RegisterHttp(router.Group("/upload"), dir, {.body_limit = 4096});
  http::Server server(router);
  // Port 0 lets the system choose a free port, which is read back through Port.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  std::thread run([&] { server.Run(); });

  auto post = [&](const std::string& body, bool chunked) {
    std::string req =
        "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=BB\r\n";
    if (chunked) {
      std::ostringstream hex;
      hex << std::hex << body.size();
      // The chunked form checks that the cap also applies when no Content-Length is sent.
      req += "Transfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return Exchange(server.Port(), req);
  };

  std::string small = Multipart("BB", {{"files", "a.png", std::string(3000, 'a')}});
  std::string big = Multipart("BB", {{"files", "b.png", std::string(5000, 'b')}});
  EXPECT_THAT(post(big, false), StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(post(big, true), StartsWith("HTTP/1.1 413"));
  // Neither refused request may have stored a file.
  EXPECT_EQ(FileCount(dir), 0u);
  EXPECT_THAT(post(small, false), StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(FileCount(dir), 1u);

  server.Stop();
  run.join();
}

}  // namespace
}  // namespace taskwren::uploader
