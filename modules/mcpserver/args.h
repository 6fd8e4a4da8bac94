#pragma once
// Loose readers for members of free-form tool inputs (they never fail), the
// reader of a tool's time text, and a mission's deadline display value.
// A member is passed as a pointer: null when the key is absent.
#include <absl/time/time.h>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/timeutil/time.h"
#include "modules/models/models.h"

namespace taskwren::mcpserver {

// s without Unicode white space at either end, as its own text.
std::string trimmed(std::string_view s);

// The default text form of a value: numbers in shortest decimal notation
// (exponent form from 1e21 up), true/false, lists as "[a b]", null "<nil>".
std::string defaultTextForm(const boost::json::value& v);

// absent or null: ""; a text: trimmed; otherwise its text form, trimmed
// ("" for "<nil>").
std::string normalizeOptionalString(const boost::json::value* v);
// absent or null: empty; a list: each item's text form trimmed, dropping
// empty ones and "<nil>"; a single value: a one-element list unless empty.
std::vector<std::string> normalizeOptionalStringSlice(const boost::json::value* v);
// absent or null: false; booleans as they are; numbers: not zero; texts:
// "true", "1" or "yes" after trimming and lower-casing; otherwise false.
bool normalizeOptionalBool(const boost::json::value* v);
// absent or null: empty; a list: the items parseOptionalInt reads; a single
// value: one element when it reads.
std::vector<int64_t> normalizeOptionalIntSlice(const boost::json::value* v);
// Integers as they are; floating-point numbers truncated toward zero; a
// text: trimmed, a decimal integer with optional sign. Anything else, and
// values outside the 64-bit range: not found.
std::optional<int64_t> parseOptionalInt(const boost::json::value* v);

// ParseTaskTimeInLocation; a failure is "无法解析时间: <text>".
Result<timeutil::Time> parseTimeString(std::string_view text, std::optional<absl::TimeZone> zone);

// The deadline display text of the mission in the zone (none: the server's
// zone); the stored legacy start text should that fail.
std::string resolveMissionDeadlineDisplayValue(const models::Mission& mission,
                                               std::optional<absl::TimeZone> zone = std::nullopt);

}  // namespace taskwren::mcpserver
