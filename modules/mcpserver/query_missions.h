#pragma once
// query_missions: the caller's missions filtered by time, state, priority,
// parent and text, one page of them and a sentence restating the filter.
// search_missions runs the same query with fewer filters.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/json.h"
#include "modules/mcpserver/text_expr.h"
#include "libs/base/error.h"

namespace taskwren::mcpserver {

class actionManager;

struct QueryMissionsArgs {
  std::string StartTime;
  std::string EndTime;
  bool IsOverdue = false;
  std::optional<bool> HasDeadline;
  std::string CreatedAt;  // hints: a non-blank value picks the time field
  std::string UpdatedAt;
  std::string ModifyAt;
  std::string TimeField;
  bool UseMultiTimeFields = false;
  std::vector<int64_t> PriorityIds;
  std::string Status;
  bool IncludeDeleted = false;  // accepted, never read
  std::vector<std::string> Keywords;
  std::string SearchText;
  boost::json::value TextExpr;  // null: none
  std::string ParentID;
  std::string OrderBy;
  std::string Order;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string RequestTimezone;  // not in JSON

  void applyRequestTimezone(std::string_view zone);
  void BindJSON(json::FieldBinder& b);
};

struct MissionInfo {
  std::string MissionID;
  std::string Title;
  std::string Content;
  int64_t PriorityID = 0;
  std::string PriorityName;
  std::string RepeatRule;  // left out when empty
  std::string Status;
  bool IsDeleted = false;
  std::string StartTime;
  std::string EndTime;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ModifyAt;

  void WriteJSON(json::Writer& w) const;
};

struct QueryMissionsResult {
  std::vector<MissionInfo> Missions;
  int64_t Total = 0;
  int64_t Returned = 0;
  std::string QueryInfo;

  void WriteJSON(json::Writer& w) const;
};

// "高", "中", "低", "无" for 1 to 4, else "未知".
std::string_view priorityName(int64_t id);

// A done-only query over the deadline with a wide-open range drops the
// range, so done missions without a deadline stay in the answer.
QueryMissionsArgs normalizeDoneMissionDeadlineFallback(QueryMissionsArgs args);
bool isDefaultWideOpenTimeRange(std::string_view start, std::string_view end);
std::string buildQueryDescription(const MissionTextExpr* text_expr, const QueryMissionsArgs& args);
// Trimmed keywords without empty ones, the trimmed search text appended,
// exact repeats dropped (first kept).
std::vector<std::string> normalizeMissionKeywords(const std::vector<std::string>& keywords,
                                                  std::string_view search_text);

// query_missions.
Result<QueryMissionsResult> queryMissions(const actionManager& am, std::string_view uid, const QueryMissionsArgs& args);

}  // namespace taskwren::mcpserver
