#pragma once
// The read-only file server over the upload directory. Stored names carry
// no extension, so the type comes from the content, and only image types
// are ever guessed: anything else goes out as application/octet-stream
// with "X-Content-Type-Options: nosniff", so an uploaded page can never run
// as a page of this origin.
//
// Paths are decoded once (by the router); a path with a "." or ".."
// segment, an empty segment, a backslash or a NUL byte is refused, as is
// anything but a regular file, as is a symbolic link in any element (a
// linked directory included): 404, never a listing. Conditional requests use the file's
// modification time (If-Modified-Since, If-Unmodified-Since, If-Range with
// a date); a single byte range answers 206 or 416, several ranges get the
// whole file.
#include <string>

#include "libs/http/router.h"

namespace taskwren::uploader {

// GET and HEAD of "/*filepath" on the group, served from dir.
void RegisterStatic(http::RouterGroup& group, std::string dir);

// The handler itself (reads the "filepath" parameter).
http::Handler StaticHandler(std::string dir);

}  // namespace taskwren::uploader
