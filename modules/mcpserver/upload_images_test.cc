/*
 * Tests run the upload through an in-memory router set up like the tool server's /mcp group: the
 * upload routes, a transport handler that echoes its path parameter, and a /static route over the
 * same temporary directory, so a stored file can be fetched back. Requests are multipart bodies
 * with a fixed boundary and an identity header. After each step a test counts the files in that
 * directory to prove what was stored, including on refusals. One test starts a real server to show
 * the route's body limit holds on a connection.
 */
#include "modules/mcpserver/upload_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/http/client.h"
#include "libs/http/server.h"
#include "modules/mcpserver/content_blocks.h"
#include "modules/uploader/static_files.h"

namespace taskwren::mcpserver {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Built with explicit lengths so the embedded NUL bytes stay in the strings; kPNG and kJPEG are
// bodies the upload accepts, kGIF one it refuses.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
const std::string kJPEG = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
const std::string kGIF = "GIF89a\x01\0\x01\0";
// Lowercase version-4 UUID text, captured in the tests to compare the ids inside "source" and
// "url".
constexpr const char* kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

using Entries = std::vector<http::FormEntry>;

// Each test gets a fresh temporary root; dir_ beneath it is not created here, so Stored counts
// zero until the upload creates it.
class UploadImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcpserver_upload_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created directory's path afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/static";
  }
  // Removes the whole tree, stored uploads included, so no test sees another's files.
  void TearDown() override { fs::remove_all(root_); }

  // The /mcp group as the tool server sets it up: the upload routes, and
  // a stand-in for the MCP transport on the group and behind the catch-all.
  void Mount(UploadImagesOptions options) {
    // The directory is always the fixture's, so tests pass options only for their limits.
    options.upload_dir = dir_;
    http::RouterGroup& mcp = router_.Group("/mcp");
    RegisterUploadImages(mcp, options);
    auto transport = [](http::Context& c) { c.String(200, "transport " + c.Param("path")); };
    // The empty path serves "/mcp" itself, which the catch-all below does not match; the test
    // expects "transport " with an empty parameter there.
    mcp.Any("", transport);
    // Paths the static upload routes miss, such as "/mcp//upload_images", fall to this catch-all,
    // which still sends a POST naming the upload to it.
    mcp.Any("/*path", UploadImagesOr(std::move(options), transport));
    // Serves the stored files from the same directory, so the first test can read an upload back
    // by its id.
    uploader::RegisterStatic(router_.Group("/static"), dir_);
  }

  // Sends as user "u1" to the plain upload path unless told otherwise.
  http::Response Post(const Entries& entries, std::string target = "/mcp/upload_images",
                      std::string user = "u1") {
    http::MultipartBody body = http::BuildMultipart(entries, "BOUNDARY");
    return Send("POST", std::move(target), body.content_type, std::move(body.body), std::move(user));
  }
  http::Response Send(std::string method, std::string target, std::string content_type, std::string body,
                      std::string user = "u1") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    // An empty user leaves the header out, which the refusal cases use to get 401.
    if (!user.empty()) req.headers.push_back({"X-Zt-User-Id", std::move(user)});
    if (!content_type.empty()) req.headers.push_back({"Content-Type", std::move(content_type)});
    req.body = std::move(body);
    return router_.Serve(std::move(req));
  }

  // Counts directory entries; a directory that was never created means nothing was stored.
  size_t Stored() const {
    if (!fs::exists(dir_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  http::Router router_;
  std::string root_;
  std::string dir_;
};

// One PNG with a directory in its name, a plain field, and a JPEG whose name is a single space.
// The answer keeps only "shot.png", skips the field, and names the blank one "image-2" after its
// 1-based position.
TEST_F(UploadImagesTest, StoresImagesAndTheStaticRouteServesThem) {
  Mount({});
  for (const std::string target : {"/mcp/upload_images", "/mcp/upload_images/"}) {
    auto r = Post({http::FormEntry::File("files", "dir/shot.png", kPNG, "image/png"),
                   http::FormEntry::Field("note", "ignored"), http::FormEntry::File("files", " ", kJPEG)},
                  target);
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // Each of the four UUIDs is captured so the source and url of one image can be compared.
    const std::string u = std::string("(") + kUUID + ")";
    const std::string pattern = R"(\{"images":\[\{"filename":"shot\.png","source":"static/)" + u +
                                R"(","url":"/api/static/)" + u + R"("\},\{"filename":"image-2","source":"static/)" +
                                u + R"(","url":"/api/static/)" + u + R"("\}\]\})";
    std::string png_id, png_id2, jpeg_id, jpeg_id2;
    // Captures come in order: PNG source, PNG url, JPEG source, JPEG url.
    ASSERT_TRUE(RE2::FullMatch(r.body, pattern, &png_id, &png_id2, &jpeg_id, &jpeg_id2)) << r.body;
    EXPECT_EQ(png_id, png_id2);
    EXPECT_EQ(jpeg_id, jpeg_id2);

    // "/api" is the gateway's prefix; the router sees the rest.
    auto served = Send("GET", "/static/" + png_id, "", "");
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.Header("Content-Type"), "image/png");
    std::string body = served.body;
    // The response may name a file on disk instead of carrying the body; it is then read from
    // there, joined under "beneath" when that is set.
    if (served.file) {
      const std::filesystem::path path =
          served.file->beneath.empty() ? std::filesystem::path(served.file->path)
                                       : std::filesystem::path(served.file->beneath) / served.file->path;
      std::ifstream in(path, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(body, kPNG);
  }
  // Two targets, each storing two images.
  EXPECT_EQ(Stored(), 4u);
}

