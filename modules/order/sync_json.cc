#include "modules/order/sync_json.h"

#include "libs/timeutil/dbtime.h"
#include "modules/models/models.h"
#include "modules/models/row_json.h"

namespace taskwren::order {
namespace {

// The select list, in the order of the answer's keys, then the row time.
constexpr std::string_view kColumns =
    "order_items.id, order_items.parent, order_items.deleted, order_items.num, order_items.item_type, "
    "order_items.user_id, order_items.created_at, order_items.updated_at";
enum Col : int { kId, kParent, kDeleted, kNum, kItemType, kUserId, kCreatedAt, kUpdatedAt };

// created_at is not in the answer, but a row whose record could not be read
// fails the answer here too.
Status CheckTime(const orm::Row& row, int col) {
  if (row.IsText(col)) {
    char buf[timeutil::kRFC3339NanoMaxLen];
    if (timeutil::DBTimeAsRFC3339(row.Text(col), buf) > 0) return {};
  }
  timeutil::Time t;
  return row.Read(col, t);
}

}  // namespace

Status WriteSyncBackRows(const orm::Session& db, std::string_view uid, const timeutil::Time& since, json::Writer& w,
                         timeutil::Time& newest) {
  using namespace models::rowjson;
  newest = timeutil::Time{};
  auto q = db.Model<models::OrderItem>().Select(kColumns);
  // As for the missions: after the zero time is checked per row.
  const bool all = since.IsZero();
  if (all) q.Where("user_id = ?", uid);
  else q.Where("instant_key(updated_at) > instant_key(?) and user_id = ?", since, uid);
  return q.Each([&](const orm::Row& row) -> Status {
    if (all && !AfterZeroTime(row, kUpdatedAt)) return {};
    w.BeginObject();
    Status st = String(row, kId, "id", w);
    if (st) st = String(row, kParent, "parent", w);
    if (st) st = Bool(row, kDeleted, "deleted", w);
    if (st) st = Int(row, kNum, "num", w);
    if (st) st = String(row, kItemType, "itemType", w);
    if (st) st = String(row, kUserId, "userId", w);
    w.EndObject();
    if (st) st = CheckTime(row, kCreatedAt);
    timeutil::Time updated;
    if (st) st = row.Read(kUpdatedAt, updated);
    if (st && newest < updated) newest = updated;
    return st;
  });
}

}  // namespace taskwren::order
