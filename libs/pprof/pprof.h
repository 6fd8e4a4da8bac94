#pragma once
// Runtime-profiling handlers served over HTTP on a Unix socket.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "libs/http/router.h"

namespace taskwren::pprof {

inline constexpr const char* kDefaultSocketPath = "/nbkapp/run/pprof/nbk_todo.sock";

// A CPU profile covers "seconds" (default 30, at most a day) of the whole
// process, in the format the pprof tool reads; one at a time, a second
// request meanwhile gets 409. Execution traces have no equivalent here (501).
inline constexpr std::chrono::seconds kDefaultProfileSeconds{30};
inline constexpr std::chrono::seconds kMaxProfileSeconds{86400};

struct ProfileOptions {
  // How the profile waits out its duration; tests pass a shorter wait.
  std::function<void(std::chrono::seconds)> sleep;
};

// Registers "/debug/pprof/" and its named handlers on the router.
void RegisterHandlers(http::Router& router, std::vector<std::string> args, ProfileOptions profile = {});

// Removes an old socket file, makes the parent, listens (mode 0600: the
// socket has no authentication) and serves until `stop` asks it to stop. A
// failure to listen prints "can't listen on <path> err:<error>" on standard
// output and returns.
void ListenPProfOnUnix(const std::string& path, std::vector<std::string> args, std::stop_token stop = {});

}  // namespace taskwren::pprof
