#pragma once
// The first-active middleware of the route groups. It lives with the
// statistics it feeds (the profile module, which itself builds on this
// module's request helpers); link taskwren_profile where it is used.
#include "modules/profile/first_active.h"

namespace taskwren::app {

using profile::TrackFirstActiveAt;

}  // namespace taskwren::app
