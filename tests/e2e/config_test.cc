// The settings route against the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Headers naming one user's device; the tests below use them for every request made as alice.
const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Zt-User-Id", "alice"},
                                                                  {"X-Zt-Device-Id", "phone-1"}};

TEST(ConfigRoute, SaveThenReadBackAcrossRestart) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();

  auto fresh = s.Get("/config", kAlice);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.Header("Content-Type"), "application/json; charset=utf-8");
  // A user with nothing saved gets the full default object, with its keys in sorted order.
  EXPECT_EQ(fresh.body,
            R"({"deadlineSort":"hierarchy","filter":"all","fontSize":16,"hasLlmApiKey":false,)"
            R"("keepTaskDateText":false,"llmApiKeyMasked":"","llmBaseURL":"",)"
            R"("llmBuiltinModel":"gpt-oss:20b-128k","llmCustomModel":"","llmModel":"gpt-oss:20b-128k",)"
            R"("llmProvider":"builtin","newTaskDefaultPinned":false,"priorityStyle":"icon"})");

  const std::string key = "sk-e2e-secret-0123456789";
  auto saved = s.PostJSON("/config",
                          R"({"filter":"business","fontSize":18,"newTaskDefaultPinned":true,)"
                          R"("llmProvider":"custom","llmModel":"my-model",)"
                          R"("llmBaseURL":"https://llm.example.com/v1","llmApiKey":")" + key + R"("})",
                          kAlice);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"msg":"ok"})");

  // Fields not sent keep their defaults. With the custom provider, llmModel follows the saved
  // model and llmCustomModel repeats it. The key comes back only as hasLlmApiKey and a masked form
  // showing its first four and last four characters.
  const std::string want =
      R"({"deadlineSort":"hierarchy","filter":"business","fontSize":18,"hasLlmApiKey":true,)"
      R"("keepTaskDateText":false,"llmApiKeyMasked":"sk-e****************6789",)"
      R"("llmBaseURL":"https://llm.example.com/v1","llmBuiltinModel":"gpt-oss:20b-128k",)"
      R"("llmCustomModel":"my-model","llmModel":"my-model","llmProvider":"custom",)"
      R"("newTaskDefaultPinned":true,"priorityStyle":"icon"})";
  EXPECT_EQ(s.Get("/config", kAlice).body, want);
  // Another user still sees the defaults.
  EXPECT_THAT(s.Get("/config", {{"X-Zt-User-Id", "bob"}}).body, HasSubstr(R"("filter":"all")"));

  // The plain key must not appear in either output stream, nor in the database file or its
  // write-ahead log.
  EXPECT_THAT(s.Stderr() + s.Stdout(), Not(HasSubstr(key)));
  const std::string db_bytes = ReadFile(s.dbpath() + "taskwren.db") + ReadFile(s.dbpath() + "taskwren.db-wal");
  EXPECT_EQ(db_bytes.find(key), std::string::npos);
  struct stat st {};
  // The key file sits next to the database and must carry only the owner read and write bits
  // (0600).
  ASSERT_EQ(::stat((s.dbpath() + "taskwren.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key file outlives the process: a restart reads the key again.
  const std::string dir = s.dir();
  s.Stop();
  ServerOptions opts;
  opts.dir = dir;
  // Same directory, new process: the stored key is read again and masked exactly as before.
  Server again(opts);
  ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  EXPECT_EQ(again.Get("/config", kAlice).body, want);
}

// A file an earlier build wrote: plain keys, readable by everyone. After a
// start every copy of the key is sealed and the files are owner-only; a
// clearing save clears every copy.
TEST(ConfigRoute, OlderFileIsSealedAtStartUp) {
  // This server only creates the directory and alice's row; its database is then edited while it
  // is stopped.
  Server first;  // owns the directory until the test ends
  ASSERT_TRUE(first.WaitReady()) << first.Stderr();
  ASSERT_EQ(first.PostJSON("/config", R"({"fontSize":12})", kAlice).status, 200);
  const std::string dir = first.dir();
  first.Stop();
  const std::string db = dir + "/db/taskwren.db";
  // Puts plain text into both key columns and makes the database file readable by everyone.
  Sqlite(db, "UPDATE configs SET llm_api_key = 'sk-plain-older-build-42', "
             "prediction_llm_api_key = 'sk-plain-older-build-42' WHERE user_id = 'alice';");
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);

  ServerOptions opts;
  opts.dir = dir;
  Server s(opts);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // The masked answer shows the plain value was read and kept at start-up.
  EXPECT_THAT(s.Get("/config", kAlice).body, HasSubstr(R"("llmApiKeyMasked":"sk-p***************d-42")"));
  const std::string stored =
      Sqlite(db, "SELECT llm_api_key || ' ' || prediction_llm_api_key FROM configs WHERE user_id = 'alice';");
  // Both columns must now hold values with the enc:v1: prefix.
  EXPECT_THAT(stored, ::testing::MatchesRegex("enc:v1:[^ ]+ enc:v1:[^ ]+\n")) << stored;
  // For the database, its -wal and -shm files and the key file, mode & 077 must be zero: no group
  // or other bits.
  for (const std::string f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm", "taskwren.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/db/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }

  // Saving an empty llmApiKey clears both columns, including prediction_llm_api_key, which the
  // body does not name.
  ASSERT_EQ(s.PostJSON("/config", R"({"llmApiKey":""})", kAlice).status, 200);
  EXPECT_EQ(Sqlite(db, "SELECT llm_api_key || '|' || prediction_llm_api_key FROM configs WHERE user_id = 'alice';"),
            "|\n");
  EXPECT_THAT(s.Stderr() + s.Stdout(), Not(HasSubstr("sk-plain-older-build")));
}

TEST(ConfigRoute, RejectedAndUnreadableBodies) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();

  // An unknown priorityStyle value answers 400 with a message naming the field.
  auto bad = s.PostJSON("/config", R"({"priorityStyle":"filled"})", kAlice);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"msg":"invalid priorityStyle value"})");

  auto url = s.PostJSON("/config", R"({"llmBaseURL":"ftp://files.example.com"})", kAlice);
  EXPECT_EQ(url.status, 400);
  EXPECT_EQ(url.body, R"({"msg":"invalid llmBaseURL value"})");

  // A body that is not JSON answers 500 with {}, unlike the collapse route's 400.
  auto garbage = s.PostJSON("/config", "fontSize=14", kAlice);
  EXPECT_EQ(garbage.status, 500);
  EXPECT_EQ(garbage.body, "{}");

  // None of the refused saves changed the stored settings: priorityStyle is still the default.
  EXPECT_THAT(s.Get("/config", kAlice).body, HasSubstr(R"("priorityStyle":"icon")"));
}

}  // namespace
}  // namespace taskwren::e2e
