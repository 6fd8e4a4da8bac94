// The settings routes: GET renders the caller's settings (the API key only
// masked), POST validates and saves a partial update.
#include <optional>
#include <string>
#include <utility>

#include "libs/json/json.h"
#include "modules/app/app.h"
#include "modules/config/config.h"
#include "modules/config/internal.h"

namespace taskwren::config {
namespace {

// The POST body: the settings, except that "llmModel" names the model of
// whichever provider the request speaks of; "llmCustomModel" is the custom
// endpoint's own.
struct saveConfigRequest {
  ConfigUpdate Settings;
  std::optional<std::string> LlmCustomModel;

  void BindJSON(json::FieldBinder& b) {
    models::kSettingsFields(Settings, b);
    b.Field("llmCustomModel", LlmCustomModel);
  }
};

void normalizeSaveConfigRequest(saveConfigRequest& req) {
  ConfigUpdate& r = req.Settings;
  normalizeConfigUpdate(r);
  if (req.LlmCustomModel) *req.LlmCustomModel = std::string(TrimSpace(*req.LlmCustomModel));
  // "llmModel" names the model of whichever provider the request speaks of.
  if (!r.LlmModel) return;
  const std::string provider = NormalizeLLMProvider(derefString(r.LlmProvider));
  if (!r.LlmBuiltinModel && provider == kProviderBuiltin) r.LlmBuiltinModel = r.LlmModel;
  if (!req.LlmCustomModel && provider == kProviderCustom) req.LlmCustomModel = r.LlmModel;
}

// The message of the first invalid member, in the order clients expect;
// nullopt when all pass. Empty texts pass: SaveConfig decides what they do.
std::optional<std::string_view> validateSaveConfigRequest(const ConfigUpdate& r) {
  auto bad = [](const std::optional<std::string>& v, bool (*valid)(std::string_view)) {
    return v && !v->empty() && !valid(*v);
  };
  if (bad(r.Filter, isValidFilter)) return "invalid filter value";
  if (bad(r.PriorityStyle, isValidPriorityStyle)) return "invalid priorityStyle value";
  if (bad(r.DeadlineSort, isValidDeadlineSort)) return "invalid deadlineSort value";
  if (r.FontSize && !isValidFontSize(*r.FontSize)) return "invalid fontSize value";
  if (bad(r.LlmProvider, isValidLlmProvider)) return "invalid llmProvider value";
  if (bad(r.LlmBaseURL, isValidBaseURL)) return "invalid llmBaseURL value";
  return std::nullopt;
}

std::string MsgJSON(std::string_view msg) {
  json::Writer w;
  w.BeginObject().Field("msg", msg).EndObject();
  return w.Take();
}

class configHttp {
 public:
  explicit configHttp(std::shared_ptr<const ConfigService> service) : service(std::move(service)) {}

  void getConfig(http::Context& c) const {
    const models::DeviceKey key = app::GetDeviceKey(c);
    auto cfg = service->GetConfig(&key);
    if (!cfg) {
      app::ErrResp(c, cfg.error());
      return;
    }
    // Members in name order (byte order of the keys), as clients read a map.
    json::Writer w(512);
    w.BeginObject()
        .Field("deadlineSort", cfg->DeadlineSort)
        .Field("filter", cfg->Filter)
        .Field("fontSize", cfg->FontSize)
        .Field("hasLlmApiKey", !TrimSpace(cfg->LlmApiKey).empty())
        .Field("keepTaskDateText", cfg->KeepTaskDateText)
        .Field("llmApiKeyMasked", maskAPIKey(cfg->LlmApiKey))
        .Field("llmBaseURL", cfg->LlmBaseURL)
        .Field("llmBuiltinModel", cfg->LlmBuiltinModel)
        .Field("llmCustomModel", cfg->LlmModel)
        .Field("llmModel", resolveActiveConversationModel(&*cfg))
        .Field("llmProvider", cfg->LlmProvider)
        .Field("newTaskDefaultPinned", cfg->NewTaskDefaultPinned)
        .Field("priorityStyle", cfg->PriorityStyle)
        .EndObject();
    c.JSON(200, w.Take());
  }

  void saveConfig(http::Context& c) const {
    const models::DeviceKey key = app::GetDeviceKey(c);
    saveConfigRequest req;
    if (auto st = json::Unmarshal(c.Body(), req); !st) {
      app::ErrResp(c, st.error());
      return;
    }
    normalizeSaveConfigRequest(req);
    if (auto msg = validateSaveConfigRequest(req.Settings)) {
      c.JSON(400, MsgJSON(*msg));
      return;
    }
    // The stored model is the custom endpoint's.
    ConfigUpdate u = std::move(req.Settings);
    u.LlmModel = std::move(req.LlmCustomModel);
    if (auto st = service->SaveConfig(&key, &u); !st) {
      app::ErrResp(c, st.error());
      return;
    }
    c.JSON(200, MsgJSON("ok"));
  }

 private:
  std::shared_ptr<const ConfigService> service;
};

}  // namespace

void RegisterHttp(http::RouterGroup& group, std::shared_ptr<const ConfigService> service) {
  auto h = std::make_shared<configHttp>(std::move(service));
  group.GET("", [h](http::Context& c) { h->getConfig(c); });
  group.POST("", [h](http::Context& c) { h->saveConfig(c); });
}

void RegisterHttp(http::RouterGroup& group) { RegisterHttp(group, std::make_shared<configService>()); }

}  // namespace taskwren::config
