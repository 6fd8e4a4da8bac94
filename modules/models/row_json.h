#pragma once
// Record fields written as JSON straight from a statement's row, the way the
// record's WriteJSON writes what Find reads from that row: texts, integers
// and flags as stored, stored times in their usual form copied across
// without a parse, anything else read with the layer's own conversions (and
// its read failures).
#include <string_view>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/orm/orm.h"

namespace taskwren::models::rowjson {

// Each writes key and value.
Status String(const orm::Row& row, int col, std::string_view key, json::Writer& w);
Status Int(const orm::Row& row, int col, std::string_view key, json::Writer& w);
Status Bool(const orm::Row& row, int col, std::string_view key, json::Writer& w);
Status Time(const orm::Row& row, int col, std::string_view key, json::Writer& w);
// An optional time: null when NULL, else as Time.
Status OptTime(const orm::Row& row, int col, std::string_view key, json::Writer& w);

// What "instant_key(col) > instant_key(?)" gives for the zero time bound:
// the column is readable as a time and after year 1's first instant.
bool AfterZeroTime(const orm::Row& row, int col);

}  // namespace taskwren::models::rowjson
