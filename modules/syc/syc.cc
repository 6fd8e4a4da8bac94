/*
 * Serves the sync exchange over HTTP: the handler binds the JSON body into a SyncInfo, reads the
 * timezone header, decides whether the exchange is a cover, runs it on the user's syncer and sends
 * the answer's JSON as the body. In debug mode, exchanges with an order tree and at least one
 * present entry are captured. RegisterHttp builds the prediction service, predictor, runner and
 * syncer registry, loads the time keys and only then registers the route.
 */
#include "modules/syc/syc.h"

#include <optional>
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

class syncHttp {
 public:
  explicit syncHttp(RouteOptions o) : opts_(std::move(o)) {}

  void sync(http::Context& c) const {
    const models::DeviceKey key = app::GetDeviceKey(c);
    const std::string time_key = c.Cookie(middleware::kTimeKeyCookie).value_or("");
    std::shared_ptr<Syncer> syncer = opts_.manager->GetSyncer(key.UserId);

    SyncInfo request;
    ReserveForBody(request, c.Body().size());
    // An unbindable body, including an unstorable time, is answered with 400 and the request is
    // not exchanged.
    if (auto bound = json::UnmarshalStreamed(c.Body(), request); !bound) {
      c.JSON(400, app::ErrorBody(bound.error()));
      c.Abort();
      return;
    }
    request.RequestTimezone = tools::GetTimezoneFromHead(c.Header("X-Zt-Timezone"));

    // Asked every time: a key seen for the first time is remembered here.
    const bool initialized = opts_.users->IsIntialized(key, time_key);
    const bool* issued = c.GetAs<bool>(middleware::kCoverKey);
    // A cover when the middleware set kCoverKey to true, the key is new, or the client asked; a
    // missing context value counts as false.
    const bool cover = (issued != nullptr && *issued) || !initialized || request.Cover;
    if (cover) request.SyncAt = timeutil::Time{};

    // A capture writes the request as bound, so its text is taken before
    // the exchange takes the request's lists.
    std::optional<Result<std::string>> captured;
    // The request is marshalled before it is moved into the exchange below.
    if (opts_.debug && request.Diff.OrderInfo &&
        (request.Diff.PresentUpdateCount() > 0 || request.Diff.OrderInfo->PresentCount() > 0))
      captured = json::TryMarshal(request);

    SyncResult result = syncer->DoStreamed(std::move(request));
    if (!result.errors.empty()) return app::ErrRespJSON(c, ErrorsJSON(result.errors));
    // Set after the exchange, so the answer reports this handler's decision.
    result.answer.Cover = cover;

    // The answer's text becomes the body as it is.
    Status written;
    std::string body = AnswerJSON(result.answer, written);
    if (captured) {
      // A failed capture turns the whole response into an error; the body is not sent.
      if (auto st = capture(key, *captured, body, written); !st) return app::ErrResp(c, st.error());
    }
    c.Data(200, http::kMimeJSON, std::move(body));
  }

 private:
  Status capture(const models::DeviceKey& key, Result<std::string>& req_text, const std::string& answer,
                 const Status& written) const {
    // A failed request marshal or answer write is reported before anything is stored.
    if (!req_text) return Fail(req_text.error());
    if (!written) return written;
    log::Println("debug save ing");
    models::DebugSync record;
    record.UserId = key.UserId;
    record.DeviceId = key.DeviceId;
    record.Date = opts_.now();
    record.Request = std::move(*req_text);
    record.Response = answer;
    return debug::Store(opts_.database, record);
  }

  RouteOptions opts_;
};

}  // namespace

void RegisterRoute(http::RouterGroup& group, RouteOptions options) {
  auto h = std::make_shared<syncHttp>(std::move(options));
  // The body limit applies to this route alone.
  group.POST("", [h](http::Context& c) { h->sync(c); }).BodyLimit(kSyncBodyLimit);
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
  // On a load failure nothing is registered, so the path stays unrouted.
  if (auto st = users.loadUid(); !st) return Fail(Error::WrapText("new usermanager " + st.error().message(), st.error()));
  RegisterRoute(group, RouteOptions{.manager = std::move(manager),
                                    .users = &users,
                                    .debug = options.debug,
                                    .database = std::move(options.database),
                                    .now = std::move(options.now)});
  return {};
}

}  // namespace taskwren::syc
