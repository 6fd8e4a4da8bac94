// The default VFS with two changes. A journal that spills from memory to its
// temporary file is written in pieces the unix VFS can take; those are the
// statement journals and the journals of temporary databases (TEMP tables,
// an attached "", VACUUM's copy): both take the statement journal's spill
// threshold. And a database's read-mark locks in its shared memory are kept
// a little past their release (see "Read-mark locks kept a moment").
//
// The spill writes the journal a chunk at a time, a chunk being as large as
// the spill threshold, and the unix VFS writes at most 128 KiB - 1 bytes in
// one call (more fails with SQLITE_FULL). So the threshold could not pass
// 128 KiB, and a savepoint over a large merge sent its pages to the file one
// system call at a time.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/orm/internal.h"

namespace taskwren::orm::detail {
namespace {

// The largest write handed to the VFS below in one call.
constexpr int kMaxPiece = 64 << 10;

sqlite3_vfs* g_below = nullptr;
sqlite3_vfs g_vfs;

struct Node;

// A file of ours: this header, then the file of the VFS below.
struct WrappedFile {
  sqlite3_file base;
  Node* node;  // a main database's read marks; null: its locks go straight through
};
// The file below starts where any object may.
static_assert(sizeof(WrappedFile) % alignof(std::max_align_t) == 0);

sqlite3_file* Below(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<WrappedFile*>(f) + 1); }
sqlite3_file* Below(WrappedFile* f) { return reinterpret_cast<sqlite3_file*>(f + 1); }

int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xRead(b, buf, n, at);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xWrite(b, buf, n, at);
}
// A temporary journal's write, in pieces.
int SplitWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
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
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xShmMap(b, region, size, extend, out);
}
void ShmBarrier(sqlite3_file* f) {
  sqlite3_file* b = Below(f);
  b->pMethods->xShmBarrier(b);
}
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xFetch(b, at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  sqlite3_file* b = Below(f);
  return b->pMethods->xUnfetch(b, at, p);
}

// Read-mark locks kept a moment ---------------------------------------------
//
// A read transaction holds one of the read-mark locks of the -shm. The unix
// VFS counts the process's holders of each and takes the file lock (fcntl)
// when the first arrives and drops it when the last leaves: with readers
// that seldom overlap, every read pays two system calls. So when a reader
// lets go of a read mark, its lock is kept for the next reader of the same
// mark, who finds it held and takes it without a system call; the kept one
// is then let go.
//
// A kept lock is let go before anything else is asked of that mark in this
// process (the exclusive locks of a checkpoint, of the log's restart, of a
// new read mark), before its connection unmaps the memory, and at the end of
// its turn. A turn lasts kKeepFor from its first keep, through every reader
// who comes meanwhile. What nobody came for a thread lets go, at most
// kLate after the turn: it wakes that seldom, since under load the readers
// end the turns themselves. So another process (the sqlite3 shell) finds the
// mark free at least once a turn, and at most kKeepFor + kLate after this
// process's reads stop.

constexpr std::chrono::microseconds kKeepFor{1000};
constexpr std::chrono::microseconds kLate{4000};
constexpr int kFirstReadMark = 3;  // WAL_READ_LOCK(0)
constexpr int kReadMarks = 5;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// One per database file open in the process.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  int refs = 0;
  std::mutex mu;  // every shared-memory lock call of the file's connections
  struct Mark {
    WrappedFile* keeper = nullptr;      // the connection whose lock is kept
    Clock::time_point turn_end{};    // epoch: no turn
  } marks[kReadMarks];
};

struct Registry {
  std::mutex mu;  // the nodes; taken before a node's
  std::vector<Node*> nodes;
  std::mutex wake_mu;  // the thread's sleep; taken alone
  std::condition_variable wake;
  Clock::time_point planned = kNever;  // when the thread wakes next
  bool poked = false;
  bool started = false;
};
Registry& Reg() {
  static Registry* r = new Registry;  // outlives every connection
  return *r;
}

