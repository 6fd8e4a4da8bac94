#pragma once
// The tools agents are offered: names, descriptions and schemas of all
// eleven, in registration order, and the explicit input schemas of the
// query and search tools.
#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

#include "modules/mcpserver/tool.h"

namespace taskwren::mcpserver {

// All eleven tools, in registration order (built once).
const std::vector<ToolSpec>& registrySpecs();
// The one of that name; null when there is none.
const ToolSpec* findToolSpec(std::string_view name);

// The text-condition tree, referenced as "#/$defs/missionTextExpr".
boost::json::value missionTextExprSchema();
// The input schema of query_missions, with the text-condition definitions.
boost::json::value queryMissionsInputSchema();
// The input schema of search_missions.
boost::json::value searchMissionsInputSchema();

}  // namespace taskwren::mcpserver
