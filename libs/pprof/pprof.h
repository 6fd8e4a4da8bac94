#pragma once
// Runtime-profiling handlers served over HTTP on a Unix socket.
#include <string>
#include <vector>

#include "libs/http/router.h"

namespace taskwren::pprof {

inline constexpr const char* kDefaultSocketPath = "/nbkapp/run/pprof/nbk_todo.sock";

// Registers "/debug/pprof/" and its named handlers on the router.
void RegisterHandlers(http::Router& router, std::vector<std::string> args);

// Removes an old socket file, makes the parent, listens (mode 0600: the
// socket has no authentication) and serves until the process ends. A
// failure to listen prints "can't listen on <path> err:<error>" on standard
// output and returns.
void ListenPProfOnUnix(const std::string& path, std::vector<std::string> args);

}  // namespace taskwren::pprof
