#pragma once
// search_missions: the mission query with only its text, status, parent,
// paging and ordering conditions, over a free-form input.
#include <boost/json/value.hpp>

#include <string_view>

#include "libs/base/error.h"
#include "modules/mcpserver/query_missions.h"

namespace taskwren::mcpserver {

class actionManager;

// Never fails: unreadable members count as absent. A non-blank zone
// argument replaces the object's "_request_timezone".
Result<QueryMissionsArgs> normalizeSearchMissionsArgs(const boost::json::value* raw, std::string_view zone);

// The registry's adapter: the object's zone, the normaliser, searchMissions.
Result<QueryMissionsResult> searchMissionsTool(const actionManager& am, std::string_view uid,
                                               const boost::json::value& raw);

// query_missions with the filters search_missions lacks cleared.
Result<QueryMissionsResult> searchMissions(const actionManager& am, std::string_view uid, const QueryMissionsArgs& args);

}  // namespace taskwren::mcpserver
