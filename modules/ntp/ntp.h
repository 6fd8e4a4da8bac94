#pragma once
#include "libs/http/router.h"

namespace taskwren::ntp {

// GET on the group: {"s1": ms, "s2": ms}, two readings of the server clock.
void RegisterHttp(http::RouterGroup& group);

}  // namespace taskwren::ntp
