/*
 * Stores uploaded content on disk under a freshly generated UUID name and exposes the storage as
 * an HTTP POST route. SaveFile and SaveBytes differ only in the copy callback they hand to Store.
 * Store makes sure the directory exists, creates the file, runs the copy and removes the file if
 * the copy fails. The route handler parses the multipart form, saves each files part in request
 * order through SaveBytes, and answers with the JSON list of results. The first failure ends the
 * request with 400.
 */
#include "modules/uploader/uploader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "libs/base/uuid.h"
#include "libs/http/escape.h"
#include "libs/http/multipart.h"
#include "libs/log/log.h"

namespace taskwren::uploader {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The shared generator throws when the random source fails; here that is
// an upload error, not a crash.
Result<std::string> NewFileUUID() {
  try {
    return NewUUID();
  } catch (const std::exception& e) {
    return Fail(std::string("uuid: ") + e.what());
  }
}

// mkdir -p with mode 0755 (before the umask).
Status MakeDirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
  }
  // Trailing slashes are trimmed, and a run of slashes before the last element is skipped. For
  // example, "/a//b/" finds the parent "/a". A path with no slash, or whose only slash is the
  // leading root, has no parent to make.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  while (slash != std::string::npos && slash > 0 && dir[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // EEXIST after the earlier stat missed means the path appeared in between. That counts as
    // success only if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir + ": " + ErrnoText(err));
  }
  return {};
}

// write may accept fewer bytes than asked, so the loop advances by what was written until nothing
// is left. EINTR retries without advancing.
Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("write " + path + ": " + ErrnoText(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

using CopyFn = std::function<Status(int fd, const std::string& path)>;

// Only the last element of the client's name is kept, and only as FileName. The path on disk is
// built from the directory and the UUID alone.
Result<UpdFile> Store(std::string_view dir, std::string_view name, const CopyFn& copy) {
  if (auto st = EnsureUploadDir(dir); !st) return std::unexpected(st.error());
  auto uuid = NewFileUUID();
  if (!uuid) return std::unexpected(uuid.error());
  UpdFile out;
  out.FileName = BaseName(name);
  std::string path(dir);
  // dir is non-empty here because EnsureUploadDir refuses an empty one, so back() is valid.
  if (path.back() != '/') path.push_back('/');
  path += *uuid;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  // On a failed copy the partial file is unlinked before the descriptor is closed, so no
  // half-written upload stays in the directory.
  if (auto st = copy(fd, path); !st) {
    ::unlink(path.c_str());
    ::close(fd);
    return std::unexpected(st.error());
  }
  out.Source = "static/" + *uuid;
  out.URL = StaticURL(out.Source);
  ::close(fd);  // a closing error changes nothing for the caller
  return out;
}

void UploadHandler(http::Context& c, const std::string& dir) {
  auto form = http::ParseMultipartForm(c);
  if (!form) {
    c.String(400, "get form err: " + form.error().message());
    return;
  }
  std::vector<UpdFile> stored;
  // Only parts of the field "files" are stored; other fields are ignored. With no such parts the
  // answer is an empty JSON list.
  for (const http::FormPart* part : form->Files("files")) {
    auto saved = SaveBytes(dir, part->filename, part->data);
    if (!saved) {
      c.String(400, "upload file err: " + saved.error().message());
      return;
    }
    stored.push_back(std::move(*saved));
  }
  c.JSON(200, json::Marshal(stored));
}

}  // namespace

void UpdFile::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("filename", FileName).Field("source", Source).FieldOmitEmpty("url", URL);
  w.EndObject();
}

Status EnsureUploadDir(std::string_view dir) {
  if (dir.empty()) return Fail("upload file path is empty");
  std::string d(dir);
  struct stat st;
  // Only a missing path is created. Any other stat failure, or a non-directory, passes here and is
  // reported later by the open in Store.
  if (::stat(d.c_str(), &st) != 0 && errno == ENOENT) return MakeDirAll(d);
  return {};
}

Result<UpdFile> SaveFile(std::string_view dir, std::string_view name, std::istream* content) {
  if (content == nullptr) return Fail("upload file content is empty");
  // Reads in 64 KiB chunks until the stream sets eof or fail. Only badbit counts as a read
  // failure, because a short final read sets failbit as well.
  return Store(dir, name, [content](int fd, const std::string& path) -> Status {
    std::vector<char> buf(64 << 10);
    while (*content) {
      content->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::streamsize n = content->gcount();
      if (n > 0) {
        if (auto st = WriteAll(fd, buf.data(), static_cast<size_t>(n), path); !st) return st;
      }
    }
    if (content->bad()) return Fail("read upload content: stream failed");
    return {};
  });
}

Result<UpdFile> SaveBytes(std::string_view dir, std::string_view name, std::string_view content) {
  return Store(dir, name, [content](int fd, const std::string& path) {
    return WriteAll(fd, content.data(), content.size(), path);
  });
}

// Rooting the path first lets CleanPath resolve leading dot-dots away: "../../etc" becomes "/etc"
// and then "etc". An empty or root path cleans to "/", which maps to the bare prefix.
std::string StaticURL(std::string_view path) {
  std::string rooted = "/";
  rooted.append(path);
  std::string base = BaseName(http::CleanPath(rooted));
  if (base == "." || base == "/") return "/api/static/";
  return "/api/static/" + base;
}

std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

Status RegisterHttp(http::RouterGroup& group, std::string dir, UploadOptions options) {
  if (auto st = EnsureUploadDir(dir); !st)
    return Fail(Error::WrapText("uploader create file path" + st.error().message(), st.error()));
  // The body limit is attached to the route, so a larger body is refused with 413 before
  // UploadHandler runs.
  group.POST("", [dir = std::move(dir)](http::Context& c) { UploadHandler(c, dir); }).BodyLimit(options.body_limit);
  return {};
}

}  // namespace taskwren::uploader
