// The agents' image upload against the real binary: files stored in the
// upload directory and served back by the static route.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;
// Shared by Multipart and by the Content-Type the tests build. Both must agree for the server to
// find the parts.
constexpr const char* kBoundary = "----imageBoundaryQ3x9";

struct File {
  std::string filename, data;
};

// Every file becomes a part named "files" with its filename and an octet-stream type, so the
// declared type never reveals the image kind. The closing delimiter ends the body.
std::string Multipart(const std::vector<File>& files) {
  std::string body;
  for (const File& f : files) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
            f.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Passing with_user false leaves out X-Zt-User-Id, which is how the tests build an anonymous
// request.
Response Post(const Server& s, const std::string& target, std::string content_type, std::string body,
              bool with_user = true) {
  Request r;
  r.method = "POST";
  r.target = target;
  if (with_user) r.headers.emplace_back("X-Zt-User-Id", "agent");
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Send(s.port(), r);
}

Response Upload(const Server& s, const std::vector<File>& files, const std::string& target = "/mcp/upload_images") {
  return Post(s, target, std::string("multipart/form-data; boundary=") + kBoundary, Multipart(files));
}

// A fixed 16-byte header followed by 300 bytes of (i * 37 + tail) & 0xff. For i = 1 and tail 'a'
// (97) that byte is 134, so each tail character gives different content.
std::string Png(char tail) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 300; ++i) b.push_back(static_cast<char>((i * 37 + tail) & 0xff));
  return b;
}
// An 11-byte header followed by 200 filler bytes, accepted as JPEG by the tests below.
std::string Jpeg() { return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(200, 'j'); }
// RefusalsInTheirOrder expects this content to be rejected as unsupported.
std::string Gif() { return "GIF89a" + std::string(100, 'g'); }

// Counts only regular files directly in the upload directory, one per stored image.
size_t Stored(const Server& s) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(s.fspath())) n += e.is_regular_file() ? 1 : 0;
  return n;
}

class UploadImagesE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.WaitReady()) << s_.Stderr(); }
  Server s_;
};

TEST_F(UploadImagesE2E, PngAndJpegAreStoredAndServed) {
  const std::string png = Png('a');
  // Runs without and with a trailing slash. Each round stores two files, hence four at the end.
  for (const std::string target : {"/mcp/upload_images", "/mcp/upload_images/"}) {
    SCOPED_TRACE(target);
    Response r = Upload(s_, {{"shot.png", png}, {"photo.jpg", Jpeg()}}, target);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v.has_value()) << r.body;
    const auto& images = v->at("images").as_array();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].at("filename").as_string(), "shot.png");
    const std::string url(images[0].at("url").as_string());
    ASSERT_TRUE(url.starts_with("/api/static/")) << url;
    // source is "static/" plus the same name the URL carries after "/api/static/".
    EXPECT_EQ(images[0].at("source").as_string(), "static/" + url.substr(std::string("/api/static/").size()));

    // The published URL goes through the box's "/api" prefix; the binary
    // itself serves the static route.
    Response served = s_.Get(url.substr(std::string("/api").size()));
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.Header("Content-Type"), "image/png");
    // EXPECT_TRUE over == keeps gtest from printing the binary bytes on failure.
    EXPECT_TRUE(served.body == png) << "served bytes differ";
  }
  EXPECT_EQ(Stored(s_), 4u);
}

// The path below /mcp is compared with every leading and trailing slash
// removed; everything else there is the MCP transport's.
TEST_F(UploadImagesE2E, SlashesAroundThePathStillReachTheUpload) {
  const struct {
    std::string method, target;
    bool upload;
  } cases[] = {
      {"POST", "/mcp//upload_images", true},    {"POST", "/mcp/upload_images//", true},
      {"POST", "/mcp///upload_images/", true},  {"POST", "/mcp//upload_images///", true},
      {"PUT", "/mcp//upload_images", false},    {"POST", "/mcp//x/upload_images", false},
      {"POST", "/mcp/upload_images/x/", false}, {"POST", "/mcp/upload_imagesx", false},
  };
  size_t stored = 0;
  // stored counts the files expected so far and rises only for upload cases. The directory is
  // checked after each case, so a stray store shows up at the case that made it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.headers = {{"X-Zt-User-Id", "agent"}, {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
    r.body = Multipart({{"shot.png", Png('c')}});
    Response got = Send(s_.port(), r);
    if (c.upload) {
      ++stored;
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_TRUE(got.body.starts_with(R"({"images":[{"filename":"shot.png")")) << got.body;
    } else {
      // Non-upload cases must be answered by the MCP transport, recognised by a JSON-RPC body
      // whatever the status.
      EXPECT_NE(got.body.find(R"("jsonrpc":"2.0")"), std::string::npos) << got.status << " " << got.body;
    }
    EXPECT_EQ(Stored(s_), stored);
  }
}

TEST_F(UploadImagesE2E, RefusalsInTheirOrder) {
  // A GIF as the third file: the first two stay stored.
  Response gif = Upload(s_, {{"a.png", Png('b')}, {"b.jpg", Jpeg()}, {"c.gif", Gif()}});
  EXPECT_EQ(gif.status, 400);
  // The index in the message counts from zero.
  EXPECT_EQ(gif.body, "images[2] 不是受支持的 PNG/JPEG 图片");
  EXPECT_EQ(Stored(s_), 2u);

  Response anonymous = Post(s_, "/mcp/upload_images", std::string("multipart/form-data; boundary=") + kBoundary,
                            Multipart({{"a.png", Png('c')}}), /*with_user=*/false);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "not auth");

  Response json = Post(s_, "/mcp/upload_images", "application/json", R"({"files":[]})");
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, "request must be multipart/form-data");

  // An upload with no parts is refused and stores nothing beyond the two from before.
  Response empty = Upload(s_, {});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Stored(s_), 2u);
}

}  // namespace
}  // namespace taskwren::e2e
