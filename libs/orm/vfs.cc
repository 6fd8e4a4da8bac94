// The default VFS with one change: a journal that spills from memory to its
// temporary file is written in pieces the unix VFS can take. Those are the
// statement journals and the journals of temporary databases (TEMP tables,
// an attached "", VACUUM's copy): both take the statement journal's spill
// threshold. Every other file, the database and its -wal and -shm among
// them, is the unix VFS's own, with its locks as it takes them.
//
// The spill writes the journal a chunk at a time, a chunk being as large as
// the spill threshold, and the unix VFS writes at most 128 KiB - 1 bytes in
// one call (more fails with SQLITE_FULL). So the threshold could not pass
// 128 KiB, and a savepoint over a large merge sent its pages to the file one
// system call at a time.
#include <sqlite3.h>

#include <algorithm>

#include "libs/orm/internal.h"

namespace taskwren::orm::detail {
namespace {

// The largest write handed to the VFS below in one call.
constexpr int kMaxPiece = 64 << 10;

sqlite3_vfs* g_below = nullptr;
sqlite3_vfs g_vfs;

// A temporary journal: this header, then the file of the VFS below.
struct SplitFile {
  sqlite3_file base;
};
// The file below starts where a pointer may.
static_assert(sizeof(SplitFile) == sizeof(void*));

sqlite3_file* Below(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<SplitFile*>(f) + 1); }

int Close(sqlite3_file* f) {
  sqlite3_file* b = Below(f);
  return b->pMethods != nullptr ? b->pMethods->xClose(b) : SQLITE_OK;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xRead(b, buf, n, at);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* b = Below(f);
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const int piece = std::min(n, kMaxPiece);
    if (int rc = b->pMethods->xWrite(b, p, piece, at); rc != SQLITE_OK) return rc;
    p += piece;
    at += piece;
    n -= piece;
  }
  return SQLITE_OK;
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xTruncate(b, size);
}
int Sync(sqlite3_file* f, int flags) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xSync(b, flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xFileSize(b, size);
}
int Lock(sqlite3_file* f, int level) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xLock(b, level);
}
int Unlock(sqlite3_file* f, int level) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xUnlock(b, level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xCheckReservedLock(b, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xFileControl(b, op, arg);
}
int SectorSize(sqlite3_file* f) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xSectorSize(b);
}
int DeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xDeviceCharacteristics(b);
}

// Version 1: a temporary journal has no shared memory and is not mapped (a
// sorter's file, also opened as a temporary journal, is then read rather
// than mapped, as it is anyway without an mmap size).
const sqlite3_io_methods kSplitMethods = {
    1,     Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & (SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL)) == 0)
    return g_below->xOpen(g_below, name, f, flags, out_flags);
  f->pMethods = nullptr;
  sqlite3_file* b = Below(f);
  b->pMethods = nullptr;
  int rc = g_below->xOpen(g_below, name, b, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file only when it has methods; the one below may
    // still need its close.
    if (b->pMethods != nullptr) b->pMethods->xClose(b);
    return rc;
  }
  f->pMethods = &kSplitMethods;
  return SQLITE_OK;
}

}  // namespace

bool InstallSplitJournalVfs() {
  g_below = sqlite3_vfs_find(nullptr);
  if (g_below == nullptr) return false;
  g_vfs = *g_below;
  // The other methods are the ones below, with their own data.
  g_vfs.zName = "taskwren";
  g_vfs.pNext = nullptr;
  g_vfs.szOsFile = static_cast<int>(sizeof(SplitFile)) + g_below->szOsFile;
  g_vfs.xOpen = &Open;
  return sqlite3_vfs_register(&g_vfs, /*makeDflt=*/1) == SQLITE_OK;
}

}  // namespace taskwren::orm::detail
