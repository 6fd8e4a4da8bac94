#pragma once
// The order items of a sync answer written straight from the statement's
// rows, with no records in between.
#include <string_view>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"

namespace taskwren::order {

// Writes the user's live items with updated_at strictly after `since` into
// w (inside an open array), each as the value OrderItem::WriteJSON gives
// for the record Find reads from the row, with the same read failures.
// `newest` becomes the latest of their update times (the first read of
// equal instants; the zero time when there is none).
Status WriteSyncBackRows(const orm::Session& db, std::string_view uid, const timeutil::Time& since, json::Writer& w,
                         timeutil::Time& newest);

}  // namespace taskwren::order
