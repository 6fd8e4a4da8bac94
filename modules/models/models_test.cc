/*
 * Tests for the models package, in three groups: JSON writing and binding of each record, the
 * record operations, and the SQLite tables that AutoMigrate builds from each descriptor. The JSON
 * tests pin exact bytes: key order, HTML escaping, which fields are hidden, which keys bind, and
 * time bounds that are checked while the body is read. The operation tests cover the order tree's
 * status copy, the order list conversions, the debug time text and the device key. The table tests
 * migrate every record into a fresh database per test and compare columns and indexes read back
 * from SQLite.
 */
#include "modules/models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "libs/orm/orm.h"
#include "modules/app/app.h"

namespace taskwren::models {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs during static initialization, so the zone is set before any test. PlainTimeString's
// expectations rely on it: a +08:00 time is named "CST" only because the local zone has that
// offset.
[[maybe_unused]] const bool kLocalZoneSet = [] { return ::setenv("TZ", "Asia/Shanghai", 1) == 0; }();

// If parsing fails, the test records a failure and goes on with the zero Time, so one bad literal
// does not abort the whole test.
timeutil::Time T(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time{});
}

// The three times stay at their defaults, which is why DebugString prints them as the zero time.
OrderItem Item(std::string id, std::string parent, bool deleted, int64_t num, std::string type, std::string user) {
  OrderItem it;
  it.Id = std::move(id);
  it.Parent = std::move(parent);
  it.Deleted = deleted;
  it.Num = num;
  it.ItemType = std::move(type);
  it.UserId = std::move(user);
  return it;
}

