#pragma once
// What the mission tools answer about one mission: creation, update,
// completion and reopening all show these, under the same JSON members.
#include <cstdint>
#include <string>

#include "libs/json/json.h"

namespace taskwren::mcpserver {

struct MissionResultFields {
  std::string MissionID{};
  std::string Title{};
  std::string Content{};
  std::string StartTime{};  // the deadline display text
  // The same text after a creation or an update; the stored end-time text
  // after a completion or a reopening.
  std::string EndTime{};
  int64_t PriorityID = 0;
  std::string RepeatRule{};
  std::string Status{};
  std::string ParentID{};
};

// "mission_id" through "parent_id", each left out when empty, except that
// "title" is always written when title_always is set.
void WriteMissionResultFields(json::Writer& w, const MissionResultFields& m, bool title_always);

}  // namespace taskwren::mcpserver
