#pragma once
// The one way the process starts a long-lived thread: named, so that top -H
// and /proc/<pid>/task tell it apart, and without an exception when the
// system has no thread to give (a caller may be inside C frames, or in a
// destructor). The std::jthread asks it to stop and joins it when it goes.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "libs/base/error.h"

namespace taskwren::base {

// Runs fn on a new thread called `name` (15 bytes are kept). fn should
// return soon after its token asks it to stop.
Result<std::jthread> StartThread(std::string name, std::function<void(std::stop_token)> fn);

}  // namespace taskwren::base
