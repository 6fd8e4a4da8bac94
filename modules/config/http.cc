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

// The POST body; every member optional.
struct saveConfigRequest {
  std::optional<std::string> Filter;
  std::optional<std::string> PriorityStyle;
  std::optional<std::string> DeadlineSort;
  std::optional<int64_t> FontSize;
  std::optional<bool> KeepTaskDateText;
  std::optional<bool> NewTaskDefaultPinned;
  std::optional<std::string> LlmProvider;
  std::optional<std::string> LlmBuiltinModel;
  std::optional<std::string> LlmModel;  // the active provider's model
  std::optional<std::string> LlmCustomModel;
  std::optional<std::string> LlmBaseURL;
  std::optional<std::string> LlmApiKey;

  void BindJSON(json::FieldBinder& b) {
    b.Field("filter", Filter);
    b.Field("priorityStyle", PriorityStyle);
    b.Field("deadlineSort", DeadlineSort);
    b.Field("fontSize", FontSize);
    b.Field("keepTaskDateText", KeepTaskDateText);
    b.Field("newTaskDefaultPinned", NewTaskDefaultPinned);
    b.Field("llmProvider", LlmProvider);
    b.Field("llmBuiltinModel", LlmBuiltinModel);
    b.Field("llmModel", LlmModel);
    b.Field("llmCustomModel", LlmCustomModel);
    b.Field("llmBaseURL", LlmBaseURL);
    b.Field("llmApiKey", LlmApiKey);
  }
};

void trimOptionalSaveField(std::optional<std::string>& s) {
  if (s) *s = std::string(TrimSpace(*s));
}

void normalizeSaveConfigRequest(saveConfigRequest& r) {
  for (auto* f : {&r.Filter, &r.PriorityStyle, &r.DeadlineSort, &r.LlmProvider, &r.LlmBuiltinModel, &r.LlmModel,
                  &r.LlmCustomModel, &r.LlmBaseURL, &r.LlmApiKey}) {
    trimOptionalSaveField(*f);
  }
  // "llmModel" names the model of whichever provider the request speaks of.
  if (!r.LlmModel) return;
  const std::string provider = NormalizeLLMProvider(derefString(r.LlmProvider));
  if (!r.LlmBuiltinModel && provider == kProviderBuiltin) r.LlmBuiltinModel = r.LlmModel;
  if (!r.LlmCustomModel && provider == kProviderCustom) r.LlmCustomModel = r.LlmModel;
}

// The message of the first invalid member, in the order clients expect;
// nullopt when all pass. Empty texts pass: SaveConfig decides what they do.
std::optional<std::string_view> validateSaveConfigRequest(const saveConfigRequest& r) {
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
    if (auto msg = validateSaveConfigRequest(req)) {
      c.JSON(400, MsgJSON(*msg));
      return;
    }
    ConfigUpdate u;
    u.Filter = std::move(req.Filter);
    u.PriorityStyle = std::move(req.PriorityStyle);
    u.DeadlineSort = std::move(req.DeadlineSort);
    u.FontSize = req.FontSize;
    u.KeepTaskDateText = req.KeepTaskDateText;
    u.NewTaskDefaultPinned = req.NewTaskDefaultPinned;
    u.LlmProvider = std::move(req.LlmProvider);
    u.LlmBuiltinModel = std::move(req.LlmBuiltinModel);
    u.LlmModel = std::move(req.LlmCustomModel);
    u.LlmBaseURL = std::move(req.LlmBaseURL);
    u.LlmApiKey = std::move(req.LlmApiKey);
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