TEST_F(UploadImagesTest, OnlyPostsOfThatPathReachTheUpload) {
  Mount({});
  // A GET, a deeper path and "/mcp" itself all reach the transport and store nothing.
  EXPECT_EQ(Send("GET", "/mcp/upload_images", "", "").body, "transport /upload_images");
  EXPECT_EQ(Post({http::FormEntry::File("files", "a.png", kPNG)}, "/mcp/x/upload_images").body,
            "transport /x/upload_images");
  EXPECT_EQ(Post({http::FormEntry::File("files", "a.png", kPNG)}, "/mcp").body, "transport ");
  EXPECT_EQ(Stored(), 0u);

  // Every leading and trailing slash of the path below /mcp is dropped.
  const http::MultipartBody form = http::BuildMultipart({http::FormEntry::File("files", "a.png", kPNG)}, "BOUNDARY");
  // Every row sends the same one-file form; uploads counts how many files should be stored so far.
  const struct {
    std::string method, target;
    bool upload;
  } routes[] = {
      {"POST", "/mcp/upload_images", true},       {"POST", "/mcp/upload_images/", true},
      {"POST", "/mcp//upload_images", true},      {"POST", "/mcp/upload_images//", true},
      {"POST", "/mcp///upload_images/", true},    {"POST", "/mcp//upload_images//", true},
      {"POST", "/mcp/upload_images?x=1", true},   {"GET", "/mcp//upload_images", false},
      {"PUT", "/mcp/upload_images//", false},     {"POST", "/mcp//x//upload_images", false},
      {"POST", "/mcp//upload_images/x", false},   {"POST", "/mcp/upload_images_/", false},
      {"POST", "/mcp//", false},
  };
  size_t uploads = 0;
  for (const auto& c : routes) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Send(c.method, c.target, form.content_type, form.body);
    if (c.upload) {
      ++uploads;
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_THAT(r.body, StartsWith(R"({"images":[{"filename":"a.png")"));
    } else {
      EXPECT_THAT(r.body, StartsWith("transport /"));
    }
    // Checked after each row, so any row that stored a file while answering otherwise would show
    // here.
    EXPECT_EQ(Stored(), uploads);
  }

  // The path check is case-sensitive, strips only leading and trailing slashes, and a bare "/"
  // leaves nothing, which is not the upload.
  const std::pair<std::string, bool> paths[] = {
      {"/upload_images", true}, {"/upload_images/", true}, {"upload_images", true}, {"//upload_images//", true},
      {"/x/upload_images", false}, {"/upload_images/x", false}, {"/Upload_Images", false}, {"/", false},
  };
  for (const auto& [path, want] : paths) EXPECT_EQ(isUploadImagesPath(path), want) << path;
}

// The third file, index 2, is refused; the two before it were already stored and the fourth is
// never stored.
TEST_F(UploadImagesTest, AGIFStopsTheUploadAfterTheFilesBeforeIt) {
  Mount({});
  auto r = Post({http::FormEntry::File("files", "one.png", kPNG), http::FormEntry::File("files", "two.jpg", kJPEG),
                 http::FormEntry::File("files", "three.gif", kGIF), http::FormEntry::File("files", "four.png", kPNG)});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "images[2] 不是受支持的 PNG/JPEG 图片");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Stored(), 2u) << "the files before the refused one stay stored";
}

