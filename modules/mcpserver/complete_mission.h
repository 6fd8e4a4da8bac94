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
#include "libs/timeutil/time.h"
#include "modules/models/models.h"

namespace taskwren::mcpserver {

class actionManager;

// One member of a subtree to copy.
struct repeatMissionChild {
  models::Mission mission{};
  models::OrderItem order{};
};

struct ReopenMissionResult {
  std::string MissionID{};
  std::string Title{};
  std::string Content{};
  std::string StartTime{};  // the deadline display text
  std::string EndTime{};    // the stored end-time text
  int64_t PriorityID = 0;
  std::string Status{};  // "not_done"
  std::string Message{};
};

struct CompleteMissionResult {
  std::string MissionID{};
  std::string Title{};
  std::string Content{};
  std::string StartTime{};  // the deadline display text as loaded
  std::string EndTime{};    // the stored end-time text
  int64_t PriorityID = 0;
  std::string RepeatRule{};  // always empty: the rule was just cleared
  std::string Status{};      // "done"
  std::string CompletedAt{};
  std::string Message{};
};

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

}  // namespace taskwren::mcpserver
