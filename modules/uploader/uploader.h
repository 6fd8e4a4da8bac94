#pragma once
// Uploaded files: each is stored in the upload directory under a fresh
// version-4 UUID (no extension, whatever it was called) and published as
// "/api/static/<uuid>" through the static route. Shared by the client
// upload route and the agents' image upload.
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "libs/json/json.h"

namespace taskwren::uploader {

// Largest upload request body; larger ones answer 413 before anything is
// stored.
inline constexpr size_t kDefaultUploadBodyLimit = size_t{64} << 20;

// One stored upload as the clients see it.
struct UpdFile {
  std::string FileName;  // last element of the uploaded name
  std::string Source;    // "static/<uuid>"
  std::string URL;       // "/api/static/<uuid>"; left out of JSON when empty

  void WriteJSON(json::Writer& w) const;
};

// "upload file path is empty" for ""; a missing directory is made with its
// parents (mode 0755); anything else, including a failure to examine it,
// counts as success.
Status EnsureUploadDir(std::string_view dir);

// Stores the whole stream as dir/<uuid>. No stream: "upload file content is
// empty". A failed copy removes the half-written file.
Result<UpdFile> SaveFile(std::string_view dir, std::string_view name, std::istream* content);
// The same for content already in memory.
Result<UpdFile> SaveBytes(std::string_view dir, std::string_view name, std::string_view content);

// "/api/static/" followed by the last element of the cleaned path.
std::string StaticURL(std::string_view path);

// The last element of a slash-separated name: trailing slashes ignored,
// "." for an empty name, "/" for only slashes.
std::string BaseName(std::string_view name);

struct UploadOptions {
  size_t body_limit = kDefaultUploadBodyLimit;
};

// Ensures the directory (a failure gives the error "uploader create file
// path" directly followed by the cause, which start-up treats as fatal, and
// registers nothing) and registers POST on the group: the multipart field
// "files" stored in order, answered as a JSON list of UpdFile.
Status RegisterHttp(http::RouterGroup& group, std::string dir, UploadOptions options = {});

}  // namespace taskwren::uploader
