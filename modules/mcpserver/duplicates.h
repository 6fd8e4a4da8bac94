#pragma once
// find_duplicate_missions: groups of the caller's open missions that look
// alike (same parent, same title and content after blank folding, same
// deadline) with the oldest of each proposed as the one to keep. Reads only.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"

namespace taskwren::mcpserver {

class actionManager;

struct DuplicateMissionItem {
  std::string MissionID;
  std::string Title;
  std::string Content;
  int64_t PriorityID = 0;
  std::string Status;
  std::string Deadline;
  std::string ParentID;  // left out when empty
  std::string CreatedAt;
  bool IsSuggested = false;

  void WriteJSON(json::Writer& w) const;
};

struct DuplicateMissionGroup {
  std::string GroupKey;
  std::string MatchReason;
  std::string NormalizedTitle;
  std::string NormalizedContent;
  std::string DeadlineValue;
  std::string ParentID;  // left out when empty
  std::string SuggestedKeepMissionID;
  std::vector<DuplicateMissionItem> Missions;

  void WriteJSON(json::Writer& w) const;
};

struct FindDuplicateMissionResult {
  int64_t GroupCount = 0;
  int64_t DuplicateCount = 0;
  std::string Summary;
  std::vector<DuplicateMissionGroup> Groups;

  void WriteJSON(json::Writer& w) const;
};

inline constexpr std::string_view kDuplicateMatchReason =
    "同一用户下未删除且未完成的同层级任务中，标题、内容、截止时间一致";

// Trimmed, every run of ASCII white space as one blank; case kept.
std::string normalizeDuplicateText(std::string_view text);
// "dup_" and the first 8 bytes of SHA-1(parent NUL title NUL content NUL
// deadline) in lower-case hex.
std::string buildDuplicateGroupKey(std::string_view parent_id, std::string_view title, std::string_view content,
                                   int64_t deadline);

struct FindDuplicateMissionsArgs {
  int64_t limit_groups = 0;  // 0 or less: all
  std::string zone;
};
FindDuplicateMissionsArgs normalizeFindDuplicateMissionsArgs(const boost::json::value* raw);

// The registry's adapter.
Result<FindDuplicateMissionResult> findDuplicateMissionsTool(const actionManager& am, std::string_view uid,
                                                             const boost::json::value& raw);

// find_duplicate_missions.
Result<FindDuplicateMissionResult> findDuplicateMissions(const actionManager& am, std::string_view uid,
                                                         int64_t limit_groups, std::string_view zone);

}  // namespace taskwren::mcpserver
