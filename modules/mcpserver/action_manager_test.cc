/*
 * Tests the back end's hooks one by one. LLM endpoint merging runs against an in-memory settings
 * fake that records each user id it is asked for. The async runner and clock overrides are checked
 * against their defaults, and NewActionManager's wiring is checked with a database source that
 * always fails.
 */
#include "modules/mcpserver/action_manager.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace taskwren::mcpserver {
namespace {

// Settings by user id; "broken" fails the read.
class FakeConfigs final : public config::ConfigService {
 public:
  // Rows keyed by user id; the transparent comparator lets string_view lookups work without
  // building a string.
  std::map<std::string, models::Config, std::less<>> rows;
  mutable std::vector<std::string> asked;
  Result<models::Config> GetConfig(const models::DeviceKey*) const override { return Fail("unused"); }
  Result<models::Config> GetConfigByUserID(std::string_view uid) const override {
    asked.emplace_back(uid);
    if (uid == "broken") return Fail("read failed");
    auto it = rows.find(uid);
    // An unknown user gets the default settings, which here resolve to the start-up record's
    // values.
    return it == rows.end() ? config::DefaultConfig() : it->second;
  }
  Status SaveConfig(const models::DeviceKey*, const config::ConfigUpdate*) const override { return {}; }
};

TEST(ActionManager, ResolveLLMConfig) {
  auto base = std::make_shared<models::LLMBaseConfig>(models::LLMBaseConfig{" http://box/v1 ", "sk-base", ""});
  auto configs = std::make_shared<FakeConfigs>();
  models::Config custom = config::DefaultConfig();
  custom.LlmProvider = "custom";
  custom.LlmBaseURL = "http://mine/v1";
  custom.LlmApiKey = "sk-mine";
  custom.LlmModel = "qwen";
  configs->rows["u-custom"] = custom;

  actionManager am;
  // Neither llmConfig nor a settings service is set yet, so nothing is resolved.
  EXPECT_FALSE(am.resolveLLMConfig("u-custom").has_value());  // no start-up record
  am.llmConfig = base;
  auto plain = am.resolveLLMConfig("u-custom");  // no settings service
  ASSERT_TRUE(plain.has_value());
  // The start-up URL comes back trimmed, and the resolver fills in a model although the record
  // left it empty.
  EXPECT_EQ(plain->BaseURL, "http://box/v1");
  EXPECT_EQ(plain->Model, "gpt-oss:20b-128k");

  am.configService = configs;
  struct Case {
    std::string uid, url, key, model;
  };
  // A padded id still finds the custom row; an unknown id, a failing read and a blank id all fall
  // back to the start-up record.
  const std::vector<Case> cases = {
      {" u-custom ", "http://mine/v1", "sk-mine", "qwen"},
      {"u-default", "http://box/v1", "sk-base", "gpt-oss:20b-128k"},
      {"broken", "http://box/v1", "sk-base", "gpt-oss:20b-128k"},
      {"  ", "http://box/v1", "sk-base", "gpt-oss:20b-128k"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uid);
    auto r = am.resolveLLMConfig(tc.uid);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->BaseURL, tc.url);
    EXPECT_EQ(r->ApiKey, tc.key);
    EXPECT_EQ(r->Model, tc.model);
  }
  // A blank id never reaches the settings; the others arrive trimmed.
  EXPECT_EQ(configs->asked, (std::vector<std::string>{"u-custom", "u-default", "broken"}));
}

TEST(ActionManager, RunAsyncAndNow) {
  actionManager am;
  std::vector<actionManager::AsyncJob> handed;
  am.asyncRunner = [&handed](actionManager::AsyncJob job) { handed.push_back(std::move(job)); };
  // A null job must not reach the runner at all.
  am.runAsync(nullptr);
  EXPECT_TRUE(handed.empty());
  int ran = 0;
  am.runAsync([&ran](const exec::CallContext&) { ++ran; });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(ran, 0);  // handed over, not run inline

  // Without a runner the job goes to the bounded background executor.
  actionManager plain;
  std::atomic<int> background{0};
  plain.runAsync([&background](const exec::CallContext&) { background.fetch_add(1); });
  // WaitIdle blocks until the submitted job has run, so the counter can be read without racing the
  // worker.
  deadlinepredict::BackgroundExecutor().WaitIdle();
  EXPECT_EQ(background.load(), 1);

  const timeutil::Time fixed = timeutil::ParseRFC3339("2026-03-10T01:30:00Z").value();
  am.nowFunc = [fixed] { return fixed; };
  EXPECT_EQ(am.now(), fixed);
  // The unset clock is only compared with the real one, within two seconds.
  EXPECT_LE(std::abs(absl::ToUnixSeconds(plain.now().instant) - absl::ToUnixSeconds(absl::Now())), 2);
}

TEST(ActionManager, NewActionManagerWiresItsParts) {
  auto base = std::make_shared<models::LLMBaseConfig>();
  auto am = NewActionManager([]() -> Result<db::Lease> { return Fail("no database here"); }, base, "/tmp/up",
                             "http://datenlp.test:8000");
  ASSERT_NE(am, nullptr);
  EXPECT_NE(am->configService, nullptr);
  EXPECT_NE(am->deadlinePredictor, nullptr);
  EXPECT_EQ(am->llmConfig, base);
  EXPECT_EQ(am->uploadPath, "/tmp/up");
  EXPECT_FALSE(am->asyncRunner);
  EXPECT_FALSE(am->nowFunc);
  auto db = am->database();
  // database() passes the source's failure message through unchanged.
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "no database here");
}

}  // namespace
}  // namespace taskwren::mcpserver
