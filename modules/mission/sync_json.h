#pragma once
// The missions of a sync answer written straight from the statement's rows
// into the answer's buffer: a large cover answer then holds each mission
// once, as its bytes, instead of as a record, a wire entry and the text.
#include <string_view>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"

namespace taskwren::mission {

// Writes the user's live missions with updated_at strictly after `since`
// into w, each as the value Mission::WriteJSON gives for the record Find
// reads from the row (same texts, same read failures), one after another
// (w is inside an open array). Stored times in their usual form are copied
// across without being parsed.
Status WriteSyncBackRows(const orm::Session& db, std::string_view uid, const timeutil::Time& since, json::Writer& w);

}  // namespace taskwren::mission
