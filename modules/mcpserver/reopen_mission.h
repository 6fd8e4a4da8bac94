#pragma once
// Reopening a mission for the update tool: its order item back to open, the
// completion time cleared; a mission that was done also leaves its series.
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "modules/mcpserver/mission_result.h"

namespace taskwren::mcpserver {

class actionManager;

// Status "not_done"; no repeat rule or parent.
struct ReopenMissionResult : MissionResultFields {
  std::string Message{};
};

// By id whatever its state, else by a keyword naming one done mission.
Result<ReopenMissionResult> reopenMission(const actionManager& am, std::string_view uid, std::string_view mission_id,
                                          std::string_view keyword, std::string_view zone);
Result<std::string> resolveMissionIDForReopen(const actionManager& am, std::string_view uid,
                                              std::string_view keyword);
Result<ReopenMissionResult> reopenMissionByID(const actionManager& am, std::string_view uid,
                                              std::string_view mission_id, std::string_view zone);

}  // namespace taskwren::mcpserver
