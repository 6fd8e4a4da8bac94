#pragma once
// Random identifiers.
#include <string>

namespace taskwren {

// A random version-4 UUID in the 36-character lower-case form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8 9 a b). Throws
// std::runtime_error when the system's random source fails.
std::string NewUUID();

}  // namespace taskwren
