#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "libs/http/context.h"
#include "modules/db/db.h"

namespace taskwren::profile {

// Group middleware: a request with a user id records the user's first-active
// time before it goes on; a failure answers 500 and the route's handler does
// not run. A request without a user id passes untouched. Users whose time is
// known to be set are remembered (at most `remember` of them, ids of at most
// 256 bytes; when full the memory starts afresh) and cost no statement,
// for as long as `generation` (the handle replacements) stays the same.
http::Handler TrackFirstActiveAt(size_t remember = 10000,
                                 std::function<uint64_t()> generation = &db::Generation);

}  // namespace taskwren::profile
