#include "modules/syc/sync_info.h"

#include <algorithm>

#include "libs/orm/orm.h"
#include "modules/app/app.h"

namespace taskwren::syc {
namespace {

// The diff's and the answer's fields after the ones a streamed answer has
// already written ("update", and "diff" up to it).
constexpr auto kDiffRestFields = [](auto& r, auto& v) { v.Field("orderInfo", r.OrderInfo); };
constexpr auto kDiffFields = [](auto& r, auto& v) {
  v.Field("update", r.Update);
  kDiffRestFields(r, v);
};

constexpr auto kInfoRestFields = [](auto& r, auto& v) {
  v.Field("syncAt", r.SyncAt);
  v.Field("cover", r.Cover);
  v.FieldOmitEmpty("businessRetitlePredictionMissionIds", r.BusinessRetitlePredictionMissionIDs);
};
constexpr auto kInfoFields = [](auto& r, auto& v) {
  v.Field("diff", r.Diff);
  kInfoRestFields(r, v);
};

}  // namespace

void SyncOrderInfo::WriteJSON(json::Writer& w) const {
  if (!OrderText) return json::WriteFields(w, *this, models::kOrderInfoFields);
  // The items already written as text, in the list's place.
  w.BeginObject();
  w.Key("order").Raw(*OrderText);
  w.Field("modifyAt", ModifyAt);
  w.EndObject();
}
// Times in a sync body end up in the tables or in their queries.
void SyncOrderInfo::BindJSON(json::FieldBinder& b) {
  b.AcceptTimes(orm::IsStorableTime);
  models::kOrderInfoFields(*this, b);
}

size_t SyncOrderInfo::PresentCount() const {
  return static_cast<size_t>(std::ranges::count_if(OrderList, [](const auto& it) { return it.has_value(); }));
}

namespace {
// About the size of the answer's JSON, so its buffer grows once at most.
size_t AnswerSizeHint(const SyncInfo& answer) {
  size_t n = 256;
  for (const auto& m : answer.Diff.Update) {
    if (!m) continue;
    n += 500 + m->MissionId.size() + m->UserId.size() + m->MissionTitle.size() + m->MissionContent.size() +
         m->MissionStartTime.size() + m->MissionEndTime.size() + m->MissionRepeatRule.size() +
         m->MissionRepeatSeriesId.size() + m->MissionRepeatGeneratedFromId.size();
  }
  if (answer.Diff.OrderInfo)
    for (const auto& it : answer.Diff.OrderInfo->OrderList)
      if (it) n += 100 + it->Id.size() + it->Parent.size() + it->ItemType.size();
  return n + n / 16;
}
}  // namespace

void SyncDiff::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kDiffFields); }
void SyncDiff::BindJSON(json::FieldBinder& b) { kDiffFields(*this, b); }

size_t SyncDiff::PresentUpdateCount() const {
  return static_cast<size_t>(std::ranges::count_if(Update, [](const auto& m) { return m.has_value(); }));
}

void SyncInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kInfoFields); }

void ReserveForBody(SyncInfo& request, size_t body_bytes) {
  // A mission as clients send it is rarely under 256 bytes with its item.
  // The items are left to grow: their list lives in "orderInfo", which
  // must stay absent when the body has none.
  constexpr size_t kFrom = size_t{1} << 20, kMissionBytes = 256;
  if (body_bytes < kFrom) return;
  request.Diff.Update.reserve(body_bytes / kMissionBytes);
}

void OpenAnswer(json::Writer& w) { w.BeginObject().Key("diff").BeginObject().Key("update").BeginArray(); }

std::string AnswerJSON(SyncInfo& answer, Status& written) {
  if (!answer.Head) {
    // Written once into a buffer of about its size.
    json::Writer w(AnswerSizeHint(answer));
    w.Value(answer);
    written = w.status();
    return w.Take();
  }
  json::Writer& w = *answer.Head;
  w.EndArray();
  kDiffRestFields(answer.Diff, w);
  w.EndObject();
  kInfoRestFields(answer, w);
  w.EndObject();
  written = w.status();
  std::string text = w.Take();
  answer.Head.reset();
  return text;
}

void SyncInfo::BindJSON(json::FieldBinder& b) {
  b.AcceptTimes(orm::IsStorableTime);
  kInfoFields(*this, b);
}

std::string ErrorsJSON(const std::vector<Error>& errors) {
  json::Writer w;
  w.BeginArray();
  for (const Error& e : errors) w.Raw(app::ErrorBody(e));
  w.EndArray();
  return w.Take();
}

}  // namespace taskwren::syc
