// The SQL function instant_key(t): a stored time as a text that sorts by
// instant. Time columns hold local texts whose offsets differ (older files,
// backfilled stamps, zone changes), and such texts do not compare as
// instants; instant_key(a) < instant_key(b) does, to the nanosecond.
#include <absl/time/civil_time.h>

#include <cstdio>

#include "libs/orm/internal.h"
#include "libs/timeutil/dbtime.h"

namespace taskwren::orm::detail {
namespace {

void InstantKey(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) return sqlite3_result_null(ctx);
  std::optional<timeutil::Time> t;
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_INTEGER: t = timeutil::FromUnix(sqlite3_value_int64(argv[0])); break;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
      t = timeutil::ParseDBTime(std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
      break;
    }
    default: break;
  }
  if (!t) return sqlite3_result_null(ctx);
  absl::TimeZone::CivilInfo ci = absl::UTCTimeZone().At(t->instant);
  const absl::CivilSecond& cs = ci.cs;
  if (cs.year() < 0 || cs.year() > 9999) return sqlite3_result_null(ctx);
  char buf[40];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%09lld", static_cast<int>(cs.year()),
                        cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second(),
                        static_cast<long long>(absl::ToInt64Nanoseconds(ci.subsecond)));
  sqlite3_result_text(ctx, buf, n, SQLITE_TRANSIENT);
}

}  // namespace

int RegisterFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "instant_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, InstantKey, nullptr, nullptr, nullptr);
}

}  // namespace taskwren::orm::detail