Mission SampleMission() {
  Mission m;
  m.MissionId = "m1";
  m.UserId = "u1";
  m.MissionTitle = "buy <milk> & eggs";
  m.MissionContent = "c";
  m.MissionStartTime = "2024-05-01";
  m.MissionDeadlineAt = 1714579199;
  m.MissionEndTime = "e";
  m.MissionRepeatRule = "{\"freq\":\"daily\"}";
  m.MissionRepeatSeriesId = "s1";
  m.MissionRepeatGeneratedFromId = "g1";
  m.MissionRepeatIndex = 2;
  m.MissionPinned = true;
  m.MissionPriorityId = 3;
  m.ModifyAt = T("2024-05-01T09:00:00.5+08:00");
  m.CreatedAt = T("2024-05-01T08:00:00+08:00");
  m.UpdatedAt = T("2024-05-01T10:00:00.123456789+08:00");
  return m;
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(MissionJSON, KeysInFieldOrderAndCompletedAtLeftOutWhenAbsent) {
  Mission m = SampleMission();
  // The expected text is split in two so the optional completedAt key can go between
  // missionRepeatIndex and missionPinned, where it belongs in field order.
  const std::string head =
      R"({"missionId":"m1","userId":"u1","missionTitle":"buy \u003cmilk\u003e \u0026 eggs","missionContent":"c",)"
      R"("missionStartTime":"2024-05-01","missionDeadlineAt":1714579199,"missionEndTime":"e",)"
      R"("missionRepeatRule":"{\"freq\":\"daily\"}","missionRepeatSeriesId":"s1","missionRepeatGeneratedFromId":"g1",)"
      R"("missionRepeatIndex":2,)";
  const std::string tail =
      R"("missionPinned":true,"missionPriorityId":3,"modifyAt":"2024-05-01T09:00:00.5+08:00",)"
      R"("CreatedAt":"2024-05-01T08:00:00+08:00","UpdatedAt":"2024-05-01T10:00:00.123456789+08:00",)";
  // With CompletedAt unset, its key is left out entirely. An unset DeletedAt, by contrast, is
  // written as null.
  EXPECT_EQ(json::Marshal(m), head + tail + R"("DeletedAt":null})");

  m.CompletedAt = T("2024-05-02T00:00:00Z");
  m.DeletedAt = T("2024-05-03T01:02:03+08:00");
  EXPECT_EQ(json::Marshal(m),
            head + R"("completedAt":"2024-05-02T00:00:00Z",)" + tail + R"("DeletedAt":"2024-05-03T01:02:03+08:00"})");
}

TEST(MissionJSON, RoundTripThroughBindAndNullDeletedAtRevives) {
  Mission m = SampleMission();
  m.CompletedAt = T("2024-05-02T00:00:00Z");
  m.DeletedAt = T("2024-05-03T01:02:03+08:00");
  std::string text = json::Marshal(m);

  Mission back;
  ASSERT_TRUE(json::Unmarshal(text, back).has_value());
  EXPECT_EQ(json::Marshal(back), text);
  // Binding keeps the offset the time was sent with (8 * 3600 = 28800 seconds) rather than turning
  // it into UTC.
  EXPECT_EQ(back.UpdatedAt.offset_seconds, 8 * 3600);

  // A client that sends the row back alive: null resets the soft deletion
  // (and the completion), whereas other fields keep their value on null.
  ASSERT_TRUE(json::Unmarshal(R"({"DeletedAt":null,"completedAt":null,"missionTitle":null})", back).has_value());
  EXPECT_FALSE(back.DeletedAt.has_value());
  EXPECT_FALSE(back.CompletedAt.has_value());
  EXPECT_EQ(back.MissionTitle, m.MissionTitle);

  // Keys match case-insensitively; a wrong type fails the bind.
  ASSERT_TRUE(json::Unmarshal(R"({"MISSIONID":"x","missiondeadlineat":5})", back).has_value());
  EXPECT_EQ(back.MissionId, "x");
  EXPECT_EQ(back.MissionDeadlineAt, 5);
  // A quoted "5" for an integer field is a type error, so the bind fails instead of converting the
  // value.
  EXPECT_FALSE(json::Unmarshal(R"({"missionDeadlineAt":"5"})", back).has_value());
}

// The record written, bound into a fresh one and written again.
template <class R>
std::string RoundTrip(const R& r) {
  // Any bind failure is reported along with the text that was written, so a record that cannot
  // read its own output shows what it produced.
  R back;
  Status st = json::Unmarshal(json::Marshal(r), back);
  EXPECT_TRUE(st.has_value()) << json::Marshal(r);
  return json::Marshal(back);
}

// Each record's written form is pinned byte for byte. Records built on the standard model write
// ID, CreatedAt, UpdatedAt and DeletedAt first.
TEST(RecordJSON, StandardBlockFirstAndHiddenFieldsLeftOut) {
  const auto created = T("2024-01-02T03:04:05+08:00");
  const auto updated = T("2024-01-02T03:04:06+08:00");
  const std::string block =
      R"("ID":7,"CreatedAt":"2024-01-02T03:04:05+08:00","UpdatedAt":"2024-01-02T03:04:06+08:00","DeletedAt":null)";

  // Positional init: the last three values fill OrderItem's times, but none of them appear in the
  // expected JSON, so those fields are hidden.
  OrderItem item{"i1", "p1", true, 3000000, "DONE", "u1", created, updated, created};
  OrderInfo info{{item}, T("2024-01-01T00:00:00Z")};
  OrderInfoEntity entity{7, created, updated, std::nullopt, "u1", "[]", T("2024-01-01T00:00:00Z")};
  DebugSync debug{7, created, updated, std::nullopt, "u1", "d1", T("2024-01-01T00:00:00Z"), "req", "resp"};
  UserInfo user{7, created, updated, std::nullopt, "u1d1", "tk", true};
  ProfileInfo profile{7, created, updated, std::nullopt, "u1", std::nullopt};
  CollapseInfo collapse{7, created, updated, std::nullopt, "u1", "d1", "{\"a\":1}"};
  MissionReminderAttempt attempt{7, "u1", "m1", 1714579199, T("2024-05-01T23:59:59+08:00"), 2, 1, 1, "boom"};
  DataMigration migration{"sparse_order_nums_v1", T("2024-05-01T00:00:00+08:00")};
  Config config;
  config.ID = 7;
  config.CreatedAt = created;
  config.UpdatedAt = updated;
  config.UserId = "u1";
  config.Filter = "f";
  config.PriorityStyle = "p";
  config.DeadlineSort = "d";
  config.KeepTaskDateText = true;
  config.LlmProvider = "custom";
  config.LlmBuiltinModel = "bm";
  config.LlmModel = "m";
  // The three Prediction* fields are set to "hidden" and do not appear in the expected Config
  // JSON. FontSize is never set here, yet the output shows "fontSize":16, so that value is the
  // record's default.
  config.PredictionLlmModel = "hidden";
  config.LlmBaseURL = "http://x";
  config.LlmApiKey = "k";
  config.PredictionLlmBaseURL = "hidden";
  config.PredictionLlmApiKey = "hidden";

  // Each record also binds what it writes: written again, the same bytes.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
    std::string again;
  };
  // The empty OrderInfo case shows Marshal writes an empty list as [] and the zero time as
  // 0001-01-01T00:00:00Z. ToEntity writes "null" in the same situation (see ToEntityAndBack).
  const Case cases[] = {
      {"OrderItem", json::Marshal(item),
       R"({"id":"i1","parent":"p1","deleted":true,"num":3000000,"itemType":"DONE","userId":"u1"})", RoundTrip(item)},
      {"OrderInfo", json::Marshal(info),
       R"({"order":[{"id":"i1","parent":"p1","deleted":true,"num":3000000,"itemType":"DONE","userId":"u1"}],)"
       R"("modifyAt":"2024-01-01T00:00:00Z"})",
       RoundTrip(info)},
      {"OrderInfo empty", json::Marshal(OrderInfo{}), R"({"order":[],"modifyAt":"0001-01-01T00:00:00Z"})",
       RoundTrip(OrderInfo{})},
      {"OrderInfoEntity", json::Marshal(entity),
       "{" + block + R"(,"UserId":"u1","OrderList":"[]","modifyAt":"2024-01-01T00:00:00Z"})", RoundTrip(entity)},
      {"DebugSync", json::Marshal(debug),
       "{" + block +
           R"(,"UserId":"u1","DeviceId":"d1","date":"2024-01-01T00:00:00Z","request":"req","response":"resp"})",
       RoundTrip(debug)},
      {"UserInfo", json::Marshal(user), "{" + block + R"(,"DeviceKey":"u1d1","TimeKey":"tk","Inited":true})",
       RoundTrip(user)},
      {"ProfileInfo", json::Marshal(profile), "{" + block + R"(,"UserId":"u1","FirstActiveAt":null})",
       RoundTrip(profile)},
      {"CollapseInfo", json::Marshal(collapse), "{" + block + R"(,"collapse":"{\"a\":1}"})", RoundTrip(collapse)},
      {"MissionReminderAttempt", json::Marshal(attempt),
       R"({"ID":7,"UserID":"u1","MissionID":"m1","DeadlineAt":1714579199,"AttemptedAt":"2024-05-01T23:59:59+08:00",)"
       R"("OnlineDeviceCount":2,"SuccessCount":1,"FailureCount":1,"ErrorMessage":"boom"})",
       RoundTrip(attempt)},
      {"DataMigration", json::Marshal(migration),
       R"({"Key":"sparse_order_nums_v1","AppliedAt":"2024-05-01T00:00:00+08:00"})", RoundTrip(migration)},
      {"Config", json::Marshal(config),
       "{" + block +
           R"(,"filter":"f","priorityStyle":"p","deadlineSort":"d","fontSize":16,"keepTaskDateText":true,)"
           R"("newTaskDefaultPinned":false,"llmProvider":"custom","llmBuiltinModel":"bm","llmModel":"m",)"
           R"("llmBaseURL":"http://x","llmApiKey":"k"})",
       RoundTrip(config)},
      {"LLMBaseConfig", json::Marshal(LLMBaseConfig{"http://llm", "key", "qwen"}),
       R"({"base_url":"http://llm","api_key":"key","model":"qwen"})",
       RoundTrip(LLMBaseConfig{"http://llm", "key", "qwen"})},
      {"Member", json::Marshal(Member{"u9", "Ann", "a.png"}), R"({"uid":"u9","nickname":"Ann","avatar":"a.png"})",
       RoundTrip(Member{"u9", "Ann", "a.png"})},
  };
  // Each case is checked twice: the direct write, and the round trip. The round trip catches a key
  // that is written but does not bind back.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(c.again, c.want) << c.name;
  }
}

