#pragma once
// Opening a path that came from outside beneath a trusted directory.
//
// No component of the relative path may be a symbolic link (the last one
// included), an absolute path or "..": the open fails rather than leave the
// directory. The directory itself is trusted and opened as given.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace taskwren {

// Opens `relative` beneath `dir` with open(2) `flags` (O_CLOEXEC is always
// added; `mode` applies with O_CREAT). Returns the descriptor, or -1 with
// errno set (EXDEV for a path that would leave the directory; ELOOP or
// ENOTDIR for a symbolic link on the way). Empty and "." components are
// skipped. Uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
// and a component-by-component walk with O_NOFOLLOW where the kernel has no
// openat2.
int OpenBeneath(const std::string& dir, std::string_view relative, int flags, mode_t mode = 0);
// The same beneath an open directory descriptor.
int OpenBeneathAt(int dirfd, std::string_view relative, int flags, mode_t mode = 0);

namespace detail {
// The fallback walk alone, for tests.
int OpenBeneathWalk(int dirfd, std::string_view relative, int flags, mode_t mode);
}  // namespace detail

}  // namespace taskwren
