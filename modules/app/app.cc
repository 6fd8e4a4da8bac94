#include "modules/app/app.h"

namespace taskwren::app {

models::DeviceKey GetDeviceKey(const http::Context& c) {
  return models::DeviceKey{c.Header("X-Zt-User-Id"), c.Header("X-Zt-Device-Id")};
}

void ErrResp(http::Context& c, const Error& err) { ErrRespJSON(c, err.json()); }

void ErrRespJSON(http::Context& c, std::string_view json) {
  c.JSON(500, json);
  c.Abort();
}

}  // namespace taskwren::app
