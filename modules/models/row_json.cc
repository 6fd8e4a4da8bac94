/*
 * Writes each column of a statement row as a JSON key and value, without going through the record
 * type. Each writer first takes a fast path when the stored value already has the right form: a
 * text copied as a string, an integer as a number or flag, a stored time converted to RFC 3339
 * text and quoted by hand. When the fast path does not apply, the row's own Read conversion is
 * used, and its error is returned after the key has already been written. AfterZeroTime uses the
 * same fast check to decide whether a column's time is later than the zero instant.
 */
#include "modules/models/row_json.h"

#include <cstdint>
#include <string>

#include "libs/timeutil/dbtime.h"

namespace taskwren::models::rowjson {

Status String(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  // Copies a text value as is. Any other stored type goes through Read's string conversion, whose
  // failure is passed on.
  if (row.IsText(col)) {
    w.String(row.Text(col));
    return {};
  }
  std::string s;
  if (auto st = row.Read(col, s); !st) return st;
  w.String(s);
  return {};
}

Status Int(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  if (row.IsInteger(col)) {
    w.Int(row.Integer(col));
    return {};
  }
  int64_t v = 0;
  if (auto st = row.Read(col, v); !st) return st;
  w.Int(v);
  return {};
}

Status Bool(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  // A stored integer becomes a flag by a nonzero test, so 2 reads as true. Other types go through
  // Read.
  if (row.IsInteger(col)) {
    w.Bool(row.Integer(col) != 0);
    return {};
  }
  bool v = false;
  if (auto st = row.Read(col, v); !st) return st;
  w.Bool(v);
  return {};
}

Status Time(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  if (row.IsText(col)) {
    // Two extra bytes hold the opening and closing quotes. The conversion writes from buf+1 and
    // returns the length it wrote, or 0 when the text is not in the usual stored form.
    char buf[timeutil::kRFC3339NanoMaxLen + 2];
    if (size_t n = timeutil::DBTimeAsRFC3339(row.Text(col), buf + 1); n > 0) {
      buf[0] = '"';
      buf[n + 1] = '"';
      // Raw writes the quoted text directly. This is safe only because the RFC 3339 text never
      // contains characters that JSON would need to escape.
      w.Raw(std::string_view(buf, n + 2));
      return {};
    }
  }
  // Reached for non-text values, or text the fast conversion rejected. The full read parses the
  // time and fails the same way Find would.
  timeutil::Time t;
  if (auto st = row.Read(col, t); !st) return st;
  w.Time(t);
  return {};
}

Status OptTime(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  // Any non-NULL value, whatever its type, is written as a required time.
  if (!row.IsNull(col)) return Time(row, col, key, w);
  w.Key(key).Null();
  return {};
}

bool AfterZeroTime(const orm::Row& row, int col) {
  // The usual form with a year past 1 qualifies without the parse.
  if (row.IsText(col)) {
    char buf[timeutil::kRFC3339NanoMaxLen];
    // A successful conversion is taken as proof that the time is after year 1's first instant, per
    // the comment above, so no parse is needed.
    if (timeutil::DBTimeAsRFC3339(row.Text(col), buf) > 0) return true;
  }
  auto at = row.Instant(col);
  // If the column cannot be read as an instant, the result is false, as the comparison in SQL
  // would be.
  return at && *at > timeutil::Time::ZeroInstant();
}

}  // namespace taskwren::models::rowjson