// Lets go of the kept lock of one mark. Under the node's mutex.
void LetGo(Node& n, int i) {
  Node::Mark& m = n.marks[i];
  if (m.keeper == nullptr) return;
  sqlite3_file* b = Below(m.keeper);
  (void)b->pMethods->xShmLock(b, kFirstReadMark + i, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
  m.keeper = nullptr;
}

void LetGoOf(Node& n, WrappedFile* f) {
  for (int i = 0; i < kReadMarks; ++i)
    if (n.marks[i].keeper == f) LetGo(n, i);
}

// Ends the turns that are over; gives the end of the next one.
Clock::time_point EndTurns() {
  Registry& r = Reg();
  const auto now = Clock::now();
  auto next = kNever;
  std::lock_guard lk(r.mu);
  for (Node* n : r.nodes) {
    std::lock_guard nl(n->mu);
    for (int i = 0; i < kReadMarks; ++i) {
      Node::Mark& m = n->marks[i];
      if (m.turn_end == Clock::time_point{}) continue;
      if (m.turn_end <= now) {
        LetGo(*n, i);
        m.turn_end = {};
      } else {
        next = std::min(next, m.turn_end);
      }
    }
  }
  return next;
}

void EndTurnsForever() {
  Registry& r = Reg();
  for (;;) {
    {
      std::lock_guard lk(r.wake_mu);
      r.planned = kNever;  // a turn that begins during the look pokes
      r.poked = false;
    }
    const auto next = EndTurns();
    std::unique_lock lk(r.wake_mu);
    if (r.poked) continue;
    // A turn that begins later ends later: no poke needed for it.
    r.planned = next == kNever ? kNever : next + kLate;
    if (next == kNever)
      r.wake.wait(lk, [&] { return r.poked; });
    else
      r.wake.wait_until(lk, r.planned, [&] { return r.poked; });
  }
}

// Starts the thread once. False when it cannot start (no room for its
// stack): then nothing may be kept, since nothing would let it go.
bool StartEndingTurns() {
  Registry& r = Reg();
  std::lock_guard lk(r.wake_mu);
  if (r.started) return true;
  try {
    std::thread(EndTurnsForever).detach();
  } catch (const std::system_error&) {
    return false;  // an exception must not cross the engine's frames
  }
  r.started = true;
  return true;
}

// A turn began: the thread must wake for its end.
void TurnBegan() {
  Registry& r = Reg();
  std::lock_guard lk(r.wake_mu);
  if (r.planned != kNever) return;
  r.poked = true;
  r.wake.notify_one();
}

int ShmLock(sqlite3_file* file, int ofst, int n, int flags) {
  auto* f = reinterpret_cast<WrappedFile*>(file);
  sqlite3_file* b = Below(f);
  if (f->node == nullptr) return b->pMethods->xShmLock(b, ofst, n, flags);
  Node& node = *f->node;
  const bool one_mark = n == 1 && ofst >= kFirstReadMark && ofst < kFirstReadMark + kReadMarks;
  bool began = false;
  int rc;
  {
    std::lock_guard lk(node.mu);
    if (one_mark && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED)) {
      Node::Mark& m = node.marks[ofst - kFirstReadMark];
      if (m.keeper == f) {  // its own, still held
        m.keeper = nullptr;
        return SQLITE_OK;
      }
      rc = b->pMethods->xShmLock(b, ofst, n, flags);
      if (rc == SQLITE_OK) LetGo(node, ofst - kFirstReadMark);
      return rc;
    }
    if (one_mark && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED)) {
      Node::Mark& m = node.marks[ofst - kFirstReadMark];
      const auto now = Clock::now();
      if (m.keeper == nullptr) {
        if (m.turn_end == Clock::time_point{}) {
          m.turn_end = now + kKeepFor;
          began = true;
        }
        if (now < m.turn_end) {
          m.keeper = f;
          rc = SQLITE_OK;
        } else {
          // The turn is over: this lock goes, and the next keep begins
          // another turn.
          m.turn_end = {};
          rc = b->pMethods->xShmLock(b, ofst, n, flags);
        }
      } else {
        // Another's is kept: this one goes now.
        rc = b->pMethods->xShmLock(b, ofst, n, flags);
      }
    } else {
      // Anything else asked of a mark finds it as its holders left it.
      const int lo = std::max(ofst, kFirstReadMark), hi = std::min(ofst + n, kFirstReadMark + kReadMarks);
      for (int i = lo; i < hi; ++i) LetGo(node, i - kFirstReadMark);
      rc = b->pMethods->xShmLock(b, ofst, n, flags);
    }
  }
  if (began) TurnBegan();
  return rc;
}

