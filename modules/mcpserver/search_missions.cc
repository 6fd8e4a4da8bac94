/*
 * Turns a free-form JSON tool input into mission query arguments and runs the shared mission query
 * with the filters this tool does not offer reset. searchMissionsTool reads the request zone from
 * the object and passes it to normalizeSearchMissionsArgs. It then hands the result to
 * searchMissions, which clears the text expression, time fields, priority ids, deadline and
 * overdue conditions and the deleted-rows switch before calling queryMissions.
 */
#include "modules/mcpserver/search_missions.h"

#include <boost/json.hpp>

#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/tool.h"

namespace taskwren::mcpserver {

namespace {
// Gives null when raw is null, is not an object, or lacks the key, so each normaliser below sees
// all three cases as an absent member.
const boost::json::value* member(const boost::json::value* raw, std::string_view key) {
  if (raw == nullptr || !raw->is_object()) return nullptr;
  return raw->as_object().if_contains(key);
}
}  // namespace

Result<QueryMissionsArgs> normalizeSearchMissionsArgs(const boost::json::value* raw, std::string_view zone) {
  QueryMissionsArgs args;
  args.RequestTimezone = normalizeOptionalString(member(raw, kRequestTimezoneKey));
  // A non-blank zone passed in wins over the object's own member, while a blank or whitespace-only
  // zone leaves that member in place.
  if (const std::string_view z = text::TrimSpace(zone); !z.empty()) args.RequestTimezone = std::string(z);
  args.SearchText = normalizeOptionalString(member(raw, "search_text"));
  args.Keywords = normalizeOptionalStringSlice(member(raw, "keywords"));
  args.Status = normalizeOptionalString(member(raw, "status"));
  args.ParentID = normalizeOptionalString(member(raw, "parent_id"));
  // A limit or offset that parseOptionalInt yields no value for becomes 0.
  args.Limit = parseOptionalInt(member(raw, "limit")).value_or(0);
  args.Offset = parseOptionalInt(member(raw, "offset")).value_or(0);
  args.OrderBy = normalizeOptionalString(member(raw, "order_by"));
  args.Order = normalizeOptionalString(member(raw, "order"));
  return args;
}

Result<QueryMissionsResult> searchMissions(const actionManager& am, std::string_view uid, const QueryMissionsArgs& input) {
  // Works on a copy, so the caller's arguments keep whatever filters they carried.
  QueryMissionsArgs args = input;
  args.TextExpr = nullptr;
  args.TimeField.clear();
  args.UseMultiTimeFields = false;
  args.PriorityIds.clear();
  args.HasDeadline.reset();
  args.IsOverdue = false;
  args.IncludeDeleted = false;
  return queryMissions(am, uid, args);
}

Result<QueryMissionsResult> searchMissionsTool(const actionManager& am, std::string_view uid,
                                               const boost::json::value& raw) {
  const boost::json::value* z = member(&raw, kRequestTimezoneKey);
  // A missing or non-string zone member gives an empty zone, so the normaliser falls back to
  // reading the member itself.
  const std::string zone = z != nullptr && z->is_string() ? std::string(text::TrimSpace(z->get_string())) : "";
  auto args = normalizeSearchMissionsArgs(&raw, zone);
  if (!args) return Fail(args.error());
  return searchMissions(am, uid, *args);
}

}  // namespace taskwren::mcpserver