// The rows follow the order of the checks. Identity comes first, so even a malformed body without
// a user gets 401, and a user of only whitespace counts as none. Then the media type must be
// exactly "multipart/form-data" as sent, then carry a boundary, then parse. Then at least one
// "files" part with a file name is needed, and then every file must have content.
TEST_F(UploadImagesTest, RefusalsInOrder) {
  Mount({});
  const std::string kBoundary = "multipart/form-data; boundary=BOUNDARY";
  const std::string png_form = http::BuildMultipart({http::FormEntry::File("files", "a.png", kPNG)}, "BOUNDARY").body;
  struct Case {
    std::string name;
    std::string user;
    std::string content_type;
    std::string body;
    int status;
    std::string answer;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"no user id, malformed body", "", kBoundary, "garbage", 401, "not auth"},
      {"blank user id", " \t", "application/json", "{}", 401, "not auth"},
      {"json", "u1", "application/json", "{}", 400, "request must be multipart/form-data"},
      {"no content type", "u1", "", png_form, 400, "request must be multipart/form-data"},
      {"media type compared as sent", "u1", "Multipart/Form-Data; boundary=BOUNDARY", png_form, 400,
       "request must be multipart/form-data"},
      {"another multipart type", "u1", "multipart/mixed; boundary=BOUNDARY", png_form, 400,
       "request must be multipart/form-data"},
      {"no boundary", "u1", "multipart/form-data", png_form, 400,
       "get form err: no multipart boundary param in Content-Type"},
      {"truncated form", "u1", kBoundary, png_form.substr(0, 60), 400, "get form err: multipart: ", true},
      {"files under another name", "u1", kBoundary,
       http::BuildMultipart({http::FormEntry::File("images", "a.png", kPNG)}, "BOUNDARY").body, 400,
       "files 不能为空"},
      {"a files value without a file name", "u1", kBoundary,
       http::BuildMultipart({http::FormEntry::Field("files", kPNG)}, "BOUNDARY").body, 400, "files 不能为空"},
      {"empty file", "u1", kBoundary,
       http::BuildMultipart({http::FormEntry::File("files", "a.png", "")}, "BOUNDARY").body, 400,
       "images[0] 图片内容不能为空"},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/mcp/upload_images", c.content_type, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.prefix) {
      EXPECT_THAT(r.body, StartsWith(c.answer)) << c.name;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_EQ(Stored(), 0u);
}

// A file of exactly kMaxMissionImageBytes is accepted; one byte more is refused at index 1 after
// the small file before it is stored, so two files remain.
TEST_F(UploadImagesTest, SizeLimitOfOneImage) {
  Mount({});
  std::string exact = kPNG;
  exact.resize(kMaxMissionImageBytes, 'x');
  std::string over = exact + "x";
  auto ok = Post({http::FormEntry::File("files", "exact.png", exact)});
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto big = Post({http::FormEntry::File("files", "small.png", kPNG), http::FormEntry::File("files", "big.png", over)});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "images[1] 图片超过 10MB 限制");
  EXPECT_EQ(Stored(), 2u);

  // over is exactly one byte past the limit, so the read keeps that byte and returns limit plus
  // one.
  http::FormPart part;
  part.data = over;
  auto read = readMultipartImage(part);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kMaxMissionImageBytes + 1) << "one byte past the limit is enough to tell";
}

TEST_F(UploadImagesTest, CapsAnswer413AndStoreNothing) {
  // Both caps give 413 before anything is stored: three files against a cap of two, and a body
  // over 4096 bytes.
  Mount({.body_limit = 4096, .max_files = 2});
  auto too_many = Post({http::FormEntry::File("files", "1.png", kPNG), http::FormEntry::File("files", "2.png", kPNG),
                        http::FormEntry::File("files", "3.png", kPNG)});
  EXPECT_EQ(too_many.status, 413);
  EXPECT_EQ(too_many.body, "files 数量超过 2 个限制");

  auto too_big = Post({http::FormEntry::File("files", "1.png", kPNG + std::string(5000, 'x'))});
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "request body exceeds 4096 bytes");
  EXPECT_EQ(Stored(), 0u);

  // Two small files are within both caps and are stored.
  auto two = Post({http::FormEntry::File("files", "1.png", kPNG), http::FormEntry::File("files", "2.png", kPNG)});
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(Stored(), 2u);
}

TEST_F(UploadImagesTest, NotConfigured) {
  http::Router router;
  // Routed straight to the handler with null options; the answer is 400 even though the body is
  // empty.
  router.POST("/mcp/upload_images", [](http::Context& c) { handleUploadImages(c, nullptr); });
  http::Request req;
  req.method = "POST";
  req.target = "/mcp/upload_images";
  req.headers = {{"X-Zt-User-Id", "u1"}, {"Content-Type", "multipart/form-data; boundary=B"}};
  auto r = router.Serve(std::move(req));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "upload manager is not configured");
}

// The route's limit holds on a real connection: a body over the cap is
// refused before it is read.
TEST_F(UploadImagesTest, RouteBodyLimitOnTheWire) {
  // Port 0 lets the system pick a free port, which Port reports below.
  Mount({.body_limit = 4096});
  http::Server server(router_);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  // Run blocks until Stop, so it runs on its own thread, joined at the end.
  std::thread run([&] { server.Run(); });

  http::Client client;
  auto post = [&](const std::string& data) {
    http::ClientRequest req;
    req.method = "POST";
    // The trailing-slash route also carries the body limit of the options.
    req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/mcp/upload_images/";
    req.SetHeader("X-Zt-User-Id", "u1");
    req.MultipartFormBody({http::FormEntry::File("files", "a.png", data)});
    return client.Do(req);
  };
  // About 8000 bytes against the 4096 limit: 413, and nothing reaches the directory.
  auto big = post(kPNG + std::string(8000, 'x'));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(Stored(), 0u);
  auto small = post(kPNG);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->status, 200) << small->body;
  EXPECT_EQ(Stored(), 1u);

  server.Stop();
  run.join();
}

}  // namespace
}  // namespace taskwren::mcpserver