TEST(RecordJSON, BindingKeepsHiddenFieldsAndReadsWireKeys) {
  Config c;
  c.UserId = "u1";
  c.PredictionLlmBaseURL = "keep";
  // Wire keys that name hidden or server-owned fields are dropped during binding, whatever their
  // case. Here fontSize and llmBaseURL bind, while every UserId and predictionLlmBaseURL spelling
  // is ignored.
  ASSERT_TRUE(json::Unmarshal(R"({"fontSize":20,"llmBaseURL":"http://y","UserId":"evil",)"
                              R"("predictionLlmBaseURL":"evil","PredictionLlmBaseURL":"evil"})",
                              c)
                  .has_value());
  EXPECT_EQ(c.FontSize, 20);
  EXPECT_EQ(c.LlmBaseURL, "http://y");
  EXPECT_EQ(c.UserId, "u1");
  EXPECT_EQ(c.PredictionLlmBaseURL, "keep");

  // The item's createdAt is not a key OrderItem binds, so it is skipped without failing the bind.
  OrderInfo info;
  ASSERT_TRUE(json::Unmarshal(R"({"order":[{"id":"a","itemType":"DONE","num":2,"createdAt":"x"}],)"
                              R"("modifyAt":"2024-01-01T08:00:00+08:00"})",
                              info)
                  .has_value());
  ASSERT_EQ(info.OrderList.size(), 1u);
  EXPECT_EQ(info.OrderList[0].Id, "a");
  EXPECT_EQ(info.OrderList[0].Num, 2);
  // 08:00+08:00 and 00:00Z are the same instant, and this equality holds across the two offsets.
  EXPECT_EQ(info.ModifyAt, T("2024-01-01T00:00:00Z"));

  CollapseInfo col;
  // CollapseInfo binds only collapse. UserId is dropped and stays empty.
  ASSERT_TRUE(json::Unmarshal(R"({"collapse":"x","UserId":"no"})", col).has_value());
  EXPECT_EQ(col.CollapseStatus, "x");
  EXPECT_EQ(col.UserId, "");
}

