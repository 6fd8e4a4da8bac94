/*
 * Writes one mission's result members, in a fixed order, into a JSON object that the caller has
 * already opened and will close.
 */
#include "modules/mcpserver/mission_result.h"

namespace taskwren::mcpserver {

void WriteMissionResultFields(json::Writer& w, const MissionResultFields& m, bool title_always) {
  w.FieldOmitEmpty("mission_id", m.MissionID);
  // With title_always set, an empty title is still written as "title":"".
  if (title_always) {
    w.Field("title", m.Title);
  } else {
    w.FieldOmitEmpty("title", m.Title);
  }
  w.FieldOmitEmpty("content", m.Content);
  w.FieldOmitEmpty("start_time", m.StartTime);
  w.FieldOmitEmpty("end_time", m.EndTime);
  w.FieldOmitEmpty("priority_id", m.PriorityID);
  w.FieldOmitEmpty("repeat_rule", m.RepeatRule);
  w.FieldOmitEmpty("status", m.Status);
  w.FieldOmitEmpty("parent_id", m.ParentID);
}

}  // namespace taskwren::mcpserver
