#include "modules/syc/sync_info.h"

#include <algorithm>

#include "libs/orm/orm.h"

namespace taskwren::syc {
namespace {

constexpr auto kDiffFields = [](auto& r, auto& v) {
  v.Field("update", r.Update);
  v.Field("orderInfo", r.OrderInfo);
};

constexpr auto kInfoFields = [](auto& r, auto& v) {
  v.Field("diff", r.Diff);
  v.Field("syncAt", r.SyncAt);
  v.Field("cover", r.Cover);
  v.FieldOmitEmpty("businessRetitlePredictionMissionIds", r.BusinessRetitlePredictionMissionIDs);
};

}  // namespace

// Times in a sync body end up in the tables or in their queries.
void SyncOrderInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, models::kOrderInfoFields); }
void SyncOrderInfo::BindJSON(json::FieldBinder& b) {
  b.AcceptTimes(orm::IsStorableTime);
  models::kOrderInfoFields(*this, b);
}

size_t SyncOrderInfo::PresentCount() const {
  return static_cast<size_t>(std::ranges::count_if(OrderList, [](const auto& it) { return it.has_value(); }));
}

void SyncDiff::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kDiffFields); }
void SyncDiff::BindJSON(json::FieldBinder& b) { kDiffFields(*this, b); }

size_t SyncDiff::PresentUpdateCount() const {
  return static_cast<size_t>(std::ranges::count_if(Update, [](const auto& m) { return m.has_value(); }));
}

void SyncInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kInfoFields); }
void SyncInfo::BindJSON(json::FieldBinder& b) {
  b.AcceptTimes(orm::IsStorableTime);
  kInfoFields(*this, b);
}

std::string ErrorsJSON(const std::vector<Error>& errors) {
  json::Writer w;
  w.BeginArray();
  for (const Error& e : errors) w.Raw(e.json());
  w.EndArray();
  return w.Take();
}

}  // namespace taskwren::syc
