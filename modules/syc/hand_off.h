#pragma once
// How an exchange hands over its own parallel work (the two merges, the two
// reads and the inline prediction's helper): to the shared executor's
// TryRun, which never queues, so an exchange never waits behind other work:
// a job is taken only when a worker is free or may still be started, and
// otherwise the caller runs it itself (or does without it).
#include <cstddef>
#include <functional>
#include <string_view>

#include "libs/exec/executor.h"

namespace taskwren::syc {

using Job = std::function<void()>;

// Starts job on another thread at once and gives true, or gives false and
// leaves job unrun.
using HandOff = exec::HandOff;

// The process-wide pool of exchanges (exec::SharedPool).
HandOff ExchangeHandOff();

// Runs every job on the calling thread before giving true (tests).
HandOff InlineHandOff();

// Runs job on this thread; an exception escaping it is logged as
// "ERROR <what>: <message>" (on a thread of its own it would end the process).
void RunLogged(const Job& job, std::string_view what);

}  // namespace taskwren::syc
