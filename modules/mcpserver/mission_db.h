#pragma once
// Mission and order-item lookups the tools share: the parent check, the
// sort number of a new or moved item, and a mission with its live order
// item. Each takes the database handle or an open transaction.
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "modules/models/models.h"

namespace taskwren::mcpserver {

inline constexpr int64_t kSparseSiblingStep = 1'000'000;

// A blank id is the root level (""); otherwise a live order item of the
// user with that id must exist: the trimmed id.
Result<std::string> validateParentMissionID(const orm::Session& db, std::string_view uid, std::string_view parent_id);

// The highest number among the live siblings under parent plus 1,000,000;
// 1,000,000 when there are none.
Result<int64_t> nextSparseSiblingNumWithDB(const orm::Session& db, std::string_view uid, std::string_view parent_id);

struct MissionAndOrder {
  models::Mission mission;
  models::OrderItem order;
};
// The user's mission and its order item not marked deleted; "未找到任务"
// when either is missing.
Result<MissionAndOrder> loadMissionAndOrderWithDB(const orm::Session& db, std::string_view uid,
                                                  std::string_view mission_id);

}  // namespace taskwren::mcpserver
