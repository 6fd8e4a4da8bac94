#include "modules/syc/sync_info.h"

#include <algorithm>

namespace taskwren::syc {

void SyncOrderInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (OrderText) w.Key("order").Raw(*OrderText);
  else w.Field("order", OrderList);
  w.Field("modifyAt", ModifyAt);
  w.EndObject();
}

void SyncOrderInfo::BindJSON(json::FieldBinder& b) {
  b.Field("order", OrderList);
  b.Field("modifyAt", ModifyAt);
}

size_t SyncOrderInfo::PresentCount() const {
  return static_cast<size_t>(std::ranges::count_if(OrderList, [](const auto& it) { return it.has_value(); }));
}

namespace {
// What follows "update" in the diff, and "diff" in the answer.
void WriteDiffRest(const SyncDiff& d, json::Writer& w) {
  w.Field("orderInfo", d.OrderInfo);
  w.EndObject();
}
void WriteInfoRest(const SyncInfo& a, json::Writer& w) {
  w.Field("syncAt", a.SyncAt)
      .Field("cover", a.Cover)
      .FieldOmitEmpty("businessRetitlePredictionMissionIds", a.BusinessRetitlePredictionMissionIDs);
  w.EndObject();
}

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

void SyncDiff::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("update", Update);
  WriteDiffRest(*this, w);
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
  w.Field("diff", Diff);
  WriteInfoRest(*this, w);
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
  WriteDiffRest(answer.Diff, w);
  WriteInfoRest(answer, w);
  written = w.status();
  std::string text = w.Take();
  answer.Head.reset();
  return text;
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
