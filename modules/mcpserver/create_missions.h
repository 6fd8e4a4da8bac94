#pragma once
// create_missions: agents create missions singly or in batches. Every item
// is checked and its content resolved before anything is written; each
// mission is then created with its order item in one write transaction,
// and an open mission without a deadline gets a background prediction.
#include <absl/time/time.h>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "modules/mcpserver/content_blocks.h"
#include "modules/mcpserver/mission_result.h"

namespace taskwren::mcpserver {

class actionManager;

// One normalised item of the tool's arguments.
struct createMissionsItemArgs {
  std::string Title{};
  std::string Content{};
  std::vector<MissionContentBlock> ContentBlocks{};
  std::string StartTime{};
  std::string EndTime{};
  std::string Timezone{};
  std::string RepeatRule{};
  int64_t PriorityID = 0;
  std::string ParentID{};
  std::string Status{};
  std::string RequestTimezone{};
};

// The input of one creation; Content is final.
struct CreateMissionArgs {
  std::string Title{};
  std::string Content{};
  std::string StartTime{};
  std::string EndTime{};
  std::string Timezone{};
  std::string RepeatRule{};
  int64_t PriorityID = 0;
  std::string ParentID{};
  std::string Status{};
  std::string RequestTimezone{};
};

struct CreateMissionResult : MissionResultFields {};

struct BatchCreateMissionItemResult : MissionResultFields {
  int64_t Index = 0;
  bool Success = false;
  std::string Error{};

  void WriteJSON(json::Writer& w) const;
};

struct BatchCreateMissionResult {
  int64_t Total = 0;
  int64_t SuccessCount = 0;
  int64_t FailureCount = 0;
  std::vector<BatchCreateMissionItemResult> Items;

  void WriteJSON(json::Writer& w) const;
};

struct NormalizedCreateMissions {
  std::string Timezone;  // the batch zone
  std::vector<createMissionsItemArgs> Items;
};

// The blocks of a "content_blocks" value: object elements in order, their
// "type", "text", "url" and "alt" trimmed; other elements skipped. Not an
// array: none.
std::vector<MissionContentBlock> normalizeMissionContentBlocks(const boost::json::value* raw);

// The batch zone and the items; an item's RequestTimezone is its own zone,
// else the batch zone, else the request zone (request_zone when non-blank,
// else "_request_timezone"). Null or a non-object: blank zone, no items.
NormalizedCreateMissions normalizeCreateMissionsArgs(const boost::json::value* raw, std::string_view request_zone = {});

// The final content of an item: the rendered blocks or the trimmed text;
// both at once is refused.
Result<std::string> resolveCreateMissionContent(const createMissionsItemArgs& item);

// A non-blank time must be one of the three absolute forms in the zone.
Status validateCreateMissionTimeArg(std::string_view label, std::string_view value, const absl::TimeZone& zone);

// The registry's adapter.
Result<BatchCreateMissionResult> createMissionsTool(const actionManager& am, std::string_view uid,
                                                    const boost::json::value& raw);

// create_missions: every item's content is resolved before anything is
// created; then one creation per item, a failed item not stopping the rest.
Result<BatchCreateMissionResult> createMissions(const actionManager& am, std::string_view uid,
                                                std::string_view batch_zone,
                                                const std::vector<createMissionsItemArgs>& items);
Result<BatchCreateMissionResult> batchCreateMissions(const actionManager& am, std::string_view uid,
                                                     std::string_view batch_zone, std::vector<CreateMissionArgs> items);
// One mission and its order item in one write transaction; an open one
// without a deadline gets a background prediction.
Result<CreateMissionResult> createMission(const actionManager& am, std::string_view uid, const CreateMissionArgs& args);

}  // namespace taskwren::mcpserver
