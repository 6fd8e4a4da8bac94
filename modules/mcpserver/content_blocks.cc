/*
 * Turns tool-supplied content blocks into the stored mission HTML, merges new content into an
 * existing one under one of three modes, and checks and stores uploaded PNG/JPEG images. Rendering
 * walks the blocks in order, trims and lowercases each type, and hands the block to the text or
 * image renderer; image links must pass the prefix check first. The replace mode finds image tags
 * with one shared byte-wise pattern. An upload goes through the byte check, then the default name,
 * then the upload store, and each failure names the image's index.
 */
#include "modules/mcpserver/content_blocks.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "libs/text/html.h"
#include "libs/text/case.h"
#include "libs/text/trim.h"
#include "modules/uploader/sniff.h"

namespace taskwren::mcpserver {
namespace {

// Sniffing looks at no more than this many leading bytes.
constexpr size_t kSniffLength = 512;

// Copies s with each non-overlapping occurrence of from replaced by to, scanning on from the end
// of the previous hit; every caller here passes a non-empty literal as from.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Byte-wise matching (Latin-1), so content with invalid UTF-8 is scanned
// like any other: "[^>]" takes every byte but '>'.
const RE2& ImageTagPattern() {
  // Built once, on first use, and kept for the life of the process; (?is) ignores letter case and
  // lets the tag run over line feeds, and \b refuses names such as "<imgs" or "<img_x".
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2("(?is)<img\\b[^>]*>", opts);
  }();
  return *re;
}

std::string IndexText(int index) { return std::to_string(index); }

}  // namespace

std::string renderMissionHTMLTextBlock(std::string_view text) {
  text = text::TrimSpace(text);
  if (text.empty()) return "";
  // CRLF is folded before escaping and line feeds become "<br>" only after it, so the inserted
  // tags are not escaped: "a < b\r\nR&D" gives "<p>a &lt; b<br>R&amp;D</p>".
  std::string escaped = text::HTMLEscape(ReplaceAll(text, "\r\n", "\n"));
  return "<p>" + ReplaceAll(escaped, "\n", "<br>") + "</p>";
}

std::string renderMissionHTMLImageTag(std::string_view link, std::string_view alt) {
  std::string src = text::HTMLEscape(text::TrimSpace(link));
  std::string_view alt_trimmed = text::TrimSpace(alt);
  if (alt_trimmed.empty()) return "<img src=\"" + src + "\">";
  return "<img src=\"" + src + "\" alt=\"" + text::HTMLEscape(alt_trimmed) + "\">";
}

