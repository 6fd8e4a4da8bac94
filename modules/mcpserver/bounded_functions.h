#pragma once
// SQL functions whose built-in forms cost more than their input's length
// (instr and replace compare at every byte, trim scans its whole set for
// every character, like and glob backtrack over the pattern), registered
// under the same names with the same results. They cost time linear in
// their input, or stop at the statement's deadline, so one call cannot
// outrun the budget the progress handler keeps between calls.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>

#include "libs/base/error.h"

namespace taskwren::mcpserver {

struct SQLBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timed_out = false;

  // True (and remembered) once the deadline has passed.
  bool over() {
    if (!timed_out && std::chrono::steady_clock::now() >= deadline) timed_out = true;
    return timed_out;
  }
};

// Most pattern bytes times text bytes one like or glob call may compare;
// the engine's matcher may go through each pair once.
inline constexpr uint64_t kMaxMatchWork = uint64_t{1} << 26;

// Registers instr, replace, ltrim/rtrim/trim with a set, like and glob on
// db; budget outlives db's statements.
Status registerBoundedFunctions(sqlite3* db, SQLBudget* budget);

}  // namespace taskwren::mcpserver
