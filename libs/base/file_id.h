#pragma once
// Which file a path names: its device and inode, which stay with the file
// when it is renamed and differ for another file put at the path.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace taskwren::base {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;

  // The regular file at path; nullopt when there is none.
  static std::optional<FileId> Of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
  }
};

}  // namespace taskwren::base
