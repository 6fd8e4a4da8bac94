/*
 * Maps the first bytes of content to one of six image MIME types by fixed leading signatures, or
 * to an empty view when none match.
 */
#include "modules/uploader/sniff.h"

namespace taskwren::uploader {

std::string_view SniffImageType(std::string_view head) {
  using namespace std::string_view_literals;
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // WebP also needs a second tag at offset 8, so at least 14 bytes must be present.
  if (starts("RIFF") && head.size() >= 14 && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  return "";
}

}  // namespace taskwren::uploader
