#pragma once
// The arguments of update_missions: agents name one field in many ways, in
// English and Chinese, and give priorities as numbers or words; this turns
// the free-form object into typed items.
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/mcpserver/content_blocks.h"

namespace taskwren::mcpserver {

struct updateMissionsItemArgs {
  std::string MissionID{};
  std::string Keyword{};
  std::string Title{};
  std::string Content{};
  std::vector<MissionContentBlock> ContentBlocks{};
  std::string ImageMode{};
  std::string EndTime{};
  std::string Timezone{};
  std::string RepeatRule{};
  int64_t PriorityID = 0;  // 0: no change
  std::string ParentID{};
  std::string Status{};
  bool ClearContent = false;
  bool ClearDeadline = false;
  bool ClearRepeat = false;
  bool ClearPriority = false;
  bool ClearParent = false;
  std::string RequestTimezone{};  // in no JSON form
};

struct NormalizedUpdateMissions {
  std::string Timezone;  // the batch zone
  std::vector<updateMissionsItemArgs> Items;
};

// The batch zone and the items (object elements of "items" in order); an
// item's RequestTimezone is its own zone, else the batch zone, else the
// request zone (request_zone when non-blank, else "_request_timezone").
NormalizedUpdateMissions normalizeUpdateMissionsArgs(const boost::json::value* raw, std::string_view request_zone = {});

// The first of the keys whose value reads as a non-blank text; "" for none.
std::string firstNonEmptyString(const boost::json::value* obj, std::initializer_list<std::string_view> keys);
// Whether any of the keys holds a value that reads as true.
bool anyTruthy(const boost::json::value* obj, std::initializer_list<std::string_view> keys);
// The first priority key present with a recognised value; 0 for none.
int64_t normalizeUpdatePriorityID(const boost::json::value* obj);
// An integer as it stands (any size), else a priority word; nullopt when
// neither.
std::optional<int64_t> parsePriorityValue(const boost::json::value* v);

}  // namespace taskwren::mcpserver
