/*
 * Reads the device identity from request headers and answers errors with a 500 whose JSON carries
 * SQLite's numeric codes when the error holds them, and {} otherwise.
 */
#include "modules/app/app.h"

#include <fmt/format.h>

#include "libs/orm/orm.h"

namespace taskwren::app {

models::DeviceKey GetDeviceKey(const http::Context& c) {
  return models::DeviceKey{c.Header("X-Zt-User-Id"), c.Header("X-Zt-Device-Id")};
}

std::string ErrorBody(const Error& err) {
  const auto codes = orm::SQLiteErrorCodes(err);
  if (!codes) return "{}";
  return fmt::format(R"({{"Code":{},"ExtendedCode":{},"SystemErrno":{}}})", codes->code, codes->extended_code,
                     codes->system_errno);
}

void ErrResp(http::Context& c, const Error& err) { ErrRespJSON(c, ErrorBody(err)); }

void ErrRespJSON(http::Context& c, std::string_view json) {
  c.JSON(500, json);
  // Without Abort, later handlers in the chain would still run after the 500 is written.
  c.Abort();
}

}  // namespace taskwren::app
