/*
 * Reopens a mission, found either by id or by a keyword that matches a done mission. All reads and
 * writes happen in one database transaction: the mission and its order item are loaded, the order
 * item is set back to open if it was not already, and the mission's completion time is cleared and
 * its modify and update stamps are set. A mission that was done also has its repeat fields
 * emptied, so it no longer belongs to a repeat series. The result is built from the mission as it
 * was loaded, reported with the status "not_done".
 */
#include "modules/mcpserver/reopen_mission.h"

#include <fmt/format.h>

#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/complete_mission.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

Result<ReopenMissionResult> reopenMission(const actionManager& am, std::string_view uid, std::string_view mission_id,
                                          std::string_view keyword, std::string_view zone) {
  // The first lambda reopens by an id. The second turns a keyword into an id. byIDOrKeyword
  // decides which lambda is used.
  return byIDOrKeyword<ReopenMissionResult>(
      mission_id, keyword, [&](std::string_view id) { return reopenMissionByID(am, uid, id, zone); },
      [&](std::string_view word) { return resolveMissionIDForReopen(am, uid, word); });
}

Result<std::string> resolveMissionIDForReopen(const actionManager& am, std::string_view uid, std::string_view keyword) {
  // The keyword search is limited to items of the done type. The join supplies the order item's
  // type for that filter.
  return readMissionIDByKeyword(am, uid, keyword, models::kItemTypeDone,
                                "LEFT JOIN order_items ON missions.mission_id = order_items.id");
}

Result<ReopenMissionResult> reopenMissionByID(const actionManager& am, std::string_view uid, std::string_view mission_id,
                                              std::string_view zone_name) {
  // The zone is used only to format the times in the result.
  const absl::TimeZone zone = tools::LoadTimezoneLocation(zone_name).zone;
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  models::Mission loaded;
  // Any failing step returns an error from the lambda. That error becomes st, and the function
  // fails with it.
  Status st = conn->db.Transaction([&](orm::Tx& tx) -> Status {
    auto found = loadMissionAndOrderWithDB(tx, uid, mission_id);
    if (!found) return Fail(found.error());
    // Moved out of the lambda so the result and message can be built after the transaction ends.
    loaded = std::move(found->mission);
    const models::OrderItem& order = found->order;
    // Read under the write lock, like the stamps it gives.
    const timeutil::Time reopened_at = am.now();
    // Any type other than not-done counts as done here, not only the done type.
    const bool was_done = order.ItemType != models::kItemTypeNotDone;
    // A mission that is already open skips the order update, but it still gets its timestamps and
    // a cleared completed_at below.
    if (was_done) {
      auto up = tx.Model<models::OrderItem>()
                    .Where("id = ? AND user_id = ?", order.Id, uid)
                    .Update("item_type", models::kItemTypeNotDone);
      if (!up) return Fail(Error::Wrap("更新任务状态失败", up.error()));
    }
    orm::Assignments set = {
        {"completed_at", nullptr},
        {"modify_at", reopened_at},
        {"updated_at", reopened_at},
    };
    if (was_done) {
      // The four repeat fields are emptied and the index is reset to 0. This detaches the reopened
      // mission from its series and from the mission it was generated from.
      set.emplace_back("mission_repeat_rule", "");
      set.emplace_back("mission_repeat_series_id", "");
      set.emplace_back("mission_repeat_generated_from_id", "");
      set.emplace_back("mission_repeat_index", 0);
    }
    // Scoped to the user as well as the id, so a matching id that belongs to another user is not
    // changed.
    auto up = tx.Model<models::Mission>().Where("mission_id = ? AND user_id = ?", mission_id, uid).Update(set);
    if (!up) return Fail(Error::Wrap("更新任务时间失败", up.error()));
    return {};
  });
  if (!st) return Fail(st.error());
  // The result uses the mission as it was before the update, with its status set to "not_done".
  return ReopenMissionResult{
      loadedMissionResult(loaded, zone, "not_done"),
      fmt::format("成功重新打开任务「{}」", loaded.MissionTitle),
  };
}

}  // namespace taskwren::mcpserver
