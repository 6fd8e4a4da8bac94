/*
 * Runs the per-user order-item and mission queries that the tools share. Each query turns a
 * not-found result into a fixed user-facing message and wraps any other database error with
 * context, keeping it as the cause. An order item counts as live only when deleted is false. The
 * parent check and the sibling query also require deleted_at to be null.
 */
#include "modules/mcpserver/mission_db.h"

#include "libs/text/trim.h"

namespace taskwren::mcpserver {

Result<std::string> validateParentMissionID(const orm::Session& db, std::string_view uid, std::string_view parent_id) {
  const std::string id(text::TrimSpace(parent_id));
  // A blank id after trimming means the root level, and no query is run.
  if (id.empty()) return id;
  auto parent = db.Model<models::OrderItem>()
                    .Where("id = ? AND user_id = ? AND deleted_at IS NULL AND deleted = ?", id, uid, false)
                    .First();
  if (!parent) {
    if (orm::IsNotFound(parent.error())) {
      return Fail("parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: " + id);
    }
    return Fail(Error::WrapText("校验父任务ID失败: " + parent.error().message(), parent.error()));
  }
  return id;
}

Result<int64_t> nextSparseSiblingNumWithDB(const orm::Session& db, std::string_view uid, std::string_view parent_id) {
  // Sorting by num descending, then by id ascending, makes Take return the highest-numbered live
  // sibling. Ties on num are broken by id.
  auto first = db.Model<models::OrderItem>()
                   .Where("user_id = ? AND parent = ? AND deleted = ? AND deleted_at IS NULL", uid, parent_id, false)
                   .Order("num DESC")
                   .Order("id ASC")
                   .Take();
  if (!first) {
    // With no live siblings the first item gets one step, 1,000,000.
    if (orm::IsNotFound(first.error())) return kSparseSiblingStep;
    return Fail(Error::WrapText("查询同级任务顺序失败: " + first.error().message(), first.error()));
  }
  // For example, a highest sibling at 3,000,000 gives 4,000,000.
  return first->Num + kSparseSiblingStep;
}

Result<MissionAndOrder> loadMissionAndOrderWithDB(const orm::Session& db, std::string_view uid,
                                                  std::string_view mission_id) {
  MissionAndOrder out;
  // The mission row has no deletion filter here. Only the order item must not be marked deleted,
  // and its deleted_at is not checked.
  auto mission = db.Model<models::Mission>().Where("mission_id = ? AND user_id = ?", mission_id, uid).First();
  if (!mission) {
    if (orm::IsNotFound(mission.error())) return Fail("未找到任务");
    return Fail(mission.error());
  }
  auto order = db.Model<models::OrderItem>()
                   .Where("id = ? AND user_id = ? AND deleted = ?", mission_id, uid, false)
                   .First();
  if (!order) {
    if (orm::IsNotFound(order.error())) return Fail("未找到任务");
    return Fail(order.error());
  }
  // The output is filled only once both rows are found, so a failure never returns half a pair.
  out.mission = std::move(*mission);
  out.order = std::move(*order);
  return out;
}

}  // namespace taskwren::mcpserver