// Binds body into a fresh R.
template <class R>
Status Bind(std::string_view body) {
  R r;
  return json::Unmarshal(body, r);
}

TEST(RecordJSON, TimesNoTableCouldStoreAreRefusedAsTheBodyIsRead) {
  struct Case {
    const char* name;
    Status got;
    const char* error;  // nullptr: binds
  };
  // Year 1's first day accepts nothing but the zero instant. 0000-12-31T23:00:00-08:00
  // (0001-01-01T07:00Z) and 0001-01-01T12:00:00Z are both refused, while 0001-01-01T08:00:00+08:00
  // (the zero instant at another offset) binds. At the top end, 9999-12-30T23:59:59Z binds and
  // 9999-12-31T23:00:00Z fails.
  const Case cases[] = {
      // Instants that some server zone would write with a five-digit or
      // negative year: refused, the zero time and the edges kept.
      {"late", Bind<Mission>(R"({"modifyAt":"9999-12-31T23:00:00Z"})"),
       R"(json: time "9999-12-31T23:00:00Z" is out of range in field "modifyAt")"},
      {"year 0", Bind<Mission>(R"({"modifyAt":"0000-12-31T23:00:00-08:00"})"),
       R"(json: time "0000-12-31T23:00:00-08:00" is out of range in field "modifyAt")"},
      {"zero", Bind<Mission>(R"({"modifyAt":"0001-01-01T00:00:00Z"})"), nullptr},
      {"zero elsewhere", Bind<Mission>(R"({"modifyAt":"0001-01-01T08:00:00+08:00"})"), nullptr},
      {"first day", Bind<Mission>(R"({"modifyAt":"0001-01-01T12:00:00Z"})"),
       R"(json: time "0001-01-01T12:00:00Z" is out of range in field "modifyAt")"},
      {"last day kept", Bind<Mission>(R"({"modifyAt":"9999-12-30T23:59:59Z"})"), nullptr},
  };
  // A case with no expected error only has to bind. Otherwise the message must match exactly,
  // field name included.
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_TRUE(c.got.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }
  // Every record's times, optional ones and the model block included.
  const std::pair<Status (*)(std::string_view), std::string> fields[] = {
      {&Bind<Mission>, "completedAt"},         {&Bind<OrderInfo>, "modifyAt"},
      {&Bind<OrderInfoEntity>, "CreatedAt"},   {&Bind<DebugSync>, "date"},
      {&Bind<UserInfo>, "UpdatedAt"},          {&Bind<ProfileInfo>, "FirstActiveAt"},
      {&Bind<CollapseInfo>, "DeletedAt"},      {&Bind<MissionReminderAttempt>, "AttemptedAt"},
      {&Bind<DataMigration>, "AppliedAt"},     {&Bind<Config>, "CreatedAt"},
  };
  // Every key gets the same late time. The error names the key exactly as it appears in the body,
  // which shows that each record's time fields, optional ones included, go through the range
  // check.
  for (const auto& [bind, key] : fields) {
    Status st = bind("{\"" + key + R"(":"9999-12-31T23:00:00Z"})");
    ASSERT_FALSE(st.has_value()) << key;
    EXPECT_EQ(st.error().message(), R"(json: time "9999-12-31T23:00:00Z" is out of range in field ")" + key + "\"");
  }
  // A refused time leaves the field as it was.
  Mission m = SampleMission();
  ASSERT_FALSE(json::Unmarshal(R"({"modifyAt":"9999-12-31T23:00:00Z"})", m).has_value());
  // The failed bind left ModifyAt equal to a fresh sample's value, so the out-of-range time was
  // never stored.
  EXPECT_EQ(m.ModifyAt, SampleMission().ModifyAt);
}

