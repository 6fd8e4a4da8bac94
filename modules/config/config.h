#pragma once
// Per-user settings: display preferences for the clients and the choice of
// LLM endpoint (the box's built-in one or a custom OpenAI-compatible one).
// The settings routes and the tool server share ConfigService; the tool
// server resolves its endpoint with ResolveLLMBaseConfig.
//
// The custom API key is kept encrypted in the row (see secret.h); the
// service hands it out decrypted, and only the GET route masks it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "modules/db/db.h"
#include "modules/models/device_key.h"
#include "modules/models/models.h"

namespace taskwren::config {

inline constexpr std::string_view kDefaultFilter = "all";
inline constexpr std::string_view kDefaultPriorityStyle = "icon";
inline constexpr std::string_view kDefaultDeadlineSort = "hierarchy";
inline constexpr int64_t kDefaultFontSize = 16;
inline constexpr std::string_view kProviderBuiltin = "builtin";
inline constexpr std::string_view kProviderCustom = "custom";
inline constexpr std::string_view kDefaultLLMModel = "gpt-oss:20b-128k";

// A save: an absent field leaves the stored value as it is.
struct ConfigUpdate {
  std::optional<std::string> Filter;
  std::optional<std::string> PriorityStyle;
  std::optional<std::string> DeadlineSort;
  std::optional<int64_t> FontSize;
  std::optional<bool> KeepTaskDateText;
  std::optional<bool> NewTaskDefaultPinned;
  std::optional<std::string> LlmProvider;
  std::optional<std::string> LlmBuiltinModel;
  std::optional<std::string> LlmModel;  // the custom endpoint's model
  std::optional<std::string> LlmBaseURL;
  std::optional<std::string> LlmApiKey;  // plain text; stored encrypted
};

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // GetConfigByUserID of the key's user (no key: a blank id).
  virtual Result<models::Config> GetConfig(const models::DeviceKey* key) const = 0;
  // The user's settings with defaults filled in and the API key decrypted;
  // the defaults (not stored) for a blank id or a user without a row. Fails
  // only when the read fails.
  virtual Result<models::Config> GetConfigByUserID(std::string_view user_id) const = 0;
  // Writes the given fields (creating the user's row on first save). No key
  // or no update: nothing happens.
  virtual Status SaveConfig(const models::DeviceKey* key, const ConfigUpdate* update) const = 0;
};

// The service over the given database (the process-wide one unless told).
// Holds nothing else; a plain `configService{}` is ready to use.
class configService final : public ConfigService {
 public:
  explicit configService(db::DatabaseFn database = &db::DB) : database_(std::move(database)) {}
  Result<models::Config> GetConfig(const models::DeviceKey* key) const override;
  Result<models::Config> GetConfigByUserID(std::string_view user_id) const override;
  Status SaveConfig(const models::DeviceKey* key, const ConfigUpdate* update) const override;

 private:
  db::DatabaseFn database_;
};

// A new record holding the defaults (user id empty).
models::Config DefaultConfig();

// The trimmed text when it is "builtin" or "custom", else "builtin".
std::string NormalizeLLMProvider(std::string_view provider);
// As NormalizeLLMProvider, except that an unknown provider with a base URL
// or key reads as "custom" (rows saved before the provider existed).
std::string ResolveStoredLLMProvider(std::string_view provider, std::string_view base_url,
                                     std::string_view api_key);
// The trimmed text, or "gpt-oss:20b-128k" when that is empty.
std::string NormalizeLLMModel(std::string_view model);

// The endpoint for one user: the start-up record adjusted by the user's
// settings. No base gives none; no settings gives the normalised base.
std::optional<models::LLMBaseConfig> ResolveLLMBaseConfig(const models::LLMBaseConfig* base,
                                                          const models::Config* settings);

// GET and POST on the group itself, over `configService`.
void RegisterHttp(http::RouterGroup& group);
// The same over another service (tests).
void RegisterHttp(http::RouterGroup& group, std::shared_ptr<const ConfigService> service);

// Environment --------------------------------------------------------------

// The variable's value, or def when it is unset or empty.
std::string GetEnv(std::string_view key, std::string_view def);

// The process-wide LLM endpoint: OPENAI_BASEURL (else the box's "llm" host
// under NIMBREL_BOX_DOMAIN, path "/v1"), OPENAI_API_KEY (else "sk-void"),
// model "gpt-oss:20b-128k". Built once at start-up and shared read-only.
std::shared_ptr<const models::LLMBaseConfig> NewLLMBaseConfigFromEnv();

// The speech service's base URL: ASR_URL, else the box's "asr" host under
// NIMBREL_BOX_DOMAIN, no path.
std::string ASRBaseURLFromEnv();

}  // namespace taskwren::config
