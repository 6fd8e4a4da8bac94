#pragma once
// POST /mcp/upload_images: agents upload PNG or JPEG files here before they
// reference the returned URLs in the content blocks of the mission tools.
// Not an MCP call: plain-text refusals, a JSON answer on success, no
// envelope. Files are not tied to a user and nothing reaches the database.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/multipart.h"
#include "libs/http/router.h"
#include "libs/json/json.h"

namespace taskwren::mcpserver {

// Largest request body, and most "files" parts, one upload may carry.
// Beyond either the answer is 413 and nothing is stored.
inline constexpr size_t kDefaultUploadImagesBodyLimit = size_t{64} << 20;
inline constexpr size_t kDefaultUploadImagesMaxFiles = 20;

struct UploadImagesOptions {
  std::string upload_dir;  // where SaveFile stores the images
  size_t body_limit = kDefaultUploadImagesBodyLimit;
  size_t max_files = kDefaultUploadImagesMaxFiles;
};

struct UploadedImageResult {
  std::string FileName;  // "filename"
  std::string Source;    // "source": "static/<uuid>"
  std::string URL;       // "url": "/api/static/<uuid>"

  void WriteJSON(json::Writer& w) const;
};

struct UploadImagesResult {
  std::vector<UploadedImageResult> Images;  // "images", in part order

  void WriteJSON(json::Writer& w) const;
};

// At most one byte past the image limit of one part, so the size check can
// tell an oversized file from one of exactly the limit.
Result<std::string_view> readMultipartImage(const http::FormPart& part);

// Answers the request. Null options mean the tool server is not set up:
// 400 "upload manager is not configured".
void handleUploadImages(http::Context& c, const UploadImagesOptions* options);

// Whether a catch-all path parameter of the /mcp group names the upload
// ("upload_images" once leading and trailing slashes are removed).
bool isUploadImagesPath(std::string_view path);

// handleUploadImages bound to its options.
http::Handler UploadImagesHandler(UploadImagesOptions options);

// The /mcp group's catch-all: a POST whose path parameter names the upload
// (isUploadImagesPath) runs it, anything else goes to rest.
http::Handler UploadImagesOr(UploadImagesOptions options, http::Handler rest);

// POST "upload_images" and "upload_images/" on the /mcp group, with the
// body limit of the options. These static routes win over the group's
// catch-all.
void RegisterUploadImages(http::RouterGroup& group, UploadImagesOptions options);

}  // namespace taskwren::mcpserver
