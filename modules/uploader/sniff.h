#pragma once
#include <string_view>

namespace taskwren::uploader {

// The image type of content from its first bytes, by the image signatures
// of the WHATWG MIME Sniffing Standard: "image/x-icon", "image/bmp",
// "image/gif", "image/webp", "image/png", "image/jpeg"; "" for anything
// else. Only these are ever guessed, so no upload can pass for a page.
std::string_view SniffImageType(std::string_view head);

}  // namespace taskwren::uploader
