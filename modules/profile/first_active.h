#pragma once
#include "libs/http/context.h"

namespace taskwren::profile {

// Group middleware: a request with a user id records the user's first-active
// time before it goes on; a failure answers 500 and the route's handler does
// not run. A request without a user id passes untouched.
http::Handler TrackFirstActiveAt();

}  // namespace taskwren::profile
