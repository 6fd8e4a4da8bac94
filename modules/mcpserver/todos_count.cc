/*
 * Counts one user's missions in up to four ways, and runs each query only when its flag is set. A
 * shared lambda runs a count and stores the number in the matching optional; on failure it logs
 * the error and remembers it instead. Every requested count is attempted even after one fails. If
 * any failed, the last error is returned and the partial counts are dropped.
 */
#include "modules/mcpserver/todos_count.h"

#include "libs/log/log.h"
#include "modules/mcpserver/action_manager.h"

namespace taskwren::mcpserver {

namespace {
// The left join keeps missions without an order item. The deleted and item_type filters then
// reject those rows, because their joined columns are NULL.
constexpr std::string_view kOrderJoin = "LEFT JOIN order_items ON missions.mission_id = order_items.id";
}  // namespace

Result<todosCountRes> todosCount(const actionManager& am, std::string_view uid, const todosCountReq& req) {
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  const orm::DB& db = conn->db;
  log::Logger& logger = log::Named("mcpserver");
  todosCountRes res;
  std::optional<Error> last;
  // `failure` is the log message, and `query` is called once. A failure leaves `out` empty and
  // overwrites any earlier error.
  auto count = [&](std::optional<int64_t>& out, std::string_view failure, auto query) {
    Result<int64_t> n = query();
    if (!n) {
      logger.Error(failure, {{"err", n.error()}});
      last = n.error();
      return;
    }
    out = *n;
  };
  if (req.WithDeleted) {
    count(res.Deleted, "get total missions with deleted error",
          [&] { return db.Model<models::Mission>().Where("missions.user_id = ?", uid).Count(); });
  }
  if (req.WithTotal) {
    count(res.Total, "get total missions error", [&] {
      return db.Model<models::Mission>()
          .Joins(kOrderJoin)
          .Where("missions.user_id = ? AND order_items.deleted = 0", uid)
          .Count("missions.mission_id");
    });
  }
  if (req.WithDone) {
    count(res.Done, "get total done missions error", [&] {
      return db.Model<models::Mission>()
          .Joins(kOrderJoin)
          .Where("missions.user_id = ? AND order_items.deleted = ? AND order_items.item_type = ?", uid, false, "DONE")
          .Count("missions.mission_id");
    });
  }
  if (req.WithNotDone) {
    count(res.NotDone, "get total not done missions error", [&] {
      return db.Model<models::Mission>()
          .Joins(kOrderJoin)
          .Where("missions.user_id = ? AND order_items.deleted = ? AND order_items.item_type = ?", uid, false,
                 "NOT_DONE")
          .Count("missions.mission_id");
    });
  }
  // One failed query fails the whole call, even when the other counts succeeded.
  if (last) return Fail(*last);
  return res;
}

}  // namespace taskwren::mcpserver
