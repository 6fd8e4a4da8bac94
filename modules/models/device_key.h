#pragma once
#include <string>

namespace taskwren::models {

// The caller's identity as the platform gateway states it.
struct DeviceKey {
  std::string UserId;
  std::string DeviceId;
  // User id immediately followed by device id, no separator.
  std::string Key() const { return UserId + DeviceId; }
};

}  // namespace taskwren::models
