#include "modules/config/config.h"

#include <boost/url/parse.hpp>

#include <array>
#include <cstdlib>

#include "libs/log/log.h"
#include "libs/orm/orm.h"
#include "libs/text/case.h"
#include "modules/config/internal.h"
#include "modules/config/secret.h"
#include "modules/db/db.h"

namespace taskwren::config {
namespace {

void TrimOptional(std::optional<std::string>& s) {
  if (s) *s = std::string(TrimSpace(*s));
}


// The stored key as the callers need it: decrypted. A value that cannot be
// opened counts as no key; the log line names the user, never the value.
std::string RevealStoredKey(const models::Config& row) {
  std::string_view stored = TrimSpace(row.LlmApiKey);
  auto plain = OpenAPIKey(stored);
  if (!plain) {
    log::Printf("ERROR GetConfigByUserID - unreadable llm api key of user {}: {}", row.UserId,
                plain.error().message());
    return {};
  }
  return std::string(TrimSpace(*plain));
}

}  // namespace

bool isValidFilter(std::string_view v) {
  return v == "all" || v == "business" || v == "priority-1" || v == "start-time";
}
bool isValidPriorityStyle(std::string_view v) { return v == "icon" || v == "roman" || v == "number"; }
bool isValidDeadlineSort(std::string_view v) { return v == "flat" || v == "hierarchy"; }
bool isValidFontSize(int64_t v) { return v == 10 || v == 12 || v == 14 || v == 16 || v == 18; }
bool isValidLlmProvider(std::string_view v) { return v == kProviderBuiltin || v == kProviderCustom; }

bool isValidBaseURL(std::string_view v) {
  // Bytes beyond ASCII (a host or path in Unicode) are legal in a request
  // URI as clients send it; the grammar below wants them percent-encoded.
  std::string ascii;
  ascii.reserve(v.size());
  for (unsigned char c : v) {
    if (c < 0x80) {
      ascii.push_back(static_cast<char>(c));
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    ascii.push_back('%');
    ascii.push_back(kHex[c >> 4]);
    ascii.push_back(kHex[c & 0xF]);
  }
  auto u = boost::urls::parse_absolute_uri(boost::core::string_view(ascii.data(), ascii.size()));
  if (!u) return false;
  std::string_view scheme(u->scheme().data(), u->scheme().size());
  if (!text::EqualsFoldAscii(scheme, "http") && !text::EqualsFoldAscii(scheme, "https")) return false;
  if (!u->has_authority() || u->encoded_host().empty()) return false;
  // After an authority the path is empty or starts with "/". The parser
  // stops a port at its first non-digit and takes the rest as a relative
  // path, so "host:abc" would otherwise pass with an empty port.
  std::string_view path(u->encoded_path().data(), u->encoded_path().size());
  return path.empty() || path.front() == '/';
}

std::string maskAPIKey(std::string_view key) {
  key = TrimSpace(key);
  if (key.empty()) return {};
  if (key.size() <= 8) return std::string(key.size(), '*');
  std::string out(key.substr(0, 4));
  out.append(key.size() - 8, '*');
  out.append(key.substr(key.size() - 4));
  return out;
}

std::string resolveActiveConversationModel(const models::Config* settings) {
  if (settings == nullptr) return std::string(kDefaultLLMModel);
  if (NormalizeLLMProvider(settings->LlmProvider) == kProviderCustom) return NormalizeLLMModel(settings->LlmModel);
  return NormalizeLLMModel(settings->LlmBuiltinModel);
}

std::string derefString(const std::optional<std::string>& s) { return s ? *s : std::string(); }

void normalizeConfigUpdate(ConfigUpdate& u) {
  TrimOptional(u.Filter);
  TrimOptional(u.PriorityStyle);
  TrimOptional(u.DeadlineSort);
  TrimOptional(u.LlmProvider);
  TrimOptional(u.LlmBuiltinModel);
  TrimOptional(u.LlmModel);
  TrimOptional(u.LlmBaseURL);
  TrimOptional(u.LlmApiKey);
}

models::Config DefaultConfig() {
  models::Config c;
  c.Filter = kDefaultFilter;
  c.PriorityStyle = kDefaultPriorityStyle;
  c.DeadlineSort = kDefaultDeadlineSort;
  c.FontSize = kDefaultFontSize;
  c.KeepTaskDateText = false;
  c.NewTaskDefaultPinned = false;
  c.LlmProvider = kProviderBuiltin;
  c.LlmBuiltinModel = kDefaultLLMModel;
  return c;
}

std::string NormalizeLLMProvider(std::string_view provider) {
  provider = TrimSpace(provider);
  if (isValidLlmProvider(provider)) return std::string(provider);
  return std::string(kProviderBuiltin);
}

std::string ResolveStoredLLMProvider(std::string_view provider, std::string_view base_url,
                                     std::string_view api_key) {
  provider = TrimSpace(provider);
  if (isValidLlmProvider(provider)) return std::string(provider);
  if (!TrimSpace(base_url).empty() || !TrimSpace(api_key).empty()) return std::string(kProviderCustom);
  return std::string(kProviderBuiltin);
}

std::string NormalizeLLMModel(std::string_view model) {
  model = TrimSpace(model);
  return model.empty() ? std::string(kDefaultLLMModel) : std::string(model);
}

std::optional<models::LLMBaseConfig> ResolveLLMBaseConfig(const models::LLMBaseConfig* base,
                                                          const models::Config* settings) {
  if (base == nullptr) return std::nullopt;
  models::LLMBaseConfig out;
  out.BaseURL = TrimSpace(base->BaseURL);
  out.ApiKey = TrimSpace(base->ApiKey);
  out.Model = NormalizeLLMModel(base->Model);
  if (settings == nullptr) return out;
  if (NormalizeLLMProvider(settings->LlmProvider) == kProviderCustom) {
    std::string_view url = TrimSpace(settings->LlmBaseURL);
    std::string_view key = TrimSpace(settings->LlmApiKey);
    if (!url.empty()) {
      out.BaseURL = url;
      out.ApiKey = key;  // a custom endpoint may need no key at all
    } else if (!key.empty()) {
      out.ApiKey = key;
    }
    if (std::string_view model = TrimSpace(settings->LlmModel); !model.empty()) out.Model = NormalizeLLMModel(model);
  } else {
    out.Model = kDefaultLLMModel;
  }
  return out;
}

// Service ------------------------------------------------------------------

Result<models::Config> configService::GetConfig(const models::DeviceKey* key) const {
  return GetConfigByUserID(key ? std::string_view(key->UserId) : std::string_view());
}

Result<models::Config> configService::GetConfigByUserID(std::string_view user_id) const {
  user_id = TrimSpace(user_id);
  if (user_id.empty()) return DefaultConfig();
  Result<models::Config> row;
  {
    auto lease = database_();
    if (!lease) return std::unexpected(lease.error());
    row = (*lease)->Model<models::Config>().Where("user_id = ?", user_id).First();
  }
  if (!row) {
    if (orm::IsNotFound(row.error())) return DefaultConfig();
    return std::unexpected(row.error());
  }
  models::Config& c = *row;
  if (c.Filter.empty()) c.Filter = kDefaultFilter;
  if (c.PriorityStyle.empty()) c.PriorityStyle = kDefaultPriorityStyle;
  if (c.DeadlineSort.empty()) c.DeadlineSort = kDefaultDeadlineSort;
  if (!isValidFontSize(c.FontSize)) c.FontSize = kDefaultFontSize;
  c.LlmApiKey = RevealStoredKey(c);
  c.LlmModel = TrimSpace(c.LlmModel);
  c.LlmBaseURL = TrimSpace(c.LlmBaseURL);
  c.LlmProvider = ResolveStoredLLMProvider(c.LlmProvider, c.LlmBaseURL, c.LlmApiKey);
  c.LlmBuiltinModel = NormalizeLLMModel(c.LlmBuiltinModel);
  return std::move(c);
}

Status configService::SaveConfig(const models::DeviceKey* key, const ConfigUpdate* update) const {
  if (key == nullptr || update == nullptr) return {};
  ConfigUpdate u = *update;
  normalizeConfigUpdate(u);
  const std::string& uid = key->UserId;

  // Sealed before the write transaction: it may make the key file.
  std::optional<std::string> stored_key;
  if (u.LlmApiKey) {
    auto sealed = SealAPIKey(*u.LlmApiKey);
    if (!sealed) {
      log::Printf("SaveConfig - Error: {}, {}", uid, sealed.error().message());
      return std::unexpected(sealed.error());
    }
    stored_key = std::move(*sealed);
  }

  auto lease = database_();
  if (!lease) return std::unexpected(lease.error());
  // Lookup and write in one writer transaction: two first saves of one user
  // at the same moment cannot both see "no row" and insert two.
  return (*lease)->Transaction([&](orm::Tx& tx) -> Status {
    auto row = tx.Model<models::Config>().Where("user_id = ?", uid).First();
    if (!row && !orm::IsNotFound(row.error())) {
      log::Printf("SaveConfig - Error: {}, {}", uid, row.error().message());
      return std::unexpected(row.error());
    }
    if (!row) {
      log::Printf("SaveConfig - Create: {}", uid);
      models::Config c = DefaultConfig();
      c.UserId = uid;
      if (u.Filter) c.Filter = *u.Filter;
      if (u.PriorityStyle) c.PriorityStyle = *u.PriorityStyle;
      if (u.DeadlineSort) c.DeadlineSort = *u.DeadlineSort;
      if (u.FontSize) c.FontSize = *u.FontSize;
      if (u.KeepTaskDateText) c.KeepTaskDateText = *u.KeepTaskDateText;
      if (u.NewTaskDefaultPinned) c.NewTaskDefaultPinned = *u.NewTaskDefaultPinned;
      if (u.LlmBaseURL) c.LlmBaseURL = *u.LlmBaseURL;
      if (stored_key) c.LlmApiKey = *stored_key;
      if (u.LlmProvider && !u.LlmProvider->empty()) c.LlmProvider = *u.LlmProvider;
      if (u.LlmBuiltinModel && !u.LlmBuiltinModel->empty()) c.LlmBuiltinModel = *u.LlmBuiltinModel;
      if (u.LlmModel && !u.LlmModel->empty()) c.LlmModel = *u.LlmModel;
      return tx.Create(c);
    }

    log::Printf("SaveConfig - Update: {}", uid);
    orm::Assignments set;
    auto text = [&](const char* column, const std::optional<std::string>& v) {
      if (v && !v->empty()) set.emplace_back(column, *v);
    };
    text("filter", u.Filter);
    text("priority_style", u.PriorityStyle);
    text("deadline_sort", u.DeadlineSort);
    if (u.FontSize) set.emplace_back("font_size", *u.FontSize);
    if (u.KeepTaskDateText) set.emplace_back("keep_task_date_text", *u.KeepTaskDateText);
    if (u.NewTaskDefaultPinned) set.emplace_back("new_task_default_pinned", *u.NewTaskDefaultPinned);
    text("llm_provider", u.LlmProvider);
    text("llm_builtin_model", u.LlmBuiltinModel);
    text("llm_model", u.LlmModel);
    // Given empty clears: that is how a client drops its custom endpoint.
    if (u.LlmBaseURL) set.emplace_back("llm_base_url", *u.LlmBaseURL);
    if (stored_key) set.emplace_back("llm_api_key", *stored_key);
    // Clearing the key clears the copy the data migrations made of it.
    if (stored_key && stored_key->empty()) set.emplace_back("prediction_llm_api_key", std::string());
    if (set.empty()) return {};
    auto n = tx.Model<models::Config>().Where("user_id = ?", uid).Update(set);
    if (!n) return std::unexpected(n.error());
    return {};
  });
}

// Environment --------------------------------------------------------------

std::string GetEnv(std::string_view key, std::string_view def) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

std::shared_ptr<const models::LLMBaseConfig> NewLLMBaseConfigFromEnv() {
  auto c = std::make_shared<models::LLMBaseConfig>();
  c->BaseURL = GetEnv("OPENAI_BASEURL", "https://llm." + GetEnv("NIMBREL_BOX_DOMAIN", "") + "/v1");
  c->ApiKey = GetEnv("OPENAI_API_KEY", "sk-void");
  c->Model = kDefaultLLMModel;
  return c;
}

std::string ASRBaseURLFromEnv() { return GetEnv("ASR_URL", "https://asr." + GetEnv("NIMBREL_BOX_DOMAIN", "")); }

}  // namespace taskwren::config
