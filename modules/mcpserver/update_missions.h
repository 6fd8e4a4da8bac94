#pragma once
// update_missions: agents change, move, complete and reopen missions in
// batches. Each item names one mission by id or keyword; its field changes
// are written in one write transaction (the keyword lookup and the content
// merge included, so an edit landing in between is not overwritten), then a
// status hands it to completion or reopening.
#include <absl/time/time.h>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/orm/orm.h"
#include "modules/mcpserver/mission_result.h"
#include "modules/mcpserver/update_args.h"

namespace taskwren::mcpserver {

class actionManager;
struct MissionAndOrder;

struct UpdateMissionArgs {
  std::string MissionID{};
  std::string Keyword{};
  std::string Title{};
  std::string Content{};
  std::string EndTime{};
  std::string Timezone{};
  std::string RepeatRule{};
  int64_t PriorityID = 0;
  std::string ParentID{};
  bool ClearContent = false;
  bool ClearDeadline = false;
  bool ClearRepeat = false;
  bool ClearPriority = false;
  bool ClearParent = false;
  std::string RequestTimezone{};
  // Blocks under "append" or "replace_images_only": Content holds the
  // rendered blocks, merged into the stored content inside the write.
  std::string MergeMode{};
};

struct UpdateMissionResult : MissionResultFields {
  std::string Description{};
};

struct BatchUpdateMissionItemResult : UpdateMissionResult {
  int64_t Index = 0;
  bool Success = false;
  std::string ResultState{};
  std::string Error{};
  std::string SkipReason{};

  void WriteJSON(json::Writer& w) const;
};

struct BatchUpdateMissionResult {
  int64_t Total = 0;
  int64_t SuccessCount = 0;
  int64_t FailureCount = 0;
  int64_t SkippedCount = 0;
  std::vector<BatchUpdateMissionItemResult> Items;

  void WriteJSON(json::Writer& w) const;
};

bool updateMissionHasChanges(const UpdateMissionArgs& args);
Status validateUpdateMissionArgs(const UpdateMissionArgs& args);

// The one mission of the user, open or done, whose title or content is LIKE
// %keyword% (unescaped); several is an error, with no tie-break.
Result<std::string> findMissionIDForUpdate(const orm::Session& tx, std::string_view uid, std::string_view keyword);

struct ParentUpdate {
  std::string parent{};
  bool changed = false;
  std::string phrase{};
};
Result<ParentUpdate> resolveParentUpdateWithDB(const orm::Session& tx, std::string_view uid,
                                               std::string_view mission_id, std::string_view current_parent,
                                               const UpdateMissionArgs& args);
// Walks up from the new parent: the moved mission met on the way, or a
// cycle, refuses the move.
Status validateParentHierarchyForUpdate(const orm::Session& tx, std::string_view uid, std::string_view mission_id,
                                        std::string_view new_parent);
std::string buildParentChangeDescription(const orm::Session& tx, std::string_view uid, std::string_view new_parent);
std::string buildUpdateMissionDescription(std::string_view title, const std::vector<std::string>& labels,
                                          std::string_view parent_phrase);
void fillBatchUpdateMissionEntryFromMission(BatchUpdateMissionItemResult& entry, const absl::TimeZone& zone,
                                            const MissionAndOrder& mo);
absl::TimeZone requestLocForUpdate(const updateMissionsItemArgs& item);

// The registry's adapter.
Result<BatchUpdateMissionResult> updateMissionsTool(const actionManager& am, std::string_view uid,
                                                    const boost::json::value& raw);

// update_missions: items one after another; a mission named twice by id
// is skipped the second time.
Result<BatchUpdateMissionResult> updateMissions(const actionManager& am, std::string_view uid,
                                                std::string_view batch_zone,
                                                const std::vector<updateMissionsItemArgs>& items);
Result<UpdateMissionResult> updateMissionUnifiedItem(const actionManager& am, std::string_view uid,
                                                     const updateMissionsItemArgs& item);
// The item's content: rendered blocks (with the merge mode left to the
// write) or the trimmed text; the flag tells whether any was given.
Result<std::pair<std::string, bool>> resolveUpdateMissionContent(const actionManager& am,
                                                                 const updateMissionsItemArgs& item,
                                                                 std::string* merge_mode);
// Field changes and a move in one write transaction.
Result<UpdateMissionResult> updateMission(const actionManager& am, std::string_view uid, const UpdateMissionArgs& args);
Result<std::string> resolveMissionIDForUpdate(const actionManager& am, std::string_view uid, std::string_view keyword);

}  // namespace taskwren::mcpserver
