#pragma once
#include <string_view>

namespace taskwren::http {

// Reason phrase for a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
inline bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace taskwren::http