// ---------------------------------------------------------------------------
// Record operations

TEST(OrderItemCopyParentStatus, CopiesOnlySetFlags) {
  struct Case {
    const char* name;
    std::string parent_type;
    bool parent_deleted;
    std::string child_type;
    bool child_deleted;
    std::string want_type;
    bool want_deleted;
  };
  const Case cases[] = {
      {"open parent changes nothing", "NOT_DONE", false, "NOT_DONE", false, "NOT_DONE", false},
      {"done parent marks done", "DONE", false, "NOT_DONE", false, "DONE", false},
      {"deleted parent marks deleted", "NOT_DONE", true, "NOT_DONE", false, "NOT_DONE", true},
      {"both", "DONE", true, "NOT_DONE", false, "DONE", true},
      {"never clears", "NOT_DONE", false, "DONE", true, "DONE", true},
  };
  // The parent's Id "p" matches the child's Parent "p", so every case passes the parent check and
  // only the flag copy differs.
  for (const auto& c : cases) {
    OrderItem parent = Item("p", "", c.parent_deleted, 1, c.parent_type, "u");
    OrderItem child = Item("c", "p", c.child_deleted, 2, c.child_type, "u");
    ASSERT_TRUE(child.CopyParentStatus(parent).has_value()) << c.name;
    EXPECT_EQ(child.ItemType, c.want_type) << c.name;
    EXPECT_EQ(child.Deleted, c.want_deleted) << c.name;
  }
}

TEST(OrderItemCopyParentStatus, WrongParentFailsAndChangesNothing) {
  // The parent's Id "x" does not match the child's Parent "p". Because the copy is refused, the
  // parent's DONE and deleted flags must not reach the child.
  OrderItem parent = Item("x", "", true, 1, "DONE", "u");
  OrderItem child = Item("c", "p", false, 3, "NOT_DONE", "u");
  auto st = child.CopyParentStatus(parent);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), parent.DebugString() + " is not " + child.DebugString() + " parent");
  // Unset times print as the zero time in PlainTimeString's form: "0001-01-01 00:00:00 +0000 UTC".
  EXPECT_THAT(st.error().message(),
              StartsWith("{Id:x Parent: Deleted:true Num:1 ItemType:DONE UserId:u CreatedAt:0001-01-01 00:00:00 "
                         "+0000 UTC UpdatedAt:"));
  EXPECT_THAT(st.error().message(), HasSubstr("DeletedAt:{Time:0001-01-01 00:00:00 +0000 UTC Valid:false}}"));
  // The error body that is sent out is "{}", so the debug text in the message stays out of it.
  EXPECT_EQ(app::ErrorBody(st.error()), "{}");
  EXPECT_EQ(child.ItemType, "NOT_DONE");
  EXPECT_FALSE(child.Deleted);
}

