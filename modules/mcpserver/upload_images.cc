/*
 * Serves an HTTP endpoint that accepts a multipart form of image files and answers with a JSON
 * list giving each saved file's filename, source and url. handleUploadImages checks, in order, the
 * user id header, the media type, the configured options, the body size, the form parse and the
 * file count, then saves the files one by one and answers at the first error. UploadImagesHandler
 * binds the options to the handler; UploadImagesOr sends POSTs to the upload path and everything
 * else to another handler; RegisterUploadImages mounts the handler with and without a trailing
 * slash under the options' body limit.
 */
#include "modules/mcpserver/upload_images.h"

#include <memory>
#include <utility>

#include "libs/text/trim.h"
#include "modules/mcpserver/content_blocks.h"
#include "modules/uploader/uploader.h"

namespace taskwren::mcpserver {
namespace {

// Only the presence of a non-blank value is checked here, never the id itself.
constexpr std::string_view kUserIDHeader = "X-Zt-User-Id";

// The Content-Type without its parameters, compared as sent.
std::string_view MediaTypeOf(std::string_view content_type) {
  // "multipart/form-data; boundary=x" gives "multipart/form-data". With no space or semicolon,
  // find returns npos and substr keeps the whole string.
  size_t end = content_type.find_first_of(" ;");
  return content_type.substr(0, end);
}

}  // namespace

void UploadedImageResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("filename", FileName).Field("source", Source).Field("url", URL);
  w.EndObject();
}

void UploadImagesResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("images", Images);
  w.EndObject();
}

// Never fails; it returns a view of at most kMaxMissionImageBytes + 1 bytes, so a part over the
// limit still reads as longer than the limit.
Result<std::string_view> readMultipartImage(const http::FormPart& part) {
  return part.data.substr(0, kMaxMissionImageBytes + 1);
}

void handleUploadImages(http::Context& c, const UploadImagesOptions* options) {
  // A missing or whitespace-only header gives 401 before any other check.
  if (text::TrimSpace(c.Header(kUserIDHeader)).empty()) {
    c.String(401, "not auth");
    return;
  }
  const std::string content_type = c.Header("Content-Type");
  // Case-sensitive: "Multipart/Form-Data" is refused with 400.
  if (MediaTypeOf(content_type) != "multipart/form-data") {
    c.String(400, "request must be multipart/form-data");
    return;
  }
  if (options == nullptr) {
    c.String(400, "upload manager is not configured");
    return;
  }
  // The route's limit refuses larger bodies before they are read; this
  // holds the line when the handler is reached by another route.
  if (c.Body().size() > options->body_limit) {
    c.String(413, "request body exceeds " + std::to_string(options->body_limit) + " bytes");
    return;
  }
  auto form = http::ParseMultipartForm(c);
  if (!form) {
    c.String(400, "get form err: " + form.error().message());
    return;
  }
  // Only parts whose field name is "files" are taken.
  std::vector<const http::FormPart*> files = form->Files("files");
  if (files.empty()) {
    c.String(400, "files 不能为空");
    return;
  }
  // Checked before any file is saved, so an over-count request saves nothing.
  if (files.size() > options->max_files) {
    c.String(413, "files 数量超过 " + std::to_string(options->max_files) + " 个限制");
    return;
  }
  UploadImagesResult result;
  result.Images.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // The position in the form appears in error messages and is passed to the saver.
    const int index = static_cast<int>(i);
    auto bytes = readMultipartImage(*files[i]);
    if (!bytes) {
      c.String(400, "读取 images[" + std::to_string(index) + "] 失败: " + bytes.error().message());
      return;
    }
    // The directory part of a sent name is never used, as with any upload.
    std::string name = uploader::BaseName(files[i]->filename);
    auto saved = saveUploadedMissionImage(options->upload_dir, index, name, *bytes);
    if (!saved) {
      c.String(400, saved.error().message());
      return;
    }
    result.Images.push_back({std::move(saved->FileName), std::move(saved->Source), std::move(saved->URL)});
  }
  c.JSON(200, json::Marshal(result));
}

// "/upload_images/" and "//upload_images" match, while "upload_images/x" does not.
bool isUploadImagesPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == "upload_images";
}

http::Handler UploadImagesHandler(UploadImagesOptions options) {
  // Held in a shared_ptr, so all copies of the returned handler share one options object.
  auto shared = std::make_shared<const UploadImagesOptions>(std::move(options));
  return [shared](http::Context& c) { handleUploadImages(c, shared.get()); };
}

http::Handler UploadImagesOr(UploadImagesOptions options, http::Handler rest) {
  return [upload = UploadImagesHandler(std::move(options)), rest = std::move(rest)](http::Context& c) {
    // Only POST goes to upload; other methods on the same path fall through to rest.
    if (c.Method() == "POST" && isUploadImagesPath(c.Param("path"))) {
      upload(c);
    } else {
      rest(c);
    }
  };
}

void RegisterUploadImages(http::RouterGroup& group, UploadImagesOptions options) {
  // Read before options is moved into the handler.
  const size_t limit = options.body_limit;
  http::Handler handler = UploadImagesHandler(std::move(options));
  group.POST("upload_images", handler).BodyLimit(limit);
  // The trailing-slash form gets the same handler and limit.
  group.POST("upload_images/", handler).BodyLimit(limit);
}

}  // namespace taskwren::mcpserver