int ShmUnmap(sqlite3_file* file, int delete_flag) {
  auto* f = reinterpret_cast<WrappedFile*>(file);
  sqlite3_file* b = Below(f);
  if (f->node != nullptr) {
    std::lock_guard lk(f->node->mu);
    LetGoOf(*f->node, f);
  }
  return b->pMethods->xShmUnmap(b, delete_flag);
}

int Close(sqlite3_file* file) {
  auto* f = reinterpret_cast<WrappedFile*>(file);
  sqlite3_file* b = Below(f);
  if (Node* n = f->node; n != nullptr) {
    Registry& r = Reg();
    std::lock_guard lk(r.mu);
    {
      std::lock_guard nl(n->mu);
      LetGoOf(*n, f);
    }
    if (--n->refs == 0) {
      r.nodes.erase(std::find(r.nodes.begin(), r.nodes.end(), n));
      delete n;
    }
    f->node = nullptr;
  }
  return b->pMethods != nullptr ? b->pMethods->xClose(b) : SQLITE_OK;
}

Node* NodeFor(const char* name) {
  struct stat st {};
  if (name == nullptr || ::stat(name, &st) != 0) return nullptr;
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  for (Node* n : r.nodes)
    if (n->dev == st.st_dev && n->ino == st.st_ino) {
      ++n->refs;
      return n;
    }
  auto* n = new (std::nothrow) Node;
  if (n == nullptr) return nullptr;
  n->dev = st.st_dev;
  n->ino = st.st_ino;
  n->refs = 1;
  try {
    r.nodes.push_back(n);
  } catch (const std::bad_alloc&) {
    delete n;
    return nullptr;
  }
  return n;
}


// The main database's methods: with shared memory, then without (a file
// opened without locks, or by a VFS of an older version).
const sqlite3_io_methods kMainMethods = {
    3,      Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};
const sqlite3_io_methods kMainMethodsWithoutShm = {
    3,      Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, Fetch, Unfetch,
};
const sqlite3_io_methods kMainMethodsV1 = {
    1,      Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics,
};
// Version 1: a temporary journal has no shared memory and is not mapped (a
// sorter's file, also opened as a temporary journal, is then read rather
// than mapped, as it is anyway without an mmap size).
const sqlite3_io_methods kSplitMethods = {
    1,      Close, Read, SplitWrite, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const bool main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (!main && (flags & (SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL)) == 0)
    return g_below->xOpen(g_below, name, file, flags, out_flags);
  auto* f = reinterpret_cast<WrappedFile*>(file);
  f->base.pMethods = nullptr;
  f->node = nullptr;
  sqlite3_file* b = Below(f);
  b->pMethods = nullptr;
  int rc = g_below->xOpen(g_below, name, b, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file only when it has methods; the one below may
    // still need its close.
    if (b->pMethods != nullptr) b->pMethods->xClose(b);
    return rc;
  }
  const sqlite3_io_methods* m = b->pMethods;
  if (!main) {
    f->base.pMethods = &kSplitMethods;
  } else if (m->iVersion < 3) {
    f->base.pMethods = &kMainMethodsV1;
  } else if (m->xShmMap == nullptr || m->xShmLock == nullptr || m->xShmBarrier == nullptr || m->xShmUnmap == nullptr) {
    f->base.pMethods = &kMainMethodsWithoutShm;  // nothing to keep
  } else {
    f->node = StartEndingTurns() ? NodeFor(name) : nullptr;
    f->base.pMethods = &kMainMethods;
  }
  return SQLITE_OK;
}

}  // namespace

bool UseSplitJournalWrites() {
  g_below = sqlite3_vfs_find(nullptr);
  if (g_below == nullptr) return false;
  g_vfs = *g_below;
  // The other methods are the ones below, with their own data.
  g_vfs.zName = "taskwren";
  g_vfs.pNext = nullptr;
  g_vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + g_below->szOsFile;
  g_vfs.xOpen = &Open;
  return sqlite3_vfs_register(&g_vfs, /*makeDflt=*/1) == SQLITE_OK;
}

}  // namespace taskwren::orm::detail