TEST(PlainTimeString, PlainValueForm) {
  // +0800 gets the name CST because it matches the local zone set at startup. -0500 matches no
  // local offset, so its numeric form is used again as the name.
  EXPECT_EQ(PlainTimeString(T("2024-05-01T10:00:00.5+08:00")), "2024-05-01 10:00:00.5 +0800 CST");
  EXPECT_EQ(PlainTimeString(T("2024-05-01T10:00:00Z")), "2024-05-01 10:00:00 +0000 UTC");
  EXPECT_EQ(PlainTimeString(T("2024-05-01T10:00:00-05:00")), "2024-05-01 10:00:00 -0500 -0500");
}

TEST(OrderInfoConversions, ToEntityAndBack) {
  OrderInfo info{{Item("a", "", false, 2000000, "DONE", "u"), Item("b", "a", true, 1000000, "NOT_DONE", "u")},
                 T("2024-05-01T10:00:00+08:00")};
  auto e = info.ToEntity();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->OrderList,
            R"([{"id":"a","parent":"","deleted":false,"num":2000000,"itemType":"DONE","userId":"u"},)"
            R"({"id":"b","parent":"a","deleted":true,"num":1000000,"itemType":"NOT_DONE","userId":"u"}])");
  EXPECT_EQ(e->ModifyAt, info.ModifyAt);
  // ToEntity fills only OrderList and ModifyAt. UserId stays empty for the caller to set.
  EXPECT_EQ(e->UserId, "");

  auto back = e->ToObj();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::Marshal(*back), json::Marshal(info));

  auto empty = OrderInfo{}.ToEntity();
  ASSERT_TRUE(empty.has_value());
  // An empty list is stored as the text "null", not "[]". ToObj reads "", "null" and "[]" all back
  // as an empty list, as the loop below checks.
  EXPECT_EQ(empty->OrderList, "null");
  for (const char* text : {"", "null", "[]"}) {
    OrderInfoEntity ent;
    ent.OrderList = text;
    ent.ModifyAt = info.ModifyAt;
    auto obj = ent.ToObj();
    ASSERT_TRUE(obj.has_value()) << text;
    EXPECT_TRUE(obj->OrderList.empty()) << text;
    EXPECT_EQ(obj->ModifyAt, info.ModifyAt) << text;
  }
}

TEST(OrderInfoConversions, ToObjParseFailureLogsAndWraps) {
  OrderInfoEntity ent;
  ent.OrderList = "[{\"id\":";
  // ToObj writes the bad text to stderr, so stderr is captured both to keep the test output quiet
  // and to check the log line.
  testing::internal::CaptureStderr();
  auto obj = ent.ToObj();
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(obj.has_value());
  EXPECT_THAT(obj.error().message(), StartsWith("unmarshal orderInfo "));
  ASSERT_NE(obj.error().cause(), nullptr);
  // The message is "unmarshal orderInfo " followed by the cause's own message, and the cause is
  // kept as the wrapped error.
  EXPECT_EQ(obj.error().message(), "unmarshal orderInfo " + obj.error().cause()->message());
  EXPECT_THAT(logged, HasSubstr(" ERROR [{\"id\":\n"));

  ent.OrderList = R"([{"id":5}])";  // wrong type fails too
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ent.ToObj().has_value());
  testing::internal::GetCapturedStderr();
}

TEST(DeviceKeyTest, KeyConcatenatesWithoutSeparator) {
  // Key joins the two parts with nothing between them, so "ab"+"c" and "a"+"bc" both give "abc".
  // Empty parts give an empty key.
  EXPECT_EQ((DeviceKey{"ab", "c"}).Key(), "abc");
  EXPECT_EQ((DeviceKey{"ab", "c"}).Key(), (DeviceKey{"a", "bc"}).Key());
  EXPECT_EQ((DeviceKey{"", ""}).Key(), "");
}

