#include "modules/syc/sync_info.h"

#include <algorithm>

namespace taskwren::syc {

void SyncOrderInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("order", OrderList).Field("modifyAt", ModifyAt);
  w.EndObject();
}

void SyncOrderInfo::BindJSON(json::FieldBinder& b) {
  b.Field("order", OrderList);
  b.Field("modifyAt", ModifyAt);
}

size_t SyncOrderInfo::PresentCount() const {
  return static_cast<size_t>(std::ranges::count_if(OrderList, [](const auto& it) { return it.has_value(); }));
}

void SyncDiff::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("update", Update).Field("orderInfo", OrderInfo);
  w.EndObject();
}

void SyncDiff::BindJSON(json::FieldBinder& b) {
  b.Field("update", Update);
  b.Field("orderInfo", OrderInfo);
}

size_t SyncDiff::PresentUpdateCount() const {
  return static_cast<size_t>(std::ranges::count_if(Update, [](const auto& m) { return m.has_value(); }));
}

void SyncInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("diff", Diff)
      .Field("syncAt", SyncAt)
      .Field("cover", Cover)
      .FieldOmitEmpty("businessRetitlePredictionMissionIds", BusinessRetitlePredictionMissionIDs);
  w.EndObject();
}

void SyncInfo::BindJSON(json::FieldBinder& b) {
  b.Field("diff", Diff);
  b.Field("syncAt", SyncAt);
  b.Field("cover", Cover);
  b.Field("businessRetitlePredictionMissionIds", BusinessRetitlePredictionMissionIDs);
}

std::string ErrorsJSON(const std::vector<Error>& errors) {
  json::Writer w;
  w.BeginArray();
  for (const Error& e : errors) w.Raw(e.json());
  w.EndArray();
  return w.Take();
}

}  // namespace taskwren::syc
