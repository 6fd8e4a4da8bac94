// The SQL function instant_key(t): a stored time as a text that sorts by
// instant. Time columns hold local texts whose offsets differ (older files,
// backfilled stamps, zone changes), and such texts do not compare as
// instants; instant_key(a) < instant_key(b) does, to the nanosecond.

#include "libs/orm/internal.h"
#include "libs/timeutil/dbtime.h"
#include "libs/timeutil/digits.h"

namespace taskwren::orm::detail {
namespace {

std::optional<timeutil::Time> ReadInstant(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return timeutil::FromUnix(sqlite3_value_int64(v));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return timeutil::ParseDBTime(std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))));
    }
    default: return std::nullopt;
  }
}

// "YYYY-MM-DD hh:mm:ss.nnnnnnnnn" in UTC (29 bytes at buf), or 0 outside
// years 0..9999. Called for every row a time condition reads, so it works
// the calendar out itself instead of through a zone and a format string.
size_t Key(absl::Time at, char* buf) {
  const int64_t secs = absl::ToUnixSeconds(at);  // rounds down
  const int64_t nanos = absl::ToInt64Nanoseconds(at - absl::FromUnixSeconds(secs));
  char* p = buf;
  if (!timeutil::detail::PutDateTime(p, secs, ' ')) return 0;
  *p++ = '.';
  int64_t f = nanos;
  for (int i = 8; i >= 0; --i) {
    p[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  return static_cast<size_t>(p + 9 - buf);
}

void InstantKey(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) return sqlite3_result_null(ctx);
  std::optional<timeutil::Time> t = ReadInstant(argv[0]);
  if (!t) return sqlite3_result_null(ctx);
  char buf[32];
  const size_t n = Key(t->instant, buf);
  if (n == 0) return sqlite3_result_null(ctx);
  sqlite3_result_text(ctx, buf, static_cast<int>(n), SQLITE_TRANSIENT);
}

}  // namespace

std::optional<absl::Time> InstantOf(sqlite3_value* v) {
  std::optional<timeutil::Time> t = ReadInstant(v);
  char buf[32];
  if (!t || Key(t->instant, buf) == 0) return std::nullopt;
  return t->instant;
}

int RegisterFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "instant_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, InstantKey, nullptr, nullptr, nullptr);
}

}  // namespace taskwren::orm::detail
