#pragma once
// Completing a mission for the update tool: the order item marked done, the
// completion stamped, the row detached from its repeat series and, for a
// repeating mission, the next open occurrence created with a copy of the
// subtree; all in one write transaction.
#include <absl/time/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "libs/text/trim.h"
#include "libs/timeutil/time.h"
#include "modules/mcpserver/mission_result.h"
#include "modules/models/models.h"

namespace taskwren::mcpserver {

class actionManager;

// One member of a subtree to copy.
struct repeatMissionChild {
  models::Mission mission{};
  models::OrderItem order{};
};

// Status "done"; the repeat rule always empty (it was just cleared), no
// parent.
struct CompleteMissionResult : MissionResultFields {
  std::string CompletedAt{};
  std::string Message{};
};

// What completion and reopening show of the mission they loaded.
MissionResultFields loadedMissionResult(const models::Mission& m, const absl::TimeZone& zone, std::string status);

// The mission named by id, else the one find(keyword) names; both blank is
// refused. Completion and reopening pick their mission so.
template <class R, class ByID, class Find>
Result<R> byIDOrKeyword(std::string_view mission_id, std::string_view keyword, ByID by_id, Find find) {
  const std::string id(text::TrimSpace(mission_id));
  const std::string word(text::TrimSpace(keyword));
  if (id.empty() && word.empty()) return Fail("mission_id 和 keyword 不能同时为空");
  if (!id.empty()) return by_id(id);
  auto resolved = find(word);
  if (!resolved) return Fail(resolved.error());
  return by_id(*resolved);
}

// The descendants of root among the user's live order items, breadth first,
// each with its mission row (members without one are left out).
Result<std::vector<repeatMissionChild>> loadRepeatMissionChildren(const orm::Session& tx, std::string_view uid,
                                                                  std::string_view root_id);

// The one mission of the user whose order item is live and of item_type and
// whose title or content is LIKE %keyword% (the keyword unescaped): with
// several, the one whose trimmed title equals the keyword, case folded.
Result<std::string> findMissionIDByKeyword(const orm::Session& tx, std::string_view uid, std::string_view keyword,
                                           std::string_view item_type, std::string_view join);
// The same in a read transaction of its own.
Result<std::string> readMissionIDByKeyword(const actionManager& am, std::string_view uid, std::string_view keyword,
                                           std::string_view item_type, std::string_view join);

// YYYY-MM-DD HH:MM:SS in the zone (the time's own offset without one); ""
// for none.
std::string formatCompletedAtInLocation(const std::optional<timeutil::Time>& t, std::optional<absl::TimeZone> zone);

// Completion (used by update_missions): by id, else by a keyword naming
// one open mission.
Result<CompleteMissionResult> completeMission(const actionManager& am, std::string_view uid,
                                              std::string_view mission_id, std::string_view keyword,
                                              std::string_view zone);
Result<std::string> resolveMissionIDForCompletion(const actionManager& am, std::string_view uid,
                                                  std::string_view keyword);
Result<CompleteMissionResult> completeMissionByID(const actionManager& am, std::string_view uid,
                                                  std::string_view mission_id, std::string_view zone);
// Inside the completion's transaction; `completed` as loaded before any change.
Status createNextRepeatMissionIfNeeded(const actionManager& am, const orm::Tx& tx, std::string_view uid,
                                       const timeutil::Time& completed_at, const absl::TimeZone& zone,
                                       const repeatMissionChild& completed);

}  // namespace taskwren::mcpserver
