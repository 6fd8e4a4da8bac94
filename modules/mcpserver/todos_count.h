#pragma once
// get_todos_count: up to four counts of the caller's missions in one call.
#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/json/json.h"
#include "libs/base/error.h"

namespace taskwren::mcpserver {

class actionManager;

struct todosCountReq {
  bool WithDeleted = false;
  bool WithDone = false;
  bool WithNotDone = false;
  bool WithTotal = false;

  void BindJSON(json::FieldBinder& b) {
    b.Field("with_deleted", WithDeleted);
    b.Field("with_done", WithDone);
    b.Field("with_not_done", WithNotDone);
    b.Field("with_total", WithTotal);
  }
};

// Each count is present only when its flag was set.
struct todosCountRes {
  std::optional<int64_t> Deleted;  // every live mission row, order item marked deleted or not
  std::optional<int64_t> Done;
  std::optional<int64_t> NotDone;
  std::optional<int64_t> Total;  // missions whose order item is not marked deleted

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.FieldOmitEmpty("deleted", Deleted);
    w.FieldOmitEmpty("done", Done);
    w.FieldOmitEmpty("not_done", NotDone);
    w.FieldOmitEmpty("total", Total);
    w.EndObject();
  }
};

// get_todos_count.
Result<todosCountRes> todosCount(const actionManager& am, std::string_view uid, const todosCountReq& req);

}  // namespace taskwren::mcpserver
