#pragma once
// Request helpers every per-user handler uses.
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/http/context.h"
#include "modules/models/device_key.h"

namespace taskwren::app {

// Identity from "X-Zt-User-Id" and "X-Zt-Device-Id" (first values; "" when
// absent). Nothing is checked: the gateway in front sets these.
models::DeviceKey GetDeviceKey(const http::Context& c);

// The body an error answers with: an SQLite failure's numeric codes as
// {"Code":N,"ExtendedCode":N,"SystemErrno":N}, {} for every other error
// (the service's own, the table layer's, a failed bind).
std::string ErrorBody(const Error& err);

// 500 with the error's body; stops the chain.
void ErrResp(http::Context& c, const Error& err);
void ErrRespJSON(http::Context& c, std::string_view json);

}  // namespace taskwren::app