// ---------------------------------------------------------------------------
// Tables

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the pid and the test name, so tests and concurrent runs never
    // share a database file.
    dir_ = std::filesystem::temp_directory_path() / ("models_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier crashed run before the directory is recreated.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = orm::DB::Open((dir_ / "t.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    // Migrates all ten records. If any migration fails, SetUp stops and the test body does not
    // run.
    for (auto st : {db_.AutoMigrate<Mission>(), db_.AutoMigrate<OrderInfoEntity>(), db_.AutoMigrate<DebugSync>(),
                    db_.AutoMigrate<UserInfo>(), db_.AutoMigrate<ProfileInfo>(), db_.AutoMigrate<CollapseInfo>(),
                    db_.AutoMigrate<OrderItem>(), db_.AutoMigrate<MissionReminderAttempt>(),
                    db_.AutoMigrate<DataMigration>(), db_.AutoMigrate<Config>()})
      ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Closes the database before deleting its directory, so the file is not removed while still
  // open.
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }

  // One text per column: "name type [NN] [=default] [pk]", type lower-cased.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    auto info = db_.TableInfo(table);
    EXPECT_TRUE(info.has_value());
    for (const auto& c : info.value_or(std::vector<orm::ColumnInfo>{})) {
      std::string type = c.type;  // SQLite reports known type names upper-cased
      for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string s = c.name + " " + type;
      if (c.not_null) s += " NN";
      // default_sql holds the default's SQL text as declared, for example =0, =16 or =false.
      if (c.default_sql) s += " =" + *c.default_sql;
      if (c.pk) s += " pk";
      out.push_back(s);
    }
    return out;
  }
  // "name(col,col)[ unique]" for each index of the table, sorted.
  std::vector<std::string> Indexes(const std::string& table) {
    // origin 'c' keeps only indexes made with CREATE INDEX. SQLite's own indexes for primary keys
    // ('pk') and UNIQUE constraints ('u') are left out. group_concat lists each index's columns
    // joined by commas.
    auto rs = db_.Raw(
        "SELECT il.name, il.\"unique\", group_concat(ii.name, ',') FROM pragma_index_list(?) il "
        "JOIN pragma_index_info(il.name) ii WHERE il.origin = 'c' GROUP BY il.name ORDER BY il.name",
        table);
    EXPECT_TRUE(rs.has_value()) << rs.error().message();
    std::vector<std::string> out;
    for (const auto& row : rs.value_or(orm::ResultSet{}).rows) {
      std::string s = std::get<std::string>(row[0]) + "(" + std::get<std::string>(row[2]) + ")";
      if (std::get<int64_t>(row[1]) != 0) s += " unique";
      out.push_back(s);
    }
    return out;
  }

  std::filesystem::path dir_;
  orm::DB db_;
};

