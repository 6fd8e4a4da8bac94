/*
 * Table-driven tests of the content-block functions: rendering and its errors, the image link
 * check, the three merge modes and their tag pattern, the byte check of uploaded images, and
 * storing them. Most tests loop over named cases and tag each failed expectation with the case's
 * name. The saving tests each get a fresh temporary directory, removed afterwards, and count the
 * files in its static subdirectory to show that refusals store nothing.
 */
#include "modules/mcpserver/content_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace taskwren::mcpserver {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Leading bytes the sniffer takes as PNG and JPEG, given with explicit lengths so each string
// holds exactly these bytes.
const std::string kPNGSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kJPEGSignature("\xff\xd8\xff", 3);

// Pads head with 'x' up to size bytes, or cuts it down, so an image-like input can be made exactly
// as large as the limit or one byte larger.
std::string Sized(const std::string& head, size_t size) {
  std::string out = head;
  out.resize(size, 'x');
  return out;
}

// ---------------------------------------------------------------------------
// Rendering

TEST(RenderMissionContentBlocks, Renders) {
  struct Case {
    std::string name;
    std::vector<MissionContentBlock> blocks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one paragraph", {{"text", "买牛奶", "", ""}}, "<p>买牛奶</p>"},
      {"paragraph trimmed", {{"text", "\u3000 buy milk \n", "", ""}}, "<p>buy milk</p>"},
      {"escaping and line breaks", {{"text", "a < b\r\nR&D", "", ""}}, "<p>a &lt; b<br>R&amp;D</p>"},
      {"every escaped character", {{"text", "&'<>\"", "", ""}}, "<p>&amp;&#39;&lt;&gt;&#34;</p>"},
      {"a lone carriage return stays", {{"text", "a\rb\nc", "", ""}}, "<p>a\rb<br>c</p>"},
      {"several line feeds", {{"text", "a\n\nb", "", ""}}, "<p>a<br><br>b</p>"},
      {"type in capitals and blanks", {{" TEXT ", "x", "", ""}, {"Image\t", "", "/api/static/u1", ""}},
       "<p>x</p>\n<img src=\"/api/static/u1\">"},
      {"image with alt", {{"image", "", " https://example.com/a.png ", " 收据 "}},
       "<img src=\"https://example.com/a.png\" alt=\"收据\">"},
      {"blank alt leaves the attribute out", {{"image", "", "./a.png", " \t "}}, "<img src=\"./a.png\">"},
      {"quote in alt", {{"image", "", "../a.png", "say \"hi\""}}, "<img src=\"../a.png\" alt=\"say &#34;hi&#34;\">"},
      {"scheme in capitals kept as given", {{"image", "", "HTTPS://Example.com/A.png?x=1&y=2", ""}},
       "<img src=\"HTTPS://Example.com/A.png?x=1&amp;y=2\">"},
      {"order kept, one line each",
       {{"text", "one", "", ""}, {"image", "", "/api/static/a", "A"}, {"text", "two", "", ""}},
       "<p>one</p>\n<img src=\"/api/static/a\" alt=\"A\">\n<p>two</p>"},
  };
  for (const auto& c : cases) {
    auto got = renderMissionContentBlocks(c.blocks);
    // The text after << is built only when the assertion fails, so got.error() is read only when
    // there is no value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(RenderMissionContentBlocks, RefusesTheFirstBadBlock) {
  struct Case {
    std::string name;
    std::vector<MissionContentBlock> blocks;
    std::string want;
  };
  // The "first failure wins" case checks that block 0's unknown type is reported before block 1's
  // blank text is ever examined.
  const std::vector<Case> cases = {
      {"no blocks", {}, "content_blocks 不能为空"},
      {"blank text", {{"text", "ok", "", ""}, {"text", " \r\n\u3000", "", ""}}, "content_blocks[1].text 不能为空"},
      {"blank url", {{"image", "", "  ", "alt"}}, "content_blocks[0].url 不能为空"},
      {"javascript link", {{"image", "", " javascript:alert(1) ", ""}},
       "content_blocks[0].url 不是受支持的图片链接: javascript:alert(1)"},
      {"data link", {{"image", "", "data:image/png;base64,AAAA", ""}},
       "content_blocks[0].url 不是受支持的图片链接: data:image/png;base64,AAAA"},
      {"bare file name", {{"text", "x", "", ""}, {"image", "", "photo.png", ""}},
       "content_blocks[1].url 不是受支持的图片链接: photo.png"},
      {"other scheme", {{"image", "", "ftp://host/a.png", ""}},
       "content_blocks[0].url 不是受支持的图片链接: ftp://host/a.png"},
      {"unknown type", {{"text", "x", "", ""}, {"text", "y", "", ""}, {"video", "", "/v", ""}},
       "content_blocks[2].type 只支持 text 或 image"},
      {"missing type", {{"", "x", "", ""}}, "content_blocks[0].type 只支持 text 或 image"},
      {"first failure wins", {{"video", "", "", ""}, {"text", "", "", ""}}, "content_blocks[0].type 只支持 text 或 image"},
  };
  for (const auto& c : cases) {
    auto got = renderMissionContentBlocks(c.blocks);
    // As above, *got is streamed only when the assertion fails, that is only when a value was
    // rendered.
    ASSERT_FALSE(got.has_value()) << c.name << ": rendered " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// Leading blanks are trimmed and case is ignored, but script, data and file links, relative names
// without "./", and the malformed "http:/" are refused.
TEST(IsSafeMissionImageURL, Prefixes) {
  const std::pair<std::string, bool> cases[] = {
      {"http://example.com/a.png", true},
      {"https://example.com/a.png", true},
      {"  HTTPS://EXAMPLE.COM/A.PNG", true},
      {"/api/static/0b1c", true},
      {"./a.png", true},
      {"../a.png", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"vbscript:x", false},
      {"data:image/png;base64,AAAA", false},
      {"file:///etc/passwd", false},
      {"a.png", false},
      {"static/a.png", false},
      {"", false},
      {"   ", false},
      {"http:/x", false},
      {".a.png", false},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(isSafeMissionImageURL(link), want) << link;
}

TEST(RenderMissionHTMLTextBlock, BlankGivesNothing) {
  EXPECT_EQ(renderMissionHTMLTextBlock(""), "");
  EXPECT_EQ(renderMissionHTMLTextBlock(" \n\t"), "");
  // Non-blank text is escaped, so a tag inside it never reaches the output as markup.
  EXPECT_EQ(renderMissionHTMLTextBlock("<script>"), "<p>&lt;script&gt;</p>");
}

// ---------------------------------------------------------------------------
// Image modes

TEST(NormalizeUpdateMissionImagesMode, Words) {
  // Blank input maps to append, and any case or surrounding blanks are folded; the near misses
  // below all get the same message.
  const std::pair<std::string, std::string> ok[] = {
      {"", "append"},
      {"  ", "append"},
      {"append", "append"},
      {"REPLACE_ALL", "replace_all"},
      {" Replace_Images_Only ", "replace_images_only"},
  };
  for (const auto& [in, want] : ok) {
    auto got = normalizeUpdateMissionImagesMode(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const std::string bad : {"prepend", "replace", "replace-all"}) {
    auto got = normalizeUpdateMissionImagesMode(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "mode 只支持 append、replace_all、replace_images_only") << bad;
  }
}

TEST(ApplyMissionImageUpdateMode, ThreeModes) {
  struct Case {
    std::string name;
    std::string existing;
    std::string incoming;
    std::string mode;
    std::string want;       // content, when err is empty
    std::string want_err;
  };
  // Holds two tags, the second uppercase with a line feed inside and single quotes, so the replace
  // case shows the pattern spanning lines; removing that second tag leaves the line feeds around
  // it, hence "\n\n" before "<p>end</p>".
  const std::string old_content = "<p>intro</p>\n<img src=\"/api/static/a\">\n<p>middle</p>\n<IMG\nsrc='/b'>\n<p>end</p>";
  const std::vector<Case> cases = {
      {"append onto blank", "  \n", "<p>new</p>", "append", "<p>new</p>", ""},
      {"append onto content", " <p>old</p> ", " <p>new</p>\n", "append", "<p>old</p>\n<p>new</p>", ""},
      {"append nothing", "<p>old</p>", "  ", "append", "<p>old</p>", ""},
      {"replace all", old_content, "<p>only</p>", "replace_all", "<p>only</p>", ""},
      {"replace all with nothing", old_content, "", "replace_all", "", ""},
      {"replace images: first place, second dropped", old_content,
       "<img src=\"/api/static/c\">\n<p>caption</p>", "replace_images_only",
       "<p>intro</p>\n<img src=\"/api/static/c\">\n<p>caption</p>\n<p>middle</p>\n\n<p>end</p>", ""},
      {"replace the only image at the end", "<p>a</p>\n<img src=\"/x\">", "<img src=\"/y\">", "replace_images_only",
       "<p>a</p>\n<img src=\"/y\">", ""},
      {"no image to replace", "<p>a</p><imgx src=\"/x\"><image src=\"/y\">", "<img src=\"/y\">",
       "replace_images_only", "", "当前任务描述中没有可替换的图片"},
      {"unknown mode", "<p>a</p>", "<p>b</p>", "merge", "", "未知的图片更新模式: merge"},
  };
  // Errors are compared by message; in "no image to replace", "<imgx" and "<image" are not tags
  // because the pattern needs a word boundary after "img".
  for (const auto& c : cases) {
    auto got = applyMissionImageUpdateMode(c.existing, c.incoming, c.mode);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
    }
  }
}

TEST(ReplaceMissionImageTags, TagPattern) {
  struct Case {
    std::string name;
    std::string existing;
    std::string want;  // with "NEW" as the new content; "" when no tag
  };
  // Every case replaces with "NEW"; "three tags" shows that only the first tag takes the new text
  // and the result is trimmed, and the invalid UTF-8 case shows the byte-wise pattern scans past
  // such bytes.
  const std::vector<Case> cases = {
      {"plain tag", "a<img src=\"/x\">b", "aNEWb"},
      {"self-closing and upper case", "<IMG SRC=/x />tail", "NEWtail"},
      {"attributes over lines", "<img\nsrc=\"/x\"\nalt=\"y\">", "NEW"},
      {"bare tag", "<img>", "NEW"},
      {"three tags", " <img a><img b>mid<img c> ", "NEWmid"},
      {"invalid UTF-8 inside", std::string("x<img alt=\"\xff\xfe\">y"), "xNEWy"},
      {"word boundary needed", "<imgs src=/x><img_x>", ""},
      {"no tag", "<p>text</p>", ""},
  };
  for (const auto& c : cases) {
    auto [got, found] = replaceMissionImageTags(c.existing, "NEW");
    // found must be false exactly when want is empty; the text is compared only when a tag was
    // found.
    EXPECT_EQ(found, !c.want.empty()) << c.name;
    if (found) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Image bytes

TEST(ValidateMissionImageBytes, TypesAndLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // MIME type or error
    bool ok;
  };
  // Index 3 appears in every error; exactly the limit passes and one byte more fails, while a
  // signature shifted by a blank or cut short is refused, so sniffing starts at the first byte and
  // needs the whole signature.
  const std::vector<Case> cases = {
      {"png", kPNGSignature + "rest", "image/png", true},
      {"jpeg", kJPEGSignature + "\xe0rest", "image/jpeg", true},
      {"png of exactly 10 MiB", Sized(kPNGSignature, kMaxMissionImageBytes), "image/png", true},
      {"one byte more", Sized(kPNGSignature, kMaxMissionImageBytes + 1), "images[3] 图片超过 10MB 限制", false},
      {"empty", "", "images[3] 图片内容不能为空", false},
      {"gif", "GIF89a" + std::string(20, '\0'), "images[3] 不是受支持的 PNG/JPEG 图片", false},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "images[3] 不是受支持的 PNG/JPEG 图片", false},
      {"html", "<html><body>hi</body></html>", "images[3] 不是受支持的 PNG/JPEG 图片", false},
      {"png signature after a blank", " " + kPNGSignature, "images[3] 不是受支持的 PNG/JPEG 图片", false},
      {"truncated png signature", kPNGSignature.substr(0, 7), "images[3] 不是受支持的 PNG/JPEG 图片", false},
      {"two jpeg bytes", kJPEGSignature.substr(0, 2), "images[3] 不是受支持的 PNG/JPEG 图片", false},
  };
  for (const auto& c : cases) {
    auto got = validateMissionImageBytes(3, c.bytes);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(NormalizeMissionImageMimeType, Forms) {
  EXPECT_EQ(normalizeMissionImageMimeType(" IMAGE/JPG "), "image/jpeg");
  EXPECT_EQ(normalizeMissionImageMimeType("image/jpeg"), "image/jpeg");
  EXPECT_EQ(normalizeMissionImageMimeType("Image/PNG"), "image/png");
  EXPECT_EQ(normalizeMissionImageMimeType("image/gif"), "image/gif");
}

// ---------------------------------------------------------------------------
// Saving

class SaveImageTest : public ::testing::Test {
 protected:
  // mkdtemp makes a fresh root; dir_ under it is not created here, so the store creates it on the
  // first save and FileCount reports 0 while it is missing.
  void SetUp() override {
    char tmpl[] = "/tmp/mcpserver_images_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/static";
  }
  void TearDown() override { fs::remove_all(root_); }

  size_t FileCount() const {
    if (!fs::exists(dir_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // source is the stored file's path relative to root_, such as "static/" followed by the UUID.
  std::string Read(const std::string& source) const {
    std::ifstream in(root_ + "/" + source, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  std::string dir_;
};

TEST_F(SaveImageTest, StoresUnderAFreshNameAndReportsIt) {
  const std::string png = kPNGSignature + std::string("\0\0\0\rIHDR", 8);
  auto a = saveUploadedMissionImage(dir_, 0, "photo.png", png);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->FileName, "photo.png");
  std::string uuid;
  // On disk the file is named by a lowercase version-4 UUID under "static/", and the public URL
  // carries the same UUID under "/api/static/"; the given name is only reported back.
  ASSERT_TRUE(RE2::FullMatch(a->Source, "static/([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})",
                             &uuid))
      << a->Source;
  EXPECT_EQ(a->URL, "/api/static/" + uuid);
  EXPECT_EQ(Read(a->Source), png);

  struct Case {
    int index;
    std::string name;
    std::string want;
  };
  const std::vector<Case> names = {
      {0, "", "image-1"},
      {1, "  ", "image-2"},
      {4, "\u3000", "image-5"},
      {2, " padded.jpg", " padded.jpg"},  // a non-blank name is passed on as given
  };
  for (const auto& c : names) {
    auto saved = saveUploadedMissionImage(dir_, c.index, c.name, kJPEGSignature + "data");
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message();
    EXPECT_EQ(saved->FileName, c.want) << c.name;
  }
  // One file from the first save and four from the loop.
  EXPECT_EQ(FileCount(), 5u);
}

TEST_F(SaveImageTest, RefusalsStoreNothing) {
  struct Case {
    std::string name;
    std::string dir;
    std::string bytes;
    std::string want;
  };
  // Each refusal happens before anything is written; the blank directory " " is caught by the
  // upload-directory check after the bytes pass.
  const std::vector<Case> cases = {
      {"gif", dir_, "GIF87a....", "images[2] 不是受支持的 PNG/JPEG 图片"},
      {"empty", dir_, "", "images[2] 图片内容不能为空"},
      {"too big", dir_, Sized(kJPEGSignature, kMaxMissionImageBytes + 1), "images[2] 图片超过 10MB 限制"},
      {"no upload directory", " ", kPNGSignature, "上传目录未配置，无法保存 images[2]"},
  };
  for (const auto& c : cases) {
    auto got = saveUploadedMissionImage(c.dir, 2, "x.png", c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // No refusal created the static directory, so nothing is counted.
  EXPECT_EQ(FileCount(), 0u);

  // A store failure is wrapped with the file's index.
  auto blocked = saveValidatedMissionImageData("/proc/taskwren_no_such_dir/static", 1, "x.png", kPNGSignature);
  ASSERT_FALSE(blocked.has_value());
  // Creating a directory under /proc fails, so the store's own message, starting with "mkdir",
  // follows the added prefix, and the original error is still reachable as the cause.
  EXPECT_THAT(blocked.error().message(), StartsWith("保存 images[1] 失败: mkdir /proc/taskwren_no_such_dir"));
  ASSERT_NE(blocked.error().cause(), nullptr);
}

}  // namespace
}  // namespace taskwren::mcpserver