bool isSafeMissionImageURL(std::string_view link) {
  // Only a lowercased copy is tested, and a prefix must match in full, so "http:/x", ".a.png" and
  // a bare "a.png" are refused.
  std::string lower = text::AsciiLower(text::TrimSpace(link));
  for (std::string_view prefix : {"http://", "https://", "/", "./", "../"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

Result<std::string> renderMissionContentBlocks(std::span<const MissionContentBlock> blocks) {
  if (blocks.empty()) return Fail("content_blocks 不能为空");
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const MissionContentBlock& block = blocks[i];
    // The zero-based position is used only in error texts; the loop returns at the first bad
    // block, so later blocks are never looked at.
    std::string index = std::to_string(i);
    std::string type = text::AsciiLower(text::TrimSpace(block.Type));
    std::string piece;
    if (type == "text") {
      piece = renderMissionHTMLTextBlock(block.Text);
      if (piece.empty()) return Fail("content_blocks[" + index + "].text 不能为空");
    } else if (type == "image") {
      std::string_view link = text::TrimSpace(block.URL);
      if (link.empty()) return Fail("content_blocks[" + index + "].url 不能为空");
      if (!isSafeMissionImageURL(link)) {
        return Fail("content_blocks[" + index + "].url 不是受支持的图片链接: " + std::string(link));
      }
      piece = renderMissionHTMLImageTag(link, block.Alt);
    } else {
      return Fail("content_blocks[" + index + "].type 只支持 text 或 image");
    }
    // A line feed goes between pieces, never before the first or after the last.
    if (i > 0) out.push_back('\n');
    out += piece;
  }
  std::string content(text::TrimSpace(out));
  if (content.empty()) return Fail("生成任务描述失败: content_blocks 为空");
  return content;
}

Result<std::string> normalizeUpdateMissionImagesMode(std::string_view mode) {
  std::string m = text::AsciiLower(text::TrimSpace(mode));
  if (m.empty()) return std::string("append");
  if (m == "append" || m == "replace_all" || m == "replace_images_only") return m;
  return Fail("mode 只支持 append、replace_all、replace_images_only");
}

Result<std::string> applyMissionImageUpdateMode(std::string_view existing, std::string_view incoming,
                                                std::string_view mode) {
  existing = text::TrimSpace(existing);
  incoming = text::TrimSpace(incoming);
  // The mode is compared exactly, so callers pass the lowercase word from
  // normalizeUpdateMissionImagesMode; append joins the trimmed parts with one line feed, or keeps
  // the side that is not blank.
  if (mode == "append") {
    if (existing.empty()) return std::string(incoming);
    if (!incoming.empty()) return std::string(existing) + "\n" + std::string(incoming);
    return std::string(existing);
  }
  if (mode == "replace_all") return std::string(incoming);
  if (mode == "replace_images_only") {
    auto [merged, found] = replaceMissionImageTags(existing, incoming);
    if (!found) return Fail("当前任务描述中没有可替换的图片");
    return merged;
  }
  return Fail("未知的图片更新模式: " + std::string(mode));
}

std::pair<std::string, bool> replaceMissionImageTags(std::string_view existing, std::string_view incoming) {
  const RE2& re = ImageTagPattern();
  re2::StringPiece input(existing.data(), existing.size());
  re2::StringPiece match;
  std::string out;
  bool found = false;
  size_t pos = 0;
  // Each round finds the next tag at or after pos and copies the text before it; incoming is
  // written only in place of the first tag, and later tags are dropped with nothing in their
  // place.
  while (pos <= existing.size() &&
         re.Match(input, pos, existing.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - existing.data());
    out.append(existing.substr(pos, start - pos));
    if (!found) out.append(incoming);
    found = true;
    // A tag is never empty (it holds at least "<img>"), so this advances.
    pos = start + match.size();
  }
  // With no tag the content comes back as given; otherwise the merged text is trimmed, so " <img
  // a><img b>mid<img c> " with "NEW" gives "NEWmid".
  if (!found) return {std::string(existing), false};
  out.append(existing.substr(pos));
  return {std::string(text::TrimSpace(out)), true};
}

std::string normalizeMissionImageMimeType(std::string_view mime) {
  std::string m = text::AsciiLower(text::TrimSpace(mime));
  if (m == "image/jpg") return "image/jpeg";
  return m;
}

Result<std::string> validateMissionImageBytes(int index, std::string_view bytes) {
  std::string label = "images[" + IndexText(index) + "]";
  if (bytes.empty()) return Fail(label + " 图片内容不能为空");
  // The size limit is checked before sniffing; the sniffer then sees at most kSniffLength leading
  // bytes, or the whole input when it is shorter.
  if (bytes.size() > kMaxMissionImageBytes) return Fail(label + " 图片超过 10MB 限制");
  std::string mime = normalizeMissionImageMimeType(uploader::SniffImageType(bytes.substr(0, kSniffLength)));
  if (mime != "image/png" && mime != "image/jpeg") return Fail(label + " 不是受支持的 PNG/JPEG 图片");
  return mime;
}

Result<uploader::UpdFile> saveUploadedMissionImage(std::string_view upload_dir, int index,
                                                   std::string_view file_name, std::string_view bytes) {
  if (auto mime = validateMissionImageBytes(index, bytes); !mime) return Fail(mime.error());
  std::string name(file_name);
  // Only a blank name is replaced, index 0 giving "image-1"; a non-blank name is passed on
  // untrimmed, and the checked MIME type is not kept.
  if (text::TrimSpace(name).empty()) name = "image-" + IndexText(index + 1);
  return saveValidatedMissionImageData(upload_dir, index, name, bytes);
}

Result<uploader::UpdFile> saveValidatedMissionImageData(std::string_view upload_dir, int index,
                                                        std::string_view file_name, std::string_view bytes) {
  std::string label = "images[" + IndexText(index) + "]";
  // No bytes are checked here; a store failure is wrapped with the image's label and kept as the
  // cause.
  if (text::TrimSpace(upload_dir).empty()) return Fail("上传目录未配置，无法保存 " + label);
  auto saved = uploader::SaveBytes(upload_dir, file_name, bytes);
  if (!saved) return Fail(Error::WrapText("保存 " + label + " 失败: " + saved.error().message(), saved.error()));
  return saved;
}

}  // namespace taskwren::mcpserver
