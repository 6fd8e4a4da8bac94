#pragma once
// The process's one "db-reaper" thread: it closes the idle connections a
// handle keeps beyond max_idle once they have sat unused for idle_timeout,
// for every handle given it through Options::reaper.
//
// A pool is watched only while it has such a surplus (it registers itself
// once when one appears) and only weakly: a handle closed or gone is
// dropped at its next turn. The thread sleeps until the earliest due time
// of the pools it watches, with no timer while it watches none, and closes
// the stale connections outside every lock. A handle's Close waits at most
// for one reap of that handle in progress.
//
// The Reaper owns the thread: Start starts it, and the thread is stopped
// and joined when the Reaper goes. Handles keep only the shared core, so
// one that outlives the Reaper stays safe: its surplus then closes at later
// returns to the pool, as it does on a handle given no reaper.
#include <cstddef>
#include <memory>
#include <thread>

#include "libs/base/error.h"
#include "libs/orm/orm.h"

namespace taskwren::orm {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Starts the thread; an error when it cannot start (or started already).
  Status Start();
  // What handles are given (Options::reaper).
  ReaperLink link() const { return core_; }
  // The handles waiting for their turn now (a closed one until its turn).
  size_t watched() const;

 private:
  ReaperLink core_;
  std::jthread thread_;
};

}  // namespace taskwren::orm
