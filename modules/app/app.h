#pragma once
// Request helpers every per-user handler uses.
#include <string_view>

#include "libs/base/error.h"
#include "libs/http/context.h"
#include "modules/models/device_key.h"

namespace taskwren::app {

// Identity from "X-Zt-User-Id" and "X-Zt-Device-Id" (first values; "" when
// absent). Nothing is checked: the gateway in front sets these.
models::DeviceKey GetDeviceKey(const http::Context& c);

// 500 with the value rendered as JSON; stops the chain.
void ErrResp(http::Context& c, const Error& err);
void ErrRespJSON(http::Context& c, std::string_view json);

}  // namespace taskwren::app
