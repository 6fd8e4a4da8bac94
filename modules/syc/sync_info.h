#pragma once
// The body of a sync request and of its answer.
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/timeutil/time.h"
#include "modules/models/models.h"

namespace taskwren::syc {

// "orderInfo": an order tree and the time it last changed. Entries are
// optional so that a null in the client's list binds as nothing.
struct SyncOrderInfo {
  std::vector<std::optional<models::OrderItem>> OrderList;  // "order"
  timeutil::Time ModifyAt;                                  // "modifyAt"
  // An answer's "order" written straight from the rows (a JSON array);
  // when set it is written in place of OrderList. Never bound.
  std::optional<std::string> OrderText;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
  // The entries that are not null.
  size_t PresentCount() const;
};

struct SyncDiff {
  // "update": request: missions changed on the client; answer: the user's
  // live missions changed since the request's "syncAt".
  std::vector<std::optional<models::Mission>> Update;
  // "orderInfo": request: the client's tree, or absent; answer: the live
  // items changed since "syncAt" and the newest of their update times.
  std::optional<SyncOrderInfo> OrderInfo;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
  size_t PresentUpdateCount() const;
};

struct SyncInfo {
  SyncDiff Diff;            // "diff"
  timeutil::Time SyncAt;    // "syncAt": request: of the last answer; answer: new
  bool Cover = false;       // "cover"
  // "businessRetitlePredictionMissionIds", left out when empty.
  std::vector<std::string> BusinessRetitlePredictionMissionIDs;
  // The "X-Zt-Timezone" header of the request; not part of the JSON.
  std::string RequestTimezone;
  // When set, the answer's text so far: opened by OpenAnswer and holding
  // the "update" elements written straight from the rows (Diff.Update is
  // then unused). AnswerJSON finishes it; not part of WriteJSON.
  std::optional<json::Writer> Head;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// Room for the missions of a request of `body_bytes` before it is bound,
// so a large first sync does not grow their list by doubling (each step
// copying what was bound so far). Sized from the bytes that arrived, at
// the smallest usual size of a mission: room beyond what is bound is
// address space that is never touched. Small bodies get none.
void ReserveForBody(SyncInfo& request, size_t body_bytes);

// Writes an answer's opening, up to where its "update" elements go.
void OpenAnswer(json::Writer& w);
// The answer's JSON: its Head finished in place (the missions are not
// copied) or, without one, what WriteJSON gives. `written` receives the
// writer's status (a value that could not be written went as null).
std::string AnswerJSON(SyncInfo& answer, Status& written);

// The 500 body of a failed exchange: a JSON array of the errors' own JSON.
std::string ErrorsJSON(const std::vector<Error>& errors);

}  // namespace taskwren::syc
