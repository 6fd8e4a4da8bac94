#include "modules/syc/syc.h"

#include <string>
#include <utility>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "libs/timeutil/time.h"
#include "modules/app/app.h"
#include "modules/debug/debug.h"
#include "modules/deadlinepredict/service.h"
#include "modules/middleware/time_key.h"
#include "modules/syc/prediction.h"
#include "modules/tools/task_time.h"

namespace taskwren::syc {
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

class syncHttp {
 public:
  explicit syncHttp(RouteOptions o) : opts_(std::move(o)) {}

  void sync(http::Context& c) const {
    const models::DeviceKey key = app::GetDeviceKey(c);
    const std::string time_key = c.Cookie(middleware::kTimeKeyCookie).value_or("");
    std::shared_ptr<Syncer> syncer = opts_.manager->GetSyncer(key.UserId);

    SyncInfo request;
    if (auto bound = json::Unmarshal(c.Body(), request); !bound) {
      c.JSON(400, bound.error().json());
      c.Abort();
      return;
    }
    request.RequestTimezone = tools::GetTimezoneFromHead(c.Header("X-Zt-Timezone"));

    // Asked every time: a key seen for the first time is remembered here.
    const bool initialized = opts_.users->IsIntialized(key, time_key);
    const bool* issued = c.GetAs<bool>(middleware::kCoverKey);
    const bool cover = (issued != nullptr && *issued) || !initialized || request.Cover;
    if (cover) request.SyncAt = timeutil::Time{};

    SyncResult result = syncer->Do(request);
    if (!result.errors.empty()) return app::ErrRespJSON(c, ErrorsJSON(result.errors));
    result.answer.Cover = cover;

    if (opts_.debug && request.Diff.OrderInfo &&
        (request.Diff.PresentUpdateCount() > 0 || request.Diff.OrderInfo->PresentCount() > 0)) {
      if (auto st = capture(key, request, result.answer); !st) return app::ErrResp(c, st.error());
    }
    // Written once into a buffer of about its size, which becomes the body.
    json::Writer w(AnswerSizeHint(result.answer));
    w.Value(result.answer);
    c.Data(200, http::kMimeJSON, w.Take());
  }

 private:
  Status capture(const models::DeviceKey& key, const SyncInfo& request, const SyncInfo& answer) const {
    auto req_text = json::TryMarshal(request);
    if (!req_text) return Fail(req_text.error());
    auto resp_text = json::TryMarshal(answer);
    if (!resp_text) return Fail(resp_text.error());
    log::Println("debug save ing");
    models::DebugSync record;
    record.UserId = key.UserId;
    record.DeviceId = key.DeviceId;
    record.Date = opts_.now();
    record.Request = std::move(*req_text);
    record.Response = std::move(*resp_text);
    return debug::Store(opts_.database, record);
  }

  RouteOptions opts_;
};

}  // namespace

void RegisterRoute(http::RouterGroup& group, RouteOptions options) {
  auto h = std::make_shared<syncHttp>(std::move(options));
  group.POST("", [h](http::Context& c) { h->sync(c); });
}

Status RegisterHttp(http::RouterGroup& group, Options options) {
  deadlinepredict::ServiceOptions service{.date_nlp_base_url = std::move(options.date_nlp_base_url),
                                          .now = options.now,
                                          .database = options.database};
  auto predictor = NewDeadlinePredictor(PredictorOptions{
      .service = deadlinepredict::NewServiceWithOptions(std::move(service)), .database = options.database});
  auto manager = std::make_shared<Manager>(std::move(predictor), PredictionRunner(),
                                           SyncerDeps{.database = options.database, .now = options.now});
  user::Manager& users = user::DefaultManager();
  if (auto st = users.loadUid(); !st) return Fail(Error::WrapText("new usermanager " + st.error().message(), st.error()));
  RegisterRoute(group, RouteOptions{.manager = std::move(manager),
                                    .users = &users,
                                    .debug = options.debug,
                                    .database = std::move(options.database),
                                    .now = std::move(options.now)});
  return {};
}

}  // namespace taskwren::syc
