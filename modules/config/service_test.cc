// The settings service and its routes over a real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "libs/http/router.h"
#include "modules/config/config.h"
#include "modules/config/internal.h"
#include "modules/config/secret.h"
#include "modules/db/db.h"

namespace taskwren::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kDefaultsJSON =
    R"({"deadlineSort":"hierarchy","filter":"all","fontSize":16,"hasLlmApiKey":false,)"
    R"("keepTaskDateText":false,"llmApiKeyMasked":"","llmBaseURL":"",)"
    R"("llmBuiltinModel":"gpt-oss:20b-128k","llmCustomModel":"","llmModel":"gpt-oss:20b-128k",)"
    R"("llmProvider":"builtin","newTaskDefaultPinned":false,"priorityStyle":"icon"})";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("taskwren_config_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = db::InitDB(dir_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    RegisterHttp(router_.Group("/config"));
  }
  void TearDown() override {
    (void)db::CloseDB();
    fs::remove_all(dir_);
  }

  http::Response Send(std::string method, const std::string& uid, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = "/config";
    req.headers = {{"X-Zt-User-Id", uid}, {"X-Zt-Device-Id", "dev-1"}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return router_.Serve(std::move(req));
  }
  http::Response Post(const std::string& uid, std::string body) { return Send("POST", uid, std::move(body)); }
  http::Response Get(const std::string& uid) { return Send("GET", uid); }

  // Every column of the user's rows as text, in row order.
  std::vector<std::string> Rows(const std::string& uid) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto cols = (*lease)->TableInfo("configs");
    EXPECT_TRUE(cols.has_value());
    std::string expr = "''";
    for (const auto& c : *cols) expr += " || '|" + c.name + "=' || quote(\"" + c.name + "\")";
    auto rs = (*lease)->Raw("SELECT " + expr + " FROM configs WHERE user_id = ? ORDER BY id", uid);
    EXPECT_TRUE(rs.has_value());
    std::vector<std::string> out;
    for (const auto& r : rs->rows) out.push_back(std::get<std::string>(r[0]));
    return out;
  }
  std::string Column(const std::string& uid, const std::string& column) {
    auto lease = db::DB();
    auto v = (*lease)->RawScalar<std::string>("SELECT " + column + " FROM configs WHERE user_id = ?", uid);
    EXPECT_TRUE(v.has_value()) << column;
    return v ? *v : std::string();
  }
  void Exec(const std::string& sql, const std::string& uid) {
    auto lease = db::DB();
    auto n = (*lease)->Exec(sql, uid);
    ASSERT_TRUE(n.has_value()) << n.error().message();
  }
  models::Config Read(const std::string& uid) {
    auto c = configService{}.GetConfigByUserID(uid);
    EXPECT_TRUE(c.has_value());
    return c ? *c : models::Config{};
  }
  // The database file and its WAL, as bytes.
  std::string DatabaseBytes() {
    std::string all;
    for (const char* name : {"taskwren.db", "taskwren.db-wal"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  fs::path dir_;
  http::Router router_;
};

// ---- GET

TEST_F(ConfigTest, GetWithoutRowGivesDefaultsAndStoresNothing) {
  for (const char* uid : {"u-new", ""}) {
    auto r = Get(uid);
    EXPECT_EQ(r.status, 200) << uid;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kDefaultsJSON) << uid;
  }
  EXPECT_TRUE(Rows("u-new").empty());

  configService svc;
  auto none = svc.GetConfig(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Filter, "all");
  EXPECT_TRUE(svc.GetConfigByUserID("  \u3000").has_value());
}

TEST_F(ConfigTest, StoredRowIsNormalisedOnRead) {
  struct Case {
    const char* name;
    models::Config row;
    std::function<void(const models::Config&)> check;
  };
  auto row = [](auto&& fill) {
    models::Config c;
    fill(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"empty texts and odd font size get defaults", row([](models::Config& c) { c.FontSize = 13; }),
       [](const models::Config& c) {
         EXPECT_EQ(c.Filter, "all");
         EXPECT_EQ(c.PriorityStyle, "icon");
         EXPECT_EQ(c.DeadlineSort, "hierarchy");
         EXPECT_EQ(c.FontSize, 16);
         EXPECT_EQ(c.LlmProvider, "builtin");
         EXPECT_EQ(c.LlmBuiltinModel, "gpt-oss:20b-128k");
       }},
      {"empty provider with a base URL reads custom",
       row([](models::Config& c) { c.LlmBaseURL = " https://my.example/v1 "; c.FontSize = 18; }),
       [](const models::Config& c) {
         EXPECT_EQ(c.LlmProvider, "custom");
         EXPECT_EQ(c.LlmBaseURL, "https://my.example/v1");
         EXPECT_EQ(c.FontSize, 18);
       }},
      {"empty provider with a plain key reads custom", row([](models::Config& c) { c.LlmApiKey = " sk-old "; }),
       [](const models::Config& c) {
         EXPECT_EQ(c.LlmProvider, "custom");
         EXPECT_EQ(c.LlmApiKey, "sk-old");
       }},
      {"models trimmed", row([](models::Config& c) { c.LlmBuiltinModel = " b1 "; c.LlmModel = " m1 "; c.Filter = "business"; }),
       [](const models::Config& c) {
         EXPECT_EQ(c.LlmBuiltinModel, "b1");
         EXPECT_EQ(c.LlmModel, "m1");
         EXPECT_EQ(c.Filter, "business");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string uid = "u-row-" + std::to_string(i++);
    models::Config stored = c.row;
    stored.UserId = uid;
    {
      auto lease = db::DB();
      ASSERT_TRUE((*lease)->Create(stored).has_value()) << c.name;
    }
    const auto before = Rows(uid);
    SCOPED_TRACE(c.name);
    c.check(Read(uid));
    EXPECT_EQ(Rows(uid), before) << "reading writes nothing back";
  }
  // The lookup trims the id; a soft-deleted row is not seen.
  EXPECT_EQ(Read("  u-row-3\t").Filter, "business");
  Exec("UPDATE configs SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE user_id = ?", "u-row-3");
  EXPECT_EQ(Read("u-row-3").Filter, "all");
}

// ---- POST validation

TEST_F(ConfigTest, SaveValidationTable) {
  struct Case {
    std::string body;
    int status;
    std::string msg;  // for 400
  };
  const Case cases[] = {
      {R"({"filter":"business"})", 200, ""},
      {R"({"filter":"priority-1"})", 200, ""},
      {R"({"filter":" start-time "})", 200, ""},
      {R"({"filter":""})", 200, ""},
      {R"({"filter":"Business"})", 400, "invalid filter value"},
      {R"({"filter":"done"})", 400, "invalid filter value"},
      {R"({"priorityStyle":"roman"})", 200, ""},
      {R"({"priorityStyle":""})", 200, ""},
      {R"({"priorityStyle":"Icon"})", 400, "invalid priorityStyle value"},
      {R"({"priorityStyle":"filled"})", 400, "invalid priorityStyle value"},
      {R"({"priorityStyle":"minimal"})", 400, "invalid priorityStyle value"},
      {R"({"priorityStyle":"outline"})", 400, "invalid priorityStyle value"},
      {R"({"deadlineSort":"flat"})", 200, ""},
      {R"({"deadlineSort":""})", 200, ""},
      {R"({"deadlineSort":"Flat"})", 400, "invalid deadlineSort value"},
      {R"({"deadlineSort":"tree"})", 400, "invalid deadlineSort value"},
      {R"({"fontSize":14})", 200, ""},
      {R"({"fontSize":10})", 200, ""},
      {R"({"fontSize":15})", 400, "invalid fontSize value"},
      {R"({"fontSize":0})", 400, "invalid fontSize value"},  // given: always checked
      {R"({"fontSize":null})", 200, ""},                     // null: not given
      {R"({"llmProvider":"custom"})", 200, ""},
      {R"({"llmProvider":""})", 200, ""},
      {R"({"llmProvider":"Custom"})", 400, "invalid llmProvider value"},
      {R"({"llmProvider":"openai"})", 400, "invalid llmProvider value"},
      {R"({"llmBaseURL":"https://api.example.com/v1"})", 200, ""},
      {R"({"llmBaseURL":"HTTP://127.0.0.1:11434/v1"})", 200, ""},
      {R"({"llmBaseURL":"  https://api.example.com  "})", 200, ""},
      {R"({"llmBaseURL":""})", 200, ""},
      {R"({"llmBaseURL":"ftp://example.com"})", 400, "invalid llmBaseURL value"},
      {R"({"llmBaseURL":"localhost:8080"})", 400, "invalid llmBaseURL value"},
      {R"({"llmBaseURL":"127.0.0.1:8080"})", 400, "invalid llmBaseURL value"},
      {R"({"llmBaseURL":"https://"})", 400, "invalid llmBaseURL value"},
      {R"({"llmBaseURL":"/v1"})", 400, "invalid llmBaseURL value"},
      // The first failure in table order decides.
      {R"({"llmBaseURL":"ftp://x","fontSize":15,"filter":"nope"})", 400, "invalid filter value"},
      {R"({"llmBaseURL":"ftp://x","fontSize":15})", 400, "invalid fontSize value"},
      {R"({"llmBaseURL":"ftp://x","llmProvider":"x"})", 400, "invalid llmProvider value"},
      // Binding failures are internal errors.
      {R"(not json)", 500, ""},
      {R"()", 500, ""},
      {R"({"fontSize":"14"})", 500, ""},
      {R"({"fontSize":14.5})", 500, ""},
      {R"({"keepTaskDateText":"yes"})", 500, ""},
      {R"({"unknown":1,"FILTER":"all"})", 200, ""},  // unknown members ignored, keys case-insensitive
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string uid = "u-val-" + std::to_string(i++);
    auto r = Post(uid, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    const std::string want_body = c.status == 200   ? R"({"msg":"ok"})"
                                  : c.status == 400 ? R"({"msg":")" + c.msg + R"("})"
                                                    : "{}";
    EXPECT_EQ(r.body, want_body) << c.body;
    EXPECT_EQ(Rows(uid).size(), c.status == 200 ? 1u : 0u) << "rows stored for " << c.body;
  }
}

TEST_F(ConfigTest, RejectedSaveKeepsEarlierMembersOut) {
  ASSERT_EQ(Post("u1", R"({"fontSize":12})").status, 200);
  const auto before = Rows("u1");
  auto r = Post("u1", R"({"filter":"business","fontSize":15})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"msg":"invalid fontSize value"})");
  EXPECT_EQ(Rows("u1"), before);
}

// ---- POST storage

TEST_F(ConfigTest, FirstSaveInsertsDefaultsOverwrittenByGivenMembers) {
  ASSERT_EQ(Post("u1", R"({"filter":"","fontSize":18,"keepTaskDateText":true,"llmProvider":"",)"
                       R"("llmBuiltinModel":" ","llmBaseURL":" https://my.example/v1 "})")
                .status,
            200);
  ASSERT_EQ(Rows("u1").size(), 1u);
  EXPECT_EQ(Column("u1", "filter"), "");  // an empty given text is stored empty
  EXPECT_EQ(Column("u1", "priority_style"), "icon");
  EXPECT_EQ(Column("u1", "deadline_sort"), "hierarchy");
  EXPECT_EQ(Column("u1", "font_size"), "18");
  EXPECT_EQ(Column("u1", "keep_task_date_text"), "1");
  EXPECT_EQ(Column("u1", "llm_provider"), "builtin");  // blank provider and model not taken
  EXPECT_EQ(Column("u1", "llm_builtin_model"), "gpt-oss:20b-128k");
  EXPECT_EQ(Column("u1", "llm_base_url"), "https://my.example/v1");
  EXPECT_EQ(Column("u1", "llm_api_key"), "");

  auto r = Get("u1");
  EXPECT_EQ(r.body,
            R"({"deadlineSort":"hierarchy","filter":"all","fontSize":18,"hasLlmApiKey":false,)"
            R"("keepTaskDateText":true,"llmApiKeyMasked":"","llmBaseURL":"https://my.example/v1",)"
            R"("llmBuiltinModel":"gpt-oss:20b-128k","llmCustomModel":"","llmModel":"gpt-oss:20b-128k",)"
            R"("llmProvider":"builtin","newTaskDefaultPinned":false,"priorityStyle":"icon"})");
}

TEST_F(ConfigTest, EmptyFilterWithFontSizeChangesOnlyFontSize) {
  ASSERT_EQ(Post("u1", R"({"filter":"business","priorityStyle":"roman","deadlineSort":"flat","fontSize":12,)"
                       R"("newTaskDefaultPinned":true,"llmProvider":"custom","llmModel":"m1",)"
                       R"("llmBaseURL":"https://my.example/v1","llmApiKey":"sk-user-0123456789"})")
                .status,
            200);
  auto before = Rows("u1");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(Post("u1", R"({"filter":"","fontSize":14})").status, 200);
  auto after = Rows("u1");
  ASSERT_EQ(after.size(), 1u);

  // Everything but font_size and updated_at is byte-identical.
  auto strip = [](std::string row) {
    for (const char* col : {"|font_size=", "|updated_at="}) {
      size_t at = row.find(col);
      size_t end = row.find('|', at + 1);
      row.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return row;
  };
  EXPECT_EQ(strip(after[0]), strip(before[0]));
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(Column("u1", "font_size"), "14");
  EXPECT_EQ(Read("u1").Filter, "business");
}

TEST_F(ConfigTest, UpdateWithNothingToChangeWritesNothing) {
  ASSERT_EQ(Post("u1", R"({"filter":"business"})").status, 200);
  const auto before = Rows("u1");
  ASSERT_EQ(Post("u1", R"({"filter":"","priorityStyle":" ","llmProvider":"","llmModel":""})").status, 200);
  EXPECT_EQ(Rows("u1"), before);
}

TEST_F(ConfigTest, EmptyBaseURLAndKeyClearThem) {
  ASSERT_EQ(Post("u1", R"({"llmProvider":"custom","llmBaseURL":"https://my.example/v1","llmApiKey":"sk-123456789"})")
                .status,
            200);
  ASSERT_EQ(Post("u1", R"({"fontSize":10})").status, 200);
  EXPECT_EQ(Read("u1").LlmApiKey, "sk-123456789") << "an absent key is left alone";
  ASSERT_EQ(Post("u1", R"({"llmBaseURL":""})").status, 200);
  EXPECT_EQ(Read("u1").LlmBaseURL, "");
  EXPECT_EQ(Read("u1").LlmApiKey, "sk-123456789");
  ASSERT_EQ(Post("u1", R"({"llmApiKey":"  "})").status, 200);
  EXPECT_EQ(Column("u1", "llm_api_key"), "");
  EXPECT_EQ(Read("u1").LlmApiKey, "");
  EXPECT_EQ(Read("u1").LlmProvider, "custom");
}

TEST_F(ConfigTest, LlmModelGoesToTheModelOfItsProvider) {
  struct Case {
    std::string body;
    std::string builtin, custom, active;
  };
  const Case cases[] = {
      {R"({"llmModel":"qwen3"})", "qwen3", "", "qwen3"},
      {R"({"llmProvider":"builtin","llmModel":" qwen3 "})", "qwen3", "", "qwen3"},
      {R"({"llmProvider":"custom","llmModel":"my-model"})", "gpt-oss:20b-128k", "my-model", "my-model"},
      {R"({"llmProvider":"custom","llmModel":"a","llmCustomModel":"b"})", "gpt-oss:20b-128k", "b", "b"},
      {R"({"llmModel":"a","llmBuiltinModel":"b"})", "b", "", "b"},
      {R"({"llmProvider":"custom","llmBuiltinModel":"b"})", "b", "", "gpt-oss:20b-128k"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string uid = "u-model-" + std::to_string(i++);
    ASSERT_EQ(Post(uid, c.body).status, 200) << c.body;
    models::Config got = Read(uid);
    EXPECT_EQ(got.LlmBuiltinModel, c.builtin) << c.body;
    EXPECT_EQ(got.LlmModel, c.custom) << c.body;
    EXPECT_EQ(resolveActiveConversationModel(&got), c.active) << c.body;
    EXPECT_THAT(Get(uid).body, HasSubstr(R"("llmModel":")" + c.active + R"(")")) << c.body;
  }
  // On an existing row too: the built-in model changes, the custom one stays.
  ASSERT_EQ(Post("u-model-2", R"({"llmProvider":"builtin","llmModel":"later"})").status, 200);
  EXPECT_EQ(Read("u-model-2").LlmBuiltinModel, "later");
  EXPECT_EQ(Read("u-model-2").LlmModel, "my-model");
}

// ---- the API key at rest

TEST_F(ConfigTest, SavedKeyIsMaskedAndNeverStoredInPlainText) {
  const std::string key = "sk-live-Secret0123456789xyz";
  ::testing::internal::CaptureStderr();
  auto r = Post("u1", R"({"llmProvider":"custom","llmBaseURL":"https://bob:pa55word@my.example/v1","llmApiKey":")" +
                          key + R"("})");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(logged, HasSubstr("SaveConfig - Create: u1"));
  EXPECT_THAT(logged, Not(HasSubstr(key)));
  EXPECT_THAT(logged, Not(HasSubstr("pa55word")));

  auto g = Get("u1");
  EXPECT_THAT(g.body, ::testing::AllOf(HasSubstr(R"("llmApiKeyMasked":"sk-l*******************9xyz")"), HasSubstr(R"("hasLlmApiKey":true)")));
  EXPECT_THAT(g.body, Not(HasSubstr(key)));
  EXPECT_EQ(Read("u1").LlmApiKey, key) << "callers get the key in full";

  EXPECT_THAT(Column("u1", "llm_api_key"), StartsWith("enc:v1:"));
  {  // the first row into the main file, the update below into the WAL
    auto lease = db::DB();
    ASSERT_TRUE((*lease)->Exec("PRAGMA wal_checkpoint(PASSIVE)").has_value());
  }
  ASSERT_EQ(Post("u1", R"({"llmApiKey":"sk-second-key-abcdefgh"})").status, 200);
  EXPECT_EQ(Read("u1").LlmApiKey, "sk-second-key-abcdefgh");
  const std::string bytes = DatabaseBytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(key), std::string::npos);
  EXPECT_EQ(bytes.find("sk-second-key"), std::string::npos);
  EXPECT_NE(bytes.find("enc:v1:"), std::string::npos) << "the sealed form is what is stored";
  EXPECT_TRUE(fs::exists(dir_ / "taskwren.key"));
}

TEST_F(ConfigTest, PlainKeyOfAnEarlierBuildStillReads) {
  ASSERT_EQ(Post("u1", R"({"fontSize":12})").status, 200);
  Exec("UPDATE configs SET llm_api_key = 'abcdefghijkl', llm_provider = '' WHERE user_id = ?", "u1");
  EXPECT_EQ(Read("u1").LlmApiKey, "abcdefghijkl");
  EXPECT_EQ(Read("u1").LlmProvider, "custom");
  auto g = Get("u1");
  EXPECT_THAT(g.body, HasSubstr(R"("llmProvider":"custom")"));
  EXPECT_THAT(g.body, ::testing::AllOf(HasSubstr(R"("llmApiKeyMasked":"abcd****ijkl")"), HasSubstr(R"("hasLlmApiKey":true)")));

  Exec("UPDATE configs SET llm_api_key = '12345678' WHERE user_id = ?", "u1");
  EXPECT_THAT(Get("u1").body, ::testing::AllOf(HasSubstr(R"("llmApiKeyMasked":"********")"), HasSubstr(R"("hasLlmApiKey":true)")));
}

// A file of an earlier build keeps its key in plain text, and the data
// migration copies it into the prediction column. After start-up every copy
// is sealed, the key still reads, and clearing it clears every copy.
TEST_F(ConfigTest, PlainKeysOfAnOlderFileAreSealedAtStartUpAndClearedEverywhere) {
  ASSERT_TRUE(db::CloseDB().has_value());
  for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) fs::remove(dir_ / f);
  {
    auto old = db::OpenDB((dir_ / "taskwren.db").string());
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(old->Exec("CREATE TABLE configs (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
                          "updated_at datetime, deleted_at datetime, user_id text, filter text, llm_model text, "
                          "llm_base_url text, llm_api_key text)")
                    .has_value());
    ASSERT_TRUE(old->Exec("INSERT INTO configs (user_id, llm_base_url, llm_api_key, updated_at) VALUES "
                          "('u1', 'https://my.example/v1', 'sk-old-plain-key-0001', '2024-01-01 00:00:00+08:00'),"
                          "('u2', '', ' sk-old-plain-key-0002 ', '2024-01-01 00:00:00+08:00')")
                    .has_value());
    ASSERT_TRUE(old->Exec("INSERT INTO configs (user_id, llm_api_key, deleted_at) VALUES "
                          "('gone', 'sk-old-plain-key-0003', '2024-02-01 00:00:00+08:00')")
                    .has_value());
    ASSERT_TRUE(old->Close().has_value());
  }
  InstallStoredKeySealing();
  ASSERT_TRUE(db::InitDB(dir_.string()).has_value());
  db::SetAfterMigrations({});

  for (const char* col : {"llm_api_key", "prediction_llm_api_key"}) {
    EXPECT_THAT(Column("u1", col), StartsWith("enc:v1:")) << col;
    EXPECT_THAT(Column("u2", col), StartsWith("enc:v1:")) << col;
  }
  EXPECT_THAT(Column("gone", "llm_api_key"), StartsWith("enc:v1:")) << "soft-deleted rows too";
  EXPECT_EQ(Read("u1").LlmApiKey, "sk-old-plain-key-0001");
  EXPECT_EQ(Read("u2").LlmApiKey, "sk-old-plain-key-0002");
  EXPECT_THAT(Get("u1").body, HasSubstr(R"("llmApiKeyMasked":"sk-o*************0001")"));
  {
    auto lease = db::DB();
    ASSERT_TRUE((*lease)->Exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    ASSERT_TRUE((*lease)->Exec("VACUUM").has_value());
  }
  EXPECT_EQ(DatabaseBytes().find("sk-old-plain-key"), std::string::npos);

  // A second start finds nothing plain and changes nothing.
  const std::string sealed = Column("u1", "llm_api_key");
  InstallStoredKeySealing();
  ASSERT_TRUE(db::InitDB(dir_.string()).has_value());
  db::SetAfterMigrations({});
  EXPECT_EQ(Column("u1", "llm_api_key"), sealed);

  // Clearing the key clears its copy too.
  ASSERT_EQ(Post("u1", R"({"llmApiKey":""})").status, 200);
  EXPECT_EQ(Column("u1", "llm_api_key"), "");
  EXPECT_EQ(Column("u1", "prediction_llm_api_key"), "");
  EXPECT_THAT(Column("u2", "prediction_llm_api_key"), StartsWith("enc:v1:")) << "other users untouched";
}

TEST_F(ConfigTest, UnreadableKeyCountsAsNoneAndIsLoggedWithoutValue) {
  // Sealed under a key file this database does not have.
  auto foreign = SealWithKeyFile((dir_ / "elsewhere.key").string(), "sk-foreign-secret-1");
  ASSERT_TRUE(foreign.has_value());
  ASSERT_EQ(Post("u1", R"({"llmProvider":"custom","llmApiKey":"sk-mine-123456"})").status, 200);
  Exec("UPDATE configs SET llm_api_key = '" + *foreign + "' WHERE user_id = ?", "u1");

  ::testing::internal::CaptureStderr();
  models::Config got = Read("u1");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.LlmApiKey, "");
  EXPECT_EQ(got.LlmProvider, "custom");
  EXPECT_THAT(logged, HasSubstr("ERROR"));
  EXPECT_THAT(logged, HasSubstr("u1"));
  EXPECT_THAT(logged, Not(HasSubstr("sk-foreign")));
  EXPECT_THAT(logged, Not(HasSubstr(foreign->substr(7))));
  EXPECT_THAT(Get("u1").body, ::testing::AllOf(HasSubstr(R"("llmApiKeyMasked":"")"), HasSubstr(R"("hasLlmApiKey":false)")));
}

// ---- the service directly

TEST_F(ConfigTest, SaveWithoutKeyOrUpdateDoesNothing) {
  configService svc;
  ConfigUpdate u;
  u.FontSize = 12;
  models::DeviceKey key{"u1", "d1"};
  EXPECT_TRUE(svc.SaveConfig(nullptr, &u).has_value());
  EXPECT_TRUE(svc.SaveConfig(&key, nullptr).has_value());
  EXPECT_TRUE(Rows("u1").empty());
}

TEST_F(ConfigTest, ConcurrentFirstSavesLeaveOneRow) {
  // Several rounds: later ones find the pool warm, so the saves really
  // overlap instead of queueing behind connection set-up.
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string uid = "u-race-" + std::to_string(round);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ConfigUpdate u;
        u.FontSize = (i % 2) ? 12 : 18;
        models::DeviceKey key{uid, "d" + std::to_string(i)};
        start.arrive_and_wait();
        ok[i] = configService{}.SaveConfig(&key, &u).has_value();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << uid << " " << i;
    EXPECT_EQ(Rows(uid).size(), 1u) << uid;
  }
}

class FailingService final : public ConfigService {
 public:
  Result<models::Config> GetConfig(const models::DeviceKey*) const override { return Fail("read failed"); }
  Result<models::Config> GetConfigByUserID(std::string_view) const override { return Fail("read failed"); }
  Status SaveConfig(const models::DeviceKey* key, const ConfigUpdate*) const override {
    seen = key->UserId + "/" + key->DeviceId;
    return Fail("write failed");
  }
  mutable std::string seen;
};

TEST(ConfigRoutes, ServiceErrorsAnswer500) {
  auto svc = std::make_shared<FailingService>();
  http::Router router;
  RegisterHttp(router.Group("/config"), svc);

  http::Request get;
  get.target = "/config";
  auto g = router.Serve(get);
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.body, "{}");

  http::Request post;
  post.method = "POST";
  post.target = "/config";
  post.headers = {{"x-zt-user-id", "u9"}, {"X-ZT-DEVICE-ID", "d9"}};
  post.body = R"({"fontSize":12})";
  auto p = router.Serve(post);
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "{}");
  EXPECT_EQ(svc->seen, "u9/d9") << "identity from the gateway headers, names matched case-insensitively";
}

// The service reads and writes through the database it was given; a blank
// user needs none.
TEST(ConfigServiceDatabase, UsesTheGivenDatabase) {
  int calls = 0;
  configService svc([&]() -> Result<db::Lease> {
    ++calls;
    return Fail("database down");
  });
  EXPECT_TRUE(svc.GetConfigByUserID(" ").has_value());
  EXPECT_EQ(calls, 0);
  auto got = svc.GetConfigByUserID("u1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "database down");
  const models::DeviceKey key{"u1", "d1"};
  ConfigUpdate u;
  u.Filter = "all";
  auto st = svc.SaveConfig(&key, &u);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "database down");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace taskwren::config
