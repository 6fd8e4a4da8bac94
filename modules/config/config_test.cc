// The pure functions: trimming, masking, URL checks, provider and model
// normalisation, endpoint resolution, the environment record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "modules/config/config.h"
#include "modules/config/internal.h"

namespace taskwren::config {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceOnBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000key\u3000", "key"},          // ideographic space
      {"\u00a0key\u00a0", "key"},          // no-break space
      {"\u0085\u2028key\u2029\u202f", "key"},
      {"\u2000\u200akey\u205f\u1680", "key"},
      {"\u200bkey", "\u200bkey"},          // zero-width space is not white space
      {"\u6000", "\u6000"},                // ends in the bytes 80 80 like U+3000
      {"密钥", "密钥"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "[" << c.in << "]";
}

TEST(MaskAPIKey, KeepsFourBytesEachSideBeyondEightBytes) {
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "*"},
      {"12345678", "********"},
      {"123456789", "1234*6789"},
      {"abcdefghijkl", "abcd****ijkl"},
      {"  abcdefghijkl\t", "abcd****ijkl"},        // trimmed first
      {"\u3000abcdefghijkl\u3000", "abcd****ijkl"},
      {"密钥", "******"},                           // 6 bytes
      // Bytes, not characters: the cut falls inside the second character.
      {"密钥abcdefgh", "\xE5\xAF\x86\xE9******efgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskAPIKey(c.key), c.want) << "[" << c.key << "]";
}

TEST(IsValidBaseURL, HttpOrHttpsWithHost) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", true},
      {"http://127.0.0.1:11434/v1", true},
      {"HTTPS://Example.COM", true},
      {"http://[::1]:8080/v1", true},
      {"https://user:secret@example.com/v1", true},
      {"https://example.com/v1?x=1", true},
      {"ftp://example.com", false},
      {"localhost:8080", false},         // parses with scheme "localhost"
      {"127.0.0.1:8080", false},
      {"example.com/v1", false},
      {"/v1/chat", false},
      {"https://", false},
      {"https:///v1", false},
      {"https:example.com", false},      // no authority
      {"http://exa mple.com", false},
      {"http://example.com:abc", false},
      {"http://example.com:80a/v1", false},
      {"http://example.com:/v1", true},
      {"https://例子.com/v1", true},
      {"https://bücher.example/v1", true},
      {"http://:11434/v1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidBaseURL(c.url), c.want) << c.url;
}

TEST(Provider, NormalizeAndResolveStored) {
  EXPECT_EQ(NormalizeLLMProvider("builtin"), "builtin");
  EXPECT_EQ(NormalizeLLMProvider(" custom\u3000"), "custom");
  EXPECT_EQ(NormalizeLLMProvider("Custom"), "builtin");  // case counts
  EXPECT_EQ(NormalizeLLMProvider(""), "builtin");
  EXPECT_EQ(NormalizeLLMProvider("openai"), "builtin");

  struct Case {
    const char *provider, *url, *key, *want;
  };
  const Case cases[] = {
      {"builtin", "https://x.example", "k", "builtin"},  // a valid provider wins
      {" custom ", "", "", "custom"},
      {"", "https://x.example", "", "custom"},           // rows from before the provider
      {"", "", "sk-1", "custom"},
      {"", "  ", "\u3000", "builtin"},
      {"", "", "", "builtin"},
      {"weird", "https://x.example", "", "custom"},
      {"weird", "", "", "builtin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveStoredLLMProvider(c.provider, c.url, c.key), c.want)
        << c.provider << "|" << c.url << "|" << c.key;
  }
}

TEST(Model, NormalizeAndActiveConversationModel) {
  EXPECT_EQ(NormalizeLLMModel(""), "gpt-oss:20b-128k");
  EXPECT_EQ(NormalizeLLMModel(" \t"), "gpt-oss:20b-128k");
  EXPECT_EQ(NormalizeLLMModel(" qwen3 "), "qwen3");

  EXPECT_EQ(resolveActiveConversationModel(nullptr), "gpt-oss:20b-128k");
  models::Config c = DefaultConfig();
  c.LlmBuiltinModel = "built";
  c.LlmModel = "mine";
  EXPECT_EQ(resolveActiveConversationModel(&c), "built");
  c.LlmProvider = "custom";
  EXPECT_EQ(resolveActiveConversationModel(&c), "mine");
  c.LlmModel = std::string(" ");
  EXPECT_EQ(resolveActiveConversationModel(&c), "gpt-oss:20b-128k");
  c.LlmProvider = "Custom";  // unknown: built-in
  EXPECT_EQ(resolveActiveConversationModel(&c), "built");
}

TEST(ResolveLLMBaseConfig, NoBaseGivesNone) {
  models::Config c = DefaultConfig();
  EXPECT_FALSE(ResolveLLMBaseConfig(nullptr, nullptr).has_value());
  EXPECT_FALSE(ResolveLLMBaseConfig(nullptr, &c).has_value());
}

TEST(ResolveLLMBaseConfig, Table) {
  const models::LLMBaseConfig base{" https://llm.box/v1 ", " sk-void\t", "base-model"};
  struct Case {
    const char* name;
    std::optional<models::Config> settings;
    models::LLMBaseConfig want;
  };
  auto settings = [](const char* provider, const char* url, const char* key, const char* model,
                     const char* builtin = "") {
    models::Config c = DefaultConfig();
    c.LlmProvider = provider;
    c.LlmBaseURL = url;
    c.LlmApiKey = key;
    c.LlmModel = model;
    c.LlmBuiltinModel = builtin;
    return c;
  };
  const Case cases[] = {
      {"no settings: trimmed base", std::nullopt, {"https://llm.box/v1", "sk-void", "base-model"}},
      {"custom url, no key: key emptied", settings("custom", " https://my.example/v1 ", "", ""),
       {"https://my.example/v1", "", "base-model"}},
      {"custom key only: start-up url, user key", settings("custom", "", " sk-user ", ""),
       {"https://llm.box/v1", "sk-user", "base-model"}},
      {"custom url, key and model", settings("custom", "https://my.example/v1", "sk-user", " m1 "),
       {"https://my.example/v1", "sk-user", "m1"}},
      {"custom, nothing of its own", settings(" custom ", " ", " ", " "), {"https://llm.box/v1", "sk-void", "base-model"}},
      {"builtin ignores user endpoint and models",
       settings("builtin", "https://my.example/v1", "sk-user", "m1", "other-builtin"),
       {"https://llm.box/v1", "sk-void", "gpt-oss:20b-128k"}},
      {"unknown provider counts as builtin", settings("Custom", "https://my.example/v1", "sk-user", "m1"),
       {"https://llm.box/v1", "sk-void", "gpt-oss:20b-128k"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveLLMBaseConfig(&base, c.settings ? &*c.settings : nullptr);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->BaseURL, c.want.BaseURL) << c.name;
    EXPECT_EQ(got->ApiKey, c.want.ApiKey) << c.name;
    EXPECT_EQ(got->Model, c.want.Model) << c.name;
  }

  // An empty start-up model falls back to the default.
  const models::LLMBaseConfig bare{"u", "k", " "};
  EXPECT_EQ(ResolveLLMBaseConfig(&bare, nullptr)->Model, "gpt-oss:20b-128k");
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"OPENAI_BASEURL", "OPENAI_API_KEY", "NIMBREL_BOX_DOMAIN", "ASR_URL"}) ::unsetenv(k);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvTest, LLMRecordAndSpeechURL) {
  ::setenv("NIMBREL_BOX_DOMAIN", "box.example", 1);
  ::setenv("OPENAI_BASEURL", "", 1);  // empty counts as unset
  ::setenv("OPENAI_API_KEY", "", 1);
  ::setenv("ASR_URL", "", 1);
  auto rec = NewLLMBaseConfigFromEnv();
  EXPECT_EQ(rec->BaseURL, "https://llm.box.example/v1");
  EXPECT_EQ(rec->ApiKey, "sk-void");
  EXPECT_EQ(rec->Model, "gpt-oss:20b-128k");
  EXPECT_EQ(ASRBaseURLFromEnv(), "https://asr.box.example");

  ::setenv("OPENAI_BASEURL", "http://10.0.0.2:8000/v1", 1);
  ::setenv("OPENAI_API_KEY", "sk-env", 1);
  ::setenv("ASR_URL", "http://10.0.0.3:9000", 1);
  rec = NewLLMBaseConfigFromEnv();
  EXPECT_EQ(rec->BaseURL, "http://10.0.0.2:8000/v1");
  EXPECT_EQ(rec->ApiKey, "sk-env");
  EXPECT_EQ(ASRBaseURLFromEnv(), "http://10.0.0.3:9000");
}

TEST_F(EnvTest, GetEnvDefaultForUnsetAndEmpty) {
  EXPECT_EQ(GetEnv("ASR_URL", "d"), "d");
  ::setenv("ASR_URL", "", 1);
  EXPECT_EQ(GetEnv("ASR_URL", "d"), "d");
  ::setenv("ASR_URL", " ", 1);  // not trimmed
  EXPECT_EQ(GetEnv("ASR_URL", "d"), " ");
}

}  // namespace
}  // namespace taskwren::config