TEST_F(TablesTest, ColumnsKeysDefaultsAndIndexes) {
  // The standard model's four columns come first in every table built with StandardModel. Those
  // tables also get idx_<table>_deleted_at, which missions and order_items lack because their
  // DeletedAt is declared with index=false.
  const std::vector<std::string> model = {"id integer pk", "created_at datetime", "updated_at datetime",
                                          "deleted_at datetime"};
  auto with_model = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = model;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Case {
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
  };
  const Case cases[] = {
      {"missions",
       {"mission_id text pk", "user_id text", "mission_title text", "mission_content text", "mission_start_time text",
        "mission_deadline_at integer NN =0", "mission_end_time text", "mission_repeat_rule text",
        "mission_repeat_series_id text", "mission_repeat_generated_from_id text", "mission_repeat_index integer NN =0",
        "completed_at datetime", "mission_pinned numeric NN =false", "mission_priority_id integer",
        "modify_at datetime", "created_at datetime", "updated_at datetime", "deleted_at datetime"},
       {"idx_missions_user_id_updated_at(user_id,updated_at)",
        "idx_missions_user_live_counts(user_id,deleted_at,mission_id,completed_at)"}},
      {"order_items",
       {"id text pk", "parent text", "deleted numeric", "num integer", "item_type text", "user_id text",
        "created_at datetime", "updated_at datetime", "deleted_at datetime"},
       {"idx_order_items_user_id_updated_at(user_id,updated_at)"}},
      {"order_info_entities",
       with_model({"user_id text", "order_list text", "modify_at datetime"}),
       {"idx_order_info_entities_deleted_at(deleted_at)", "idx_order_info_entities_user_id(user_id) unique"}},
      {"debug_syncs",
       with_model({"user_id text", "device_id text", "date datetime", "request text", "response text"}),
       {"idx_debug_syncs_deleted_at(deleted_at)", "idx_debug_syncs_user_id(user_id)"}},
      {"user_infos",
       with_model({"device_key text", "time_key text", "inited numeric"}),
       {"idx_user_infos_deleted_at(deleted_at)"}},
      {"profile_infos",
       with_model({"user_id text", "first_active_at datetime"}),
       {"idx_profile_infos_deleted_at(deleted_at)", "idx_profile_infos_user_id(user_id) unique"}},
      {"collapse_infos",
       with_model({"user_id text", "device_id text", "collapse_status text"}),
       {"idx_collapse_infos_deleted_at(deleted_at)", "idx_collapse_infos_user_device(user_id,device_id)"}},
      {"mission_reminder_attempts",
       {"id integer pk", "user_id text NN", "mission_id text NN", "deadline_at integer NN", "attempted_at datetime NN",
        "online_device_count integer NN =0", "success_count integer NN =0", "failure_count integer NN =0",
        "error_message text"},
       {"idx_mission_reminder_event(user_id,mission_id,deadline_at) unique"}},
      {"data_migrations", {"key text pk", "applied_at datetime NN"}, {}},
      {"configs",
       with_model({"user_id text", "filter text", "priority_style text", "deadline_sort text",
                   "font_size integer NN =16", "keep_task_date_text numeric NN =false",
                   "new_task_default_pinned numeric NN =false", "llm_provider text", "llm_builtin_model text",
                   "llm_model text", "prediction_llm_model text", "llm_base_url text", "llm_api_key text",
                   "prediction_llm_base_url text", "prediction_llm_api_key text"}),
       {"idx_configs_deleted_at(deleted_at)", "idx_configs_user_id(user_id)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Columns(c.table), c.columns) << c.table;
    EXPECT_EQ(Indexes(c.table), c.indexes) << c.table;
  }
  auto ai = db_.RawScalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'mission_reminder_attempts'");
  ASSERT_TRUE(ai.has_value());
  EXPECT_THAT(*ai, HasSubstr("PRIMARY KEY AUTOINCREMENT"));
}

TEST_F(TablesTest, NewMissionHoldsZeroDeadlineAndOrderIdsAreGloballyUnique) {
  Mission m;
  m.MissionId = "m1";
  // The Mission's deadline is left at 0. The column must then hold 0 rather than NULL, which is
  // what the NOT NULL DEFAULT 0 declaration provides.
  ASSERT_TRUE(db_.Create(m).has_value());
  auto raw = db_.RawScalar<std::optional<int64_t>>("SELECT mission_deadline_at FROM missions WHERE mission_id = 'm1'");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, std::optional<int64_t>(0));
  // A row written by raw SQL without the column gets the default too.
  ASSERT_TRUE(db_.Exec("INSERT INTO missions (mission_id) VALUES ('m2')").has_value());
  auto dflt = db_.RawScalar<std::optional<int64_t>>("SELECT mission_deadline_at FROM missions WHERE mission_id = 'm2'");
  EXPECT_EQ(dflt.value_or(std::nullopt), std::optional<int64_t>(0));

  OrderItem a = Item("same", "", false, 1, "DONE", "u1");
  OrderItem b = Item("same", "", false, 1, "DONE", "u2");
  ASSERT_TRUE(db_.Create(a).has_value());
  // The same id under a different user still conflicts, because the primary key is the id alone,
  // not the id together with the user.
  auto dup = db_.Create(b);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error()));

  // Soft deletion: the order item leaves ORM reads but stays for raw SQL.
  ASSERT_TRUE(db_.Model<OrderItem>().Where("id = ?", "same").Delete().has_value());
  EXPECT_TRUE(orm::IsNotFound(db_.Model<OrderItem>().Where("id = ?", "same").First().error()));
  EXPECT_EQ(db_.RawScalar<int64_t>("SELECT count(*) FROM order_items").value_or(-1), 1);

  Config c;
  c.UserId = "u1";
  ASSERT_TRUE(db_.Create(c).has_value());
  auto got = db_.Model<Config>().Where("user_id = ?", "u1").First();
  ASSERT_TRUE(got.has_value());
  // FontSize was never set, yet the row reads back as 16.
  EXPECT_EQ(got->FontSize, 16);
}

}  // namespace
}  // namespace taskwren::models
